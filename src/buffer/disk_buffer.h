// Keeps undelivered notifications: a bounded in-memory queue of opaque
// messages that a background task writes, every `FlushInterval` seconds, into
// new files in `Directory` ("buffer_<ns>-<id>.json", or ".json.gz"). The
// owner (the chat output) replays the files oldest first through a delivery
// callback and takes the messages still in memory in batches; every message
// in memory is newer than every file, so files go first.
//
// At start the files of an earlier run are taken back into memory, oldest
// first, when all of them fit in the bounds. When they do not, none is kept
// in memory: they stay on disk and the replay delivers them one file at a
// time, so memory holds at most the bounds plus the one file being read.
//
// Thread-safe. Lock order: replayMu (one replay at a time, held across the
// callbacks) before bufferMu (queue, sizes, disk counters, gauges; never held
// while a callback runs or a file is written). rejectMu is a leaf. Files are
// written through "<name>.tmp", forced to stable storage and renamed, so a
// crash leaves either the old or the new complete file. The buffer owns its
// flush task; Close stops and joins it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/periodic_task.h"
#include "logging/logger.h"

namespace vantrel {

// The bounds an output's buffer gets unless its settings say otherwise.
inline constexpr int64_t kDefaultBufferMaxSize = 104857600;  // 100 MiB in memory
inline constexpr int64_t kDefaultBufferMaxCount = 100000;    // messages in memory
inline constexpr int64_t kDefaultBufferFlushSeconds = 5;

struct DiskBufferConfig {
  bool Enabled = false;       // false makes the buffer inert
  std::string Directory;      // created with its parents when missing
  int64_t MaxSize = 0;        // bytes held in memory; 0 or less: no bound
  int64_t MaxCount = 0;       // messages held in memory; 0 or less: no bound
  int64_t FlushInterval = 0;  // seconds between flushes; 0 or less: 5 seconds
  bool UseCompression = false;
  // Whether this buffer's totals are the shared buffer gauges: the chat
  // output's buffer is; the other outputs' buffers show in their queue's.
  bool SharedGauges = true;
};

class DiskBuffer {
 public:
  // Delivers one message; an error stops the replay at that message.
  using DeliverFunc = std::function<Error(const std::string& message)>;
  struct ReplayResult {
    int64_t delivered = 0;
    Error error;
  };

  ~DiskBuffer();
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  // Queues `message` for later delivery. Always succeeds; when a bound is
  // reached the oldest queued messages are discarded and a warning is logged.
  Error Buffer(std::string message);
  // Removes and returns up to `n` of the oldest messages held in memory.
  // Empty while a flush is writing the queue to a file, or when a file was
  // written since the last ReplayFiles started: its messages are older and
  // are replayed first.
  std::vector<std::string> GetNextBatch(int64_t n);
  // Hands every message kept in files to `deliver`, oldest file first. Stops
  // at the first failed delivery: that file is rewritten with the failed
  // message and the rest, later files stay untouched. Returns how many were
  // delivered in this call, with the delivery or listing error.
  ReplayResult ReplayFiles(const DeliverFunc& deliver);
  // True when nothing waits: the queue is empty, no flush is writing, and
  // no file was written since the last ReplayFiles began. Meaningful right
  // after a ReplayFiles that delivered everything.
  bool Drained() const;
  // Gives back `messages` that were taken out earlier (ReplayFiles,
  // GetNextBatch) and not delivered, oldest first: they are written at once,
  // durably, to a file named before every other, so they are replayed first.
  Error Restore(const std::vector<std::string>& messages);
  // Keeps `message`, which the chat server refused for good, in the
  // rejected-alerts file of the directory (kRejectedFileName: the plain
  // encoding of buffer files, also with compression on; never replayed). The
  // file is rewritten durably for every message and holds at most
  // kMaxRejectedFileBytes; an error when it cannot be read or written, is
  // full or is not a JSON array (it is then left as it is).
  Error Reject(const std::string& message);
  static constexpr const char* kRejectedFileName = "rejected_alerts.json";
  static constexpr size_t kMaxRejectedFileBytes = size_t{16} << 20;
  // A flush starts a new file once the messages of the current one reach
  // this many bytes, so every file it writes is read back in bounded memory.
  static constexpr int64_t kFileMessageBytes = int64_t{16} << 20;
  // The largest file content (after decompression) that is read: files of
  // other settings or versions stay deliverable, one at a time.
  static constexpr size_t kMaxFileContentBytes = size_t{1} << 30;
  // Messages and bytes in the in-memory queue (files and a batch being
  // written to a file not included); 0 when inert.
  int64_t Count() const;
  int64_t Size() const;
  // Messages held in all: the memory queue, a batch being written and the
  // files this run wrote and has not delivered yet.
  int64_t Total() const;
  // Asks the flush task to write the queue now; returns at once. Requests
  // made before the task wakes give one flush.
  void Flush();
  // Stops the flush task after its final write of the queue. Returns that
  // write's failure (the queue is then lost with the process); a second call
  // does nothing and succeeds.
  Error Close();

 private:
  friend Result<std::unique_ptr<DiskBuffer>> NewDiskBuffer(const DiskBufferConfig& config,
                                                           std::shared_ptr<Logger> logger);
  DiskBuffer(const DiskBufferConfig& config, std::shared_ptr<Logger> logger);

  Error loadBufferedMessages();
  bool withinBounds(int64_t count, int64_t bytes) const;
  Result<std::vector<std::string>> listPersistedFiles() const;
  Result<std::vector<std::string>> readPersistedFile(const std::string& path) const;
  // Runs on the flush task only, so writes never overlap; bufferMu is held
  // only to take the queue out and to account the result.
  Error flushToDisk();
  std::string nextFilePath();
  void requeueFront(std::deque<std::string> rest, int64_t restBytes);  // requires bufferMu
  Error writeBufferFile(const std::string& path, const std::string& content, bool compress);
  void persistRemainder(const std::string& path, std::vector<std::string> rest);
  void accountDiskDelivery(const std::string& path, int64_t count, int64_t bytes);
  void updateGauges();  // requires bufferMu
  void removeFiles(const std::set<std::string>& paths, const char* what);

  const DiskBufferConfig config;
  std::shared_ptr<Logger> logger;
  const bool isEnabled;

  // One replay at a time; taken before bufferMu, held across the callbacks.
  std::mutex replayMu;
  // Guards the fields from here to rejectMu, and every gauge update; taken
  // after replayMu, only for short steps.
  mutable std::mutex bufferMu;
  std::deque<std::string> buffer;
  int64_t bufferSize = 0;
  // A flush has taken the queue out and is writing it; the part of it not
  // yet handed to a file is still counted by the gauges.
  bool writing = false;
  int64_t writingCount = 0;
  int64_t writingBytes = 0;
  // Messages in files that this buffer wrote (writtenFiles) and that are not
  // yet replayed. Files of an earlier run left on disk are not counted, so
  // replaying them leaves these alone.
  int64_t diskCount = 0;
  int64_t diskBytes = 0;
  std::set<std::string> writtenFiles;
  // Files taken into memory at start. They stay on disk until the first
  // flush after start has written their messages to a new file, so a crash
  // before that loses nothing; replays skip them meanwhile.
  std::set<std::string> loadedFiles;
  // Files finished by flushes, and that number as the last replay found it
  // when it listed the directory: GetNextBatch waits until they are equal.
  uint64_t filesWritten = 0;
  uint64_t filesOffered = 0;
  // Result of the latest flush; after Close stopped the task, the final one.
  Error lastFlushError;
  bool closed = false;

  // Serialises writers of the rejected-alerts file; a leaf lock.
  std::mutex rejectMu;

  // Name time of the last file written, so names of one flush keep order
  // even when the clock does not move. Flush task only.
  int64_t lastFileTime = 0;

  // Writes the queue to a file every `buffer_flush_seconds`, on Flush, and
  // once more when Close stops it.
  PeriodicTask flushTask;
};

// Makes the buffer: an inert one when `Enabled` is false (never fails);
// otherwise creates and probes the directory ("failed to create buffer
// directory %s: %w", "buffer directory %s is not writable: %w"), takes back
// the files of an earlier run and starts the flush task.
Result<std::unique_ptr<DiskBuffer>> NewDiskBuffer(const DiskBufferConfig& config, std::shared_ptr<Logger> logger);

// Eight characters from the system's secure random source (URL-safe base64).
Result<std::string> generateRandomID(size_t n);

}  // namespace vantrel
