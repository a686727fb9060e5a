// Keeps undelivered notifications: a bounded in-memory queue of opaque
// messages that a background task writes, every `FlushInterval` seconds, into
// a new file in `Directory` ("buffer_<ns>-<id>.json", or ".json.gz"). The
// owner (the chat output) replays the files oldest first through a delivery
// callback and takes the messages still in memory in batches. At start every
// readable file of an earlier run is taken back into memory.
//
// Thread-safe. Lock order: replayMu (one replay at a time, held across the
// callbacks) before bufferMu (queue, sizes, disk counters, gauges; never held
// while a callback runs). Files are written through "<name>.tmp", forced to
// stable storage and renamed, so a crash leaves either the old or the new
// complete file. The buffer owns its flush task; Close stops and joins it.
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

struct DiskBufferConfig {
  bool Enabled = false;       // false makes the buffer inert
  std::string Directory;      // created with its parents when missing
  int64_t MaxSize = 0;        // bytes held in memory; 0 or less: no bound
  int64_t MaxCount = 0;       // messages held in memory; 0 or less: no bound
  int64_t FlushInterval = 0;  // seconds between flushes; 0 or less: 5 seconds
  bool UseCompression = false;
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
  std::vector<std::string> GetNextBatch(int64_t n);
  // Hands every message kept in files to `deliver`, oldest file first. Stops
  // at the first failed delivery: that file is rewritten with the failed
  // message and the rest, later files stay untouched. Returns how many were
  // delivered in this call, with the delivery or listing error.
  ReplayResult ReplayFiles(const DeliverFunc& deliver);
  // Keeps `message`, which the chat server refused for good, in the
  // rejected-alerts file of the directory (kRejectedFileName; the encoding of
  // buffer files, never replayed). An error when it cannot be written.
  Error Reject(const std::string& message);
  static constexpr const char* kRejectedFileName = "rejected_alerts.json";
  // Messages and bytes held in memory (files not included); 0 when inert.
  int64_t Count() const;
  int64_t Size() const;
  // Asks the flush task to write the queue now; returns at once. Requests
  // made before the task wakes give one flush.
  void Flush();
  // Stops the flush task after its final write of the queue. Always succeeds;
  // a second call does nothing.
  Error Close();

 private:
  friend Result<std::unique_ptr<DiskBuffer>> NewDiskBuffer(const DiskBufferConfig& config,
                                                           std::shared_ptr<Logger> logger);
  DiskBuffer(const DiskBufferConfig& config, std::shared_ptr<Logger> logger);

  Error loadBufferedMessages();
  Result<std::vector<std::string>> listPersistedFiles() const;
  Result<std::vector<std::string>> readPersistedFile(const std::string& path) const;
  void flushToDisk();  // requires bufferMu
  Error writeBufferFile(const std::string& path, const std::string& content, bool compress);
  void persistRemainder(const std::string& path, std::vector<std::string> rest);
  void accountDiskDelivery(int64_t count, int64_t bytes);
  void updateGauges();  // requires bufferMu
  void removeLoadedFiles();  // requires bufferMu

  const DiskBufferConfig config;
  std::shared_ptr<Logger> logger;
  const bool isEnabled;

  // One replay at a time; taken before bufferMu, held across the callbacks.
  std::mutex replayMu;
  // Guards buffer, bufferSize, diskCount, diskBytes, loadedFiles and every
  // gauge update; taken after replayMu. Held by a flush for the whole write.
  mutable std::mutex bufferMu;
  std::deque<std::string> buffer;
  int64_t bufferSize = 0;
  int64_t diskCount = 0;
  int64_t diskBytes = 0;
  // Files taken into memory at start. They stay on disk until the first
  // flush after start has written their messages to a new file, so a crash
  // before that loses nothing; replays skip them meanwhile.
  std::set<std::string> loadedFiles;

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
