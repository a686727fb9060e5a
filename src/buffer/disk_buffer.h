// Keeps undelivered notifications: a bounded in-memory queue of opaque
// messages that a background task writes into new files in `Directory`
// ("buffer_<ns>-<id>.json", or ".json.gz") every `FlushInterval` seconds, and
// at once when the queue reaches kFileMessageBytes or on Flush. The owner (a
// delivery queue) reads the files back oldest first, one at a time
// (TakeNextFile), and settles each once its messages are delivered: the file
// is then rewritten to hold what is still undelivered, or removed. A file
// stays on disk until it is settled, so a crash while its messages are being
// posted loses none of them. Messages reach the owner only through files:
// every message in memory is newer than every file.
//
// Files of an earlier run are left on disk at start and offered like the
// others, so memory holds at most the bounds plus the files the owner took.
//
// Thread-safe. Lock order: takeMu (one TakeNextFile or Restore at a time;
// held while a file is read) before bufferMu (queue, sizes, file table,
// gauges; never held while a file is read or written). rejectMu is a leaf.
// Files are written through "<name>.tmp", forced to stable storage and
// renamed, so a crash leaves either the old or the new complete file. The
// buffer owns its flush task; Close stops and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // One file's messages, taken by TakeNextFile; the file stays on disk until
  // Settle removes it.
  struct TakenFile {
    std::string path;
    std::vector<std::string> messages;
  };

  ~DiskBuffer();
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  // Queues `message` for the next write to a file. Always succeeds; when a
  // bound is reached the oldest queued messages are discarded and a warning
  // is logged. Never waits for a file write: a queue that reaches
  // kFileMessageBytes asks the flush task for a write.
  Error Buffer(std::string message);
  // Queues `messages`, oldest first, ahead of everything the buffer holds:
  // the next write puts them into a file named before every other, and no
  // file is offered until it is written. For what was accepted before the
  // rest of the buffer and waited in memory elsewhere. No bound applies.
  void BufferAhead(std::vector<std::string> messages);
  // Reads the oldest file that is neither taken nor unreadable and marks it
  // taken; nullopt when there is none. A file that cannot be read or decoded
  // is logged once, left on disk and skipped for the rest of the run.
  std::optional<TakenFile> TakeNextFile();
  // The messages of the taken file `path` that are still undelivered, in
  // their order: the file is rewritten durably to hold just them, or removed
  // when there are none. On failure the file keeps what it held (its
  // delivered messages would be posted again after a restart) and the error
  // is logged and returned; the file stays taken either way.
  Error Settle(const std::string& path, const std::vector<std::string>& undelivered);
  // True when nothing waits: the queue is empty, no flush is writing, and
  // every readable file has been settled away.
  bool Drained() const;
  // Gives back `messages` that were taken out of the flow and not delivered,
  // oldest first: they are written at once, durably, to a file named before
  // every other, so they are read back first.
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
  // A file holds at most this many message bytes and messages (at least
  // one message), so that the owner reads the backlog back in small steps
  // and a crash in mid-file repeats little.
  static constexpr int64_t kFileMessageBytes = int64_t{1} << 20;
  static constexpr size_t kFileMessageCount = 1000;
  // The largest file content (after decompression) that is read: files of
  // other settings or versions stay deliverable, one at a time.
  static constexpr size_t kMaxFileContentBytes = size_t{1} << 30;
  // Messages and bytes in the in-memory queue (files and a batch being
  // written to a file not included); 0 when inert.
  int64_t Count() const;
  int64_t Size() const;
  // Messages held in all: the memory queue, a batch being written and the
  // files not yet settled away (those of an earlier run once read).
  int64_t Total() const;
  // The period of the flush task: the longest a message waits in memory.
  std::chrono::seconds FlushPeriod() const;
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

  // The buffer files in the directory, oldest first.
  Result<std::vector<std::string>> listPersistedFiles() const;
  Result<std::vector<std::string>> readPersistedFile(const std::string& path) const;
  // Runs on the flush task only, so writes never overlap; bufferMu is held
  // only to take the queue out and to account the result.
  Error flushToDisk();
  std::string nextFilePath();
  // A new file name that sorts before `oldest` (a path; "" when there is no
  // file) and after every file name that sorts before it.
  std::string pathBefore(const std::string& oldest);
  // Writes the messages queued by BufferAhead; flush task only.
  Error flushAhead();
  void requeueFront(std::deque<std::string> rest, int64_t restBytes);  // requires bufferMu
  Error writeBufferFile(const std::string& path, const std::string& content, bool compress);
  // A file this buffer has just written, offered and counted from now on.
  void addFileLocked(const std::string& path, int64_t count, int64_t bytes);  // requires bufferMu
  void updateGauges();  // requires bufferMu

  const DiskBufferConfig config;
  std::shared_ptr<Logger> logger;
  const bool isEnabled;

  // One reader of the file table's files at a time (TakeNextFile, Restore);
  // taken before bufferMu.
  std::mutex takeMu;
  // Guards the fields from here to rejectMu, and every gauge update; taken
  // after takeMu, only for short steps.
  mutable std::mutex bufferMu;
  std::deque<std::string> buffer;
  int64_t bufferSize = 0;
  // Messages to be written ahead of every file (BufferAhead), and whether a
  // flush is writing them.
  std::vector<std::string> ahead;
  int64_t aheadBytes = 0;
  bool writingAhead = false;
  // A flush has taken the queue out and is writing it; the part of it not
  // yet handed to a file is still counted by the gauges.
  bool writing = false;
  int64_t writingCount = 0;
  int64_t writingBytes = 0;
  // Every buffer file on disk, by path (names sort oldest first). The
  // messages of a file count in diskCount/diskBytes once known: at once for
  // the files this run writes, when read for those of an earlier run.
  struct FileEntry {
    int64_t count = 0;
    int64_t bytes = 0;
    bool counted = false;
    bool taken = false;       // handed to the owner, not yet settled away
    bool unreadable = false;  // logged once; left on disk, never offered again
  };
  std::map<std::string, FileEntry> files;
  int64_t diskCount = 0;
  int64_t diskBytes = 0;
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
// directory %s: %w", "buffer directory %s is not writable: %w"), lists
// the files of an earlier run and starts the flush task.
Result<std::unique_ptr<DiskBuffer>> NewDiskBuffer(const DiskBufferConfig& config, std::shared_ptr<Logger> logger);

// Eight characters from the system's secure random source (URL-safe base64).
Result<std::string> generateRandomID(size_t n);

}  // namespace vantrel
