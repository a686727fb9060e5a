/*
 * Holds messages in memory and moves them to files in one directory, from which the owner takes
 * them back oldest first. Buffer appends to a bounded queue, and the periodic task runs
 * flushToDisk, which splits the queue into files. The owner calls TakeNextFile, delivers, and
 * reports what is left with Settle; Restore and BufferAhead put messages in front of the stored
 * files. The order lives in the file names, which sort by time. bufferMu guards the queues, the
 * file map and the totals and is not held during file writes; where both are needed, takeMu is
 * locked first.
 */
#include "buffer/disk_buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "buffer/buffer_file.h"
#include "core/file.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {

constexpr int64_t kDefaultFlushSeconds = 5;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int64_t Length(const std::string& m) { return static_cast<int64_t>(m.size()); }

}  // namespace

// For n = 8 the bytes encode to 12 characters, and the cut to 8 drops the padding and leaves 48
// random bits. The URL alphabet has no slash, so the result fits in a file name.
Result<std::string> generateRandomID(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  std::string id = Base64URLEncode(bytes);
  id.resize(std::min(id.size(), n));
  return id;
}

DiskBuffer::DiskBuffer(const DiskBufferConfig& cfg, std::shared_ptr<Logger> log)
    : config(cfg), logger(log ? std::move(log) : Logger::Discard()), isEnabled(cfg.Enabled) {}

DiskBuffer::~DiskBuffer() { (void)Close(); }

Result<std::unique_ptr<DiskBuffer>> NewDiskBuffer(const DiskBufferConfig& config, std::shared_ptr<Logger> logger) {
  if (!config.Enabled) {
    std::unique_ptr<DiskBuffer> b(new DiskBuffer(config, std::move(logger)));
    b->logger->Info("Disk buffer is disabled");
    return b;
  }
  if (Error err = MakeDirs(config.Directory)) {
    return Error::Wrap("failed to create buffer directory " + config.Directory, err);
  }
  // Creating a file shows now, and not at the first flush, whether the directory is writable. The
  // name does not match the buffer_ patterns, so a leftover is not read as messages.
  const std::string probe = JoinPath(config.Directory, ".write_test");
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::Wrap("buffer directory " + config.Directory + " is not writable", SystemError("open", probe, errno));
  }
  std::unique_ptr<DiskBuffer> b(new DiskBuffer(config, std::move(logger)));
  if (::close(fd) != 0) {
    b->logger->Warn("Failed to close test file during directory validation",
                    {{"file", probe}, {"error", SystemError("close", probe, errno).message()}});
  }
  if (::unlink(probe.c_str()) != 0) {
    b->logger->Warn("Failed to remove test file during directory validation",
                    {{"file", probe}, {"error", SystemError("remove", probe, errno).message()}});
  }
  if (config.UseCompression) b->logger->Info("Buffer compression is enabled");
  if (Result<std::vector<std::string>> found = b->listPersistedFiles(); !found.ok()) {
    b->logger->Error("Failed to load buffered messages", {{"error", found.error().message()}});
  } else if (!found->empty()) {
    // Left on disk: the owner reads them back one at a time, oldest first.
    for (const auto& path : *found) b->files.emplace(path, DiskBuffer::FileEntry{});
    b->logger->Info("Buffered notifications found on disk", {{"files", static_cast<int64_t>(found->size())}});
  }
  // A period of 0 or less would spin; it gets the usual default instead.
  b->flushTask.Start(
      b->FlushPeriod(),
      [raw = b.get()] {
        // raw stays valid in the task because the destructor calls Close, which stops the task
        // before the members go away. Each run overwrites lastFlushError, so a later success
        // clears an earlier failure.
        Error err = raw->flushToDisk();
        std::lock_guard<std::mutex> lock(raw->bufferMu);
        raw->lastFlushError = std::move(err);
      },
      PeriodicTask::OnStop::kFinalTick,
      [raw = b.get()](std::string_view what) { raw->logger->Error("Disk buffer flush failed", {{"error", what}}); });
  return b;
}

Result<std::vector<std::string>> DiskBuffer::listPersistedFiles() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(config.Directory.c_str());
  if (dir == nullptr) return names;  // nothing to list, as with an empty directory
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (::fnmatch("buffer_*.json", name, FNM_PERIOD) == 0 || ::fnmatch("buffer_*.json.gz", name, FNM_PERIOD) == 0) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& n : names) paths.push_back(JoinPath(config.Directory, n));
  return paths;
}

Result<std::vector<std::string>> DiskBuffer::readPersistedFile(const std::string& path) const {
  Result<std::string> raw = ReadFileBounded(path, kMaxFileContentBytes);
  if (raw.ok() && EndsWith(path, ".gz")) {
    Result<std::string> plain = GzipDecompress(*raw, kMaxFileContentBytes);
    raw = plain.ok() ? Result<std::string>(std::move(plain).value()) : Result<std::string>(plain.error());
  }
  if (!raw.ok()) {
    logger->Error("Failed to read buffer file", {{"file", path}, {"error", raw.error().message()}});
    return raw.error();
  }
  Result<std::vector<std::string>> messages = DecodeBufferContent(*raw);
  if (!messages.ok()) {
    logger->Error("Failed to unmarshal buffer file", {{"file", path}, {"error", messages.error().message()}});
  }
  return messages;
}

Error DiskBuffer::Buffer(std::string message) {
  if (!isEnabled) return Error();
  std::lock_guard<std::mutex> lock(bufferMu);
  // One drop makes enough room, as the queue holds at most MaxCount messages: with MaxCount 3 and
  // 3 queued, the oldest goes and the new one is the third. A limit of 0 or less is no limit.
  // Messages in ahead and on disk do not count towards it.
  if (config.MaxCount > 0 && static_cast<int64_t>(buffer.size()) >= config.MaxCount) {
    bufferSize -= static_cast<int64_t>(buffer.front().size());
    buffer.pop_front();
    logger->Warn("Buffer count limit reached, discarded oldest message", {{"max_count", config.MaxCount}});
  }
  const auto len = static_cast<int64_t>(message.size());
  if (config.MaxSize > 0 && bufferSize + len > config.MaxSize) {
    // With MaxSize 100, 60 and 30 bytes queued and 20 more to come, dropping the 60 gives 50. A
    // message larger than MaxSize empties the queue and is still accepted as its only entry.
    while (!buffer.empty() && bufferSize + len > config.MaxSize) {
      bufferSize -= static_cast<int64_t>(buffer.front().size());
      buffer.pop_front();
    }
    logger->Warn("Buffer size limit reached, discarded oldest messages", {{"max_size", config.MaxSize}});
  }
  buffer.push_back(std::move(message));
  bufferSize += len;
  updateGauges();
  // A full file's worth goes to disk now rather than at the next tick, so a
  // burst never piles up in memory.
  if (bufferSize >= kFileMessageBytes) flushTask.Trigger();
  return Error();
}

// Picks the first file in map order that is neither taken nor unreadable, and goes on to the next
// when a read fails. takeMu is held throughout, so two callers cannot get the same file and none
// is added in front meanwhile; bufferMu is released for the read, so Buffer does not wait for the
// disk. The file stays on disk until Settle.
std::optional<DiskBuffer::TakenFile> DiskBuffer::TakeNextFile() {
  if (!isEnabled) return std::nullopt;
  std::lock_guard<std::mutex> take(takeMu);
  for (;;) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(bufferMu);
      if (!ahead.empty()) return std::nullopt;  // older than every file: written first
      auto it = std::find_if(files.begin(), files.end(),
                             [](const auto& f) { return !f.second.taken && !f.second.unreadable; });
      if (it == files.end()) return std::nullopt;
      path = it->first;
    }
    Result<std::vector<std::string>> messages = readPersistedFile(path);  // logs a failure
    std::lock_guard<std::mutex> lock(bufferMu);
    FileEntry& entry = files[path];
    if (!messages.ok()) {
      if (messages.error().IsNotFound()) {
        files.erase(path);  // removed behind our back: nothing left to deliver
      } else {
        // The file stays on disk and in the map but is skipped from now on, and Drained does not
        // wait for it.
        entry.unreadable = true;
      }
      continue;
    }
    // Files found at start enter the map without totals, which are added on the first read. Files
    // written by this object come with counted set and must not be added twice.
    if (!entry.counted) {
      entry.count = static_cast<int64_t>(messages->size());
      entry.bytes = 0;
      for (const auto& m : *messages) entry.bytes += Length(m);
      diskCount += entry.count;
      diskBytes += entry.bytes;
      entry.counted = true;
      updateGauges();
    }
    // A partial Settle does not clear this: the remainder is not offered again by this object, but
    // a new one on the same directory lists the file.
    entry.taken = true;
    return TakenFile{path, std::move(messages).value()};
  }
}

// Ends what TakeNextFile began: undelivered is the part of the file that still waits, and an empty
// list removes the file. A rewrite keeps the path, so the remainder keeps its place in the order.
// Until this call the file holds all its messages, so a crash after delivery leads to repeats
// rather than losses.
Error DiskBuffer::Settle(const std::string& path, const std::vector<std::string>& undelivered) {
  if (!isEnabled) return Error();
  Error err;
  if (undelivered.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = SystemError("remove", path, errno);
      logger->Error("Failed to remove replayed buffer file, messages may be re-sent",
                    {{"file", path}, {"error", err.message()}});
    }
  } else if (Error w = writeBufferFile(path, EncodeBufferContent(undelivered), EndsWith(path, ".gz"))) {
    err = Error::Wrap("failed to rewrite buffer file " + path, w);
    logger->Error("Failed to rewrite buffer file remainder, messages may be re-sent",
                  {{"file", path}, {"count", static_cast<int64_t>(undelivered.size())}, {"error", w.message()}});
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  auto it = files.find(path);
  if (it == files.end()) return err;
  // Delivered messages leave the totals even when the file could not follow:
  // they are no longer waiting.
  int64_t restBytes = 0;
  for (const auto& m : undelivered) restBytes += Length(m);
  FileEntry& entry = it->second;
  // A file of 10 messages with 3 left takes 7 off the total. The entry then holds 3, so a second
  // call with 1 left takes off 2.
  diskCount = std::max<int64_t>(0, diskCount - (entry.count - static_cast<int64_t>(undelivered.size())));
  diskBytes = std::max<int64_t>(0, diskBytes - (entry.bytes - restBytes));
  entry.count = static_cast<int64_t>(undelivered.size());
  entry.bytes = restBytes;
  if (undelivered.empty()) files.erase(it);
  updateGauges();
  return err;
}

bool DiskBuffer::Drained() const {
  if (!isEnabled) return true;
  std::lock_guard<std::mutex> lock(bufferMu);
  // Covers each place a message can wait, including a batch that has left the queue but has no
  // file yet. A taken file keeps this false until Settle drops it from the map.
  return buffer.empty() && !writing && ahead.empty() && !writingAhead &&
         std::all_of(files.begin(), files.end(), [](const auto& f) { return f.second.unreadable; });
}

// Writes the messages to a new file before returning, under a name that sorts before the known
// files. On an error nothing is kept here, and the caller still has the messages.
Error DiskBuffer::Restore(const std::vector<std::string>& messages) {
  if (!isEnabled || messages.empty()) return Error();
  // Held from choosing the name to adding the entry; otherwise flushAhead could start from the
  // same oldest file and the two new files would have no set order.
  std::lock_guard<std::mutex> take(takeMu);
  std::string oldest;
  {
    std::lock_guard<std::mutex> lock(bufferMu);
    if (!files.empty()) oldest = files.begin()->first;
  }
  const std::string path = pathBefore(oldest);
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += Length(m);
  if (Error err = writeBufferFile(path, EncodeBufferContent(messages), config.UseCompression)) {
    return Error::Wrap("failed to write buffer file " + path, err);
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  addFileLocked(path, static_cast<int64_t>(messages.size()), bytes);
  return Error();
}

// Puts messages at the front without a disk write in the call; MaxCount and MaxSize do not apply
// to them. TakeNextFile gives nothing while ahead has entries, so the flush is asked for at once.
void DiskBuffer::BufferAhead(std::vector<std::string> messages) {
  if (!isEnabled || messages.empty()) return;
  {
    std::lock_guard<std::mutex> lock(bufferMu);
    for (auto& m : messages) {
      aheadBytes += Length(m);
      ahead.push_back(std::move(m));
    }
    updateGauges();
  }
  flushTask.Trigger();
}

Error DiskBuffer::flushAhead() {
  // Under takeMu, so that no file is taken or restored while the name is
  // chosen and the file appears.
  std::lock_guard<std::mutex> take(takeMu);
  std::string content, oldest;
  size_t count = 0;
  int64_t bytes = 0;
  {
    // The messages stay queued (and counted) until their file is written.
    std::lock_guard<std::mutex> lock(bufferMu);
    if (ahead.empty()) return Error();
    content = EncodeBufferContent(ahead);
    count = ahead.size();
    bytes = aheadBytes;
    writingAhead = true;
    if (!files.empty()) oldest = files.begin()->first;
  }
  const std::string path = pathBefore(oldest);
  Error err = writeBufferFile(path, content, config.UseCompression);
  std::lock_guard<std::mutex> lock(bufferMu);
  writingAhead = false;
  if (err) {
    logger->Error("Failed to write buffer file", {{"file", path}, {"error", err.message()}});
    return Error::Wrap("failed to write buffer file " + path, err);
  }
  // BufferAhead may have added more during the write. Only the count messages that are in the file
  // leave, and bytes is the size of just those.
  ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(count));
  aheadBytes -= bytes;
  addFileLocked(path, static_cast<int64_t>(count), bytes);
  return Error();
}

// With buffer_500-x.json as the oldest, the new name starts with buffer_499-. The number is read
// after the last slash and the 7 characters of the prefix, and strtoll stops at the dash. Without
// a file, or when its number is not positive or not before now, the current time less one is used.
std::string DiskBuffer::pathBefore(const std::string& oldest) {
  // Names sort by the nanoseconds after "buffer_": one less than the first.
  int64_t first = Timestamp::Now().unix_nanos;
  if (!oldest.empty()) {
    const int64_t t = std::strtoll(oldest.c_str() + oldest.rfind('/') + 1 + 7, nullptr, 10);  // after "buffer_"
    if (t > 0 && t < first) first = t;
  }
  std::string id = "AAAAAAAA";
  if (Result<std::string> r = generateRandomID(8); r.ok()) id = std::move(r).value();
  return JoinPath(config.Directory,
                  "buffer_" + std::to_string(first - 1) + "-" + id + (config.UseCompression ? ".json.gz" : ".json"));
}

std::chrono::seconds DiskBuffer::FlushPeriod() const {
  return std::chrono::seconds(config.FlushInterval > 0 ? config.FlushInterval : kDefaultFlushSeconds);
}

int64_t DiskBuffer::Count() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return static_cast<int64_t>(buffer.size() + ahead.size());
}

// Unlike Count, this includes the batch being written. Files found at start add nothing until
// TakeNextFile has read them.
int64_t DiskBuffer::Total() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return static_cast<int64_t>(buffer.size() + ahead.size()) + writingCount + diskCount;
}

int64_t DiskBuffer::Size() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return bufferSize + aheadBytes;
}

void DiskBuffer::Flush() {
  if (isEnabled) flushTask.Trigger();
}

Error DiskBuffer::Close() {
  if (!isEnabled) return Error();
  // The task finishes a write under way, then writes the queue (with
  // anything a failed write put back) once more before it ends.
  flushTask.Stop();
  // Locked only after Stop, because the last flush takes bufferMu itself and would otherwise wait
  // for this call.
  std::lock_guard<std::mutex> lock(bufferMu);
  if (closed) return Error();
  closed = true;
  return lastFlushError;
}

std::string DiskBuffer::nextFilePath() {
  std::string id;
  if (Result<std::string> r = generateRandomID(8); r.ok()) {
    id = std::move(r).value();
  } else {
    logger->Error("Failed to generate random ID for buffer file", {{"error", r.error().message()}});
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Rises strictly even when the clock stands still or steps back: with 1000 used last and the
  // clock at 990, the next is 1001. This keeps the files in write order and the names distinct
  // even when id is empty.
  lastFileTime = std::max(now, lastFileTime + 1);
  return JoinPath(config.Directory, "buffer_" + std::to_string(lastFileTime) + "-" + id +
                                        (config.UseCompression ? ".json.gz" : ".json"));
}

Error DiskBuffer::flushToDisk() {
  if (Error err = flushAhead()) return err;  // the queue waits: it is newer
  std::deque<std::string> batch;
  int64_t batchBytes = 0;
  {
    std::lock_guard<std::mutex> lock(bufferMu);
    if (buffer.empty()) return Error();
    batch.swap(buffer);
    batchBytes = bufferSize;
    bufferSize = 0;
    // The batch stays in Total and the gauges through these fields while it is in neither the
    // queue nor a file.
    writingCount = static_cast<int64_t>(batch.size());
    writingBytes = batchBytes;
    writing = true;
  }
  // Written outside bufferMu: Buffer goes on meanwhile. The batch is split
  // into files of at most kFileMessageBytes and kFileMessageCount, oldest
  // first; each file is offered to the owner as soon as it is written.
  Error failure;
  while (!batch.empty()) {
    size_t n = 0;
    int64_t bytes = 0;
    // n == 0 lets a message larger than kFileMessageBytes through as a file of its own; without it
    // the loop would make no progress. With a limit of 10 bytes and lengths 6, 3 and 4, the first
    // file takes 9 bytes and the second 4.
    while (n < batch.size() && (n == 0 || (bytes + Length(batch[n]) <= kFileMessageBytes && n < kFileMessageCount))) {
      bytes += Length(batch[n++]);
    }
    const auto end = batch.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<std::string> part(std::make_move_iterator(batch.begin()), std::make_move_iterator(end));
    batch.erase(batch.begin(), end);
    const std::string path = nextFilePath();
    const auto count = static_cast<int64_t>(n);
    const std::string content = EncodeBufferContent(part);
    if (Error err = writeBufferFile(path, content, config.UseCompression)) {
      logger->Error("Failed to write buffer file", {{"file", path}, {"error", err.message()}});
      // Files already written keep their entries. The failed part goes back to the front of batch,
      // and as batchBytes is reduced only after a success, it still equals what batch holds.
      failure = Error::Wrap("failed to write buffer file " + path, err);
      batch.insert(batch.begin(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      break;
    }
    if (config.UseCompression && logger->Enabled(LogLevel::kDebug)) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        logger->Debug("Compression statistics",
                      {{"original_size", static_cast<int64_t>(content.size())},
                       {"compressed_size", static_cast<int64_t>(st.st_size)},
                       {"compression_ratio", static_cast<double>(content.size()) / static_cast<double>(st.st_size)}});
      }
    }
    {
      // The count moves from writing to disk in one locked step, so Total neither dips nor counts
      // the messages twice.
      std::lock_guard<std::mutex> lock(bufferMu);
      writingCount -= count;
      writingBytes -= bytes;
      addFileLocked(path, count, bytes);
    }
    batchBytes -= bytes;
    if (logger->Enabled(LogLevel::kDebug)) {
      logger->Debug("Flushed buffered messages to disk", {{"count", count},
                                                          {"file", path},
                                                          {"original_size", static_cast<int64_t>(content.size())},
                                                          {"compressed", config.UseCompression}});
    }
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  writing = false;
  writingCount = 0;
  writingBytes = 0;
  // Not written: the rest is older than anything queued meanwhile.
  if (!batch.empty()) requeueFront(std::move(batch), batchBytes);
  updateGauges();
  return failure;
}

// Requires bufferMu. The queue is appended to rest and the two are swapped, so the older messages
// come first again. bufferSize already covers the queue and grows by restBytes alone.
void DiskBuffer::requeueFront(std::deque<std::string> rest, int64_t restBytes) {
  rest.insert(rest.end(), std::make_move_iterator(buffer.begin()), std::make_move_iterator(buffer.end()));
  buffer.swap(rest);
  bufferSize += restBytes;
  // The queue may have filled up again while the rest was out: the bounds
  // hold after this step too, the oldest messages going first.
  bool countHit = false, sizeHit = false;
  while (config.MaxCount > 0 && static_cast<int64_t>(buffer.size()) > config.MaxCount) {
    bufferSize -= Length(buffer.front());
    buffer.pop_front();
    countHit = true;
  }
  // The last message stays even when it is larger than MaxSize, in line with Buffer, which accepts
  // such a message.
  while (config.MaxSize > 0 && bufferSize > config.MaxSize && buffer.size() > 1) {
    bufferSize -= Length(buffer.front());
    buffer.pop_front();
    sizeHit = true;
  }
  if (countHit) logger->Warn("Buffer count limit reached, discarded oldest message", {{"max_count", config.MaxCount}});
  if (sizeHit) logger->Warn("Buffer size limit reached, discarded oldest messages", {{"max_size", config.MaxSize}});
  updateGauges();
}

Error DiskBuffer::writeBufferFile(const std::string& path, const std::string& content, bool compress) {
  if (!compress) return WriteFileDurably(path, content, 0600);
  Result<std::string> z = GzipCompress(content);
  if (!z.ok()) return z.error();
  // The file is the only copy of undelivered alerts: it must be on stable
  // storage before it replaces anything.
  return WriteFileDurably(path, *z, 0600);
}

// Requires bufferMu. counted is set because the totals are added here. The path must be new to the
// map, since an old entry would be replaced without leaving the totals.
void DiskBuffer::addFileLocked(const std::string& path, int64_t count, int64_t bytes) {
  files[path] = FileEntry{count, bytes, true, false, false};
  diskCount += count;
  diskBytes += bytes;
  updateGauges();
}

// Requires bufferMu. The gauges show memory, the batch being written and the counted files as one
// sum, so messages that merely move from the queue to a file do not change them.
void DiskBuffer::updateGauges() {
  if (!config.SharedGauges) return;
  SetBufferedMessages(static_cast<int64_t>(buffer.size() + ahead.size()) + writingCount + diskCount);
  SetBufferedBytes(bufferSize + aheadBytes + writingBytes + diskBytes);
}

Error DiskBuffer::Reject(const std::string& message) {
  if (!isEnabled) return Error::New("disk buffer is disabled");
  const std::string path = JoinPath(config.Directory, kRejectedFileName);
  // Built by appending: GCC 12 reports a false -Wrestrict at -O3 for a
  // literal added to a temporary string (GCC bug 105651).
  std::string element(1, '"');
  element += Base64Encode(message);
  element += '"';
  // Spans the read and the write back; two calls at once would otherwise each extend the same old
  // text, and one message would be lost.
  std::lock_guard<std::mutex> lock(rejectMu);
  std::string content = "[" + element + "]";
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    return Error::Wrap("failed to read rejected alerts file", SystemError("stat", path, errno));
  }
  // The new size is the old one plus the element and a comma, as the closing bracket is only
  // moved: the 8 bytes of ["TQ=="] and a 6-byte element give 15. A new file starts from 1, so the
  // sum is the element and two brackets.
  if ((exists ? static_cast<size_t>(st.st_size) : 1) + element.size() + 1 > kMaxRejectedFileBytes) {
    return Error::New("rejected alerts file " + path + " is full");
  }
  if (exists) {
    Result<std::string> old = ReadFileBounded(path, kMaxRejectedFileBytes);
    if (!old.ok()) return Error::Wrap("failed to read rejected alerts file", old.error());
    // The file is extended as it stands, so nothing in it is re-encoded.
    Result<std::vector<std::string>> kept = DecodeBufferContent(*old);
    if (!kept.ok()) return Error::Wrap("rejected alerts file " + path + " is not a JSON array", kept.error());
    // An empty array or a null is replaced by the fresh one-element array. Text that gave elements
    // has a closing bracket, so the loop below stops there and does not empty the text.
    if (!kept->empty()) {
      std::string& text = *old;
      while (!text.empty() && text.back() != ']') text.pop_back();  // white space after the array
      text.back() = ',';
      content = std::move(text) + element + "]";
    }
  }
  if (Error err = WriteFileDurably(path, content, 0600)) {
    return Error::Wrap("failed to write rejected alerts file", err);
  }
  return Error();
}

}  // namespace vantrel
