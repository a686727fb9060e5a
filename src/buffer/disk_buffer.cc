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
  if (Error err = b->loadBufferedMessages()) {
    b->logger->Error("Failed to load buffered messages", {{"error", err.message()}});
  }
  // A period of 0 or less would spin; it gets the usual default instead.
  const std::chrono::seconds period(config.FlushInterval > 0 ? config.FlushInterval : kDefaultFlushSeconds);
  b->flushTask.Start(
      period,
      [raw = b.get()] {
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

bool DiskBuffer::withinBounds(int64_t count, int64_t bytes) const {
  return (config.MaxCount <= 0 || count <= config.MaxCount) && (config.MaxSize <= 0 || bytes <= config.MaxSize);
}

Error DiskBuffer::loadBufferedMessages() {
  Result<std::vector<std::string>> files = listPersistedFiles();
  if (!files.ok()) return files.error();
  // Files are read one at a time, oldest first. Messages in memory must be
  // newer than every file on disk (the owner replays files before it takes
  // from memory), so the files are kept in memory only when all of them fit;
  // otherwise they all stay on disk for the replay.
  std::deque<std::string> loaded;
  int64_t loadedBytes = 0;
  std::set<std::string> paths;
  size_t readable = 0;
  for (const auto& path : *files) {
    Result<std::vector<std::string>> messages = readPersistedFile(path);
    if (!messages.ok()) continue;  // stays on disk; reported again next time
    ++readable;
    int64_t bytes = loadedBytes;
    for (const auto& m : *messages) bytes += Length(m);
    if (!withinBounds(static_cast<int64_t>(loaded.size() + messages->size()), bytes)) {
      loaded.clear();
      loadedBytes = 0;
      paths.clear();
      break;
    }
    for (auto& m : *messages) loaded.push_back(std::move(m));
    loadedBytes = bytes;
    paths.insert(path);
  }
  if (paths.size() < readable) {
    logger->Info("Buffer files exceed the memory bounds, left on disk for replay",
                 {{"files", static_cast<int64_t>(files->size())}});
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  buffer = std::move(loaded);
  bufferSize = loadedBytes;
  loadedFiles = std::move(paths);
  logger->Info("Loaded buffered messages",
               {{"count", static_cast<int64_t>(buffer.size())}, {"size", bufferSize}});
  updateGauges();
  return Error();
}

void DiskBuffer::removeFiles(const std::set<std::string>& paths, const char* what) {
  for (const auto& path : paths) {
    if (::unlink(path.c_str()) != 0) {
      logger->Error(what, {{"file", path}, {"error", SystemError("remove", path, errno).message()}});
    }
  }
}

Error DiskBuffer::Buffer(std::string message) {
  if (!isEnabled) return Error();
  std::lock_guard<std::mutex> lock(bufferMu);
  if (config.MaxCount > 0 && static_cast<int64_t>(buffer.size()) >= config.MaxCount) {
    bufferSize -= static_cast<int64_t>(buffer.front().size());
    buffer.pop_front();
    logger->Warn("Buffer count limit reached, discarded oldest message", {{"max_count", config.MaxCount}});
  }
  const auto len = static_cast<int64_t>(message.size());
  if (config.MaxSize > 0 && bufferSize + len > config.MaxSize) {
    while (!buffer.empty() && bufferSize + len > config.MaxSize) {
      bufferSize -= static_cast<int64_t>(buffer.front().size());
      buffer.pop_front();
    }
    logger->Warn("Buffer size limit reached, discarded oldest messages", {{"max_size", config.MaxSize}});
  }
  buffer.push_back(std::move(message));
  bufferSize += len;
  updateGauges();
  return Error();
}

std::vector<std::string> DiskBuffer::GetNextBatch(int64_t n) {
  std::vector<std::string> out;
  if (!isEnabled || n <= 0) return out;
  std::lock_guard<std::mutex> lock(bufferMu);
  // Messages on their way to a file, or in a file no replay has seen yet,
  // are older than the queue: they go first.
  if (buffer.empty() || writing || filesWritten != filesOffered) return out;
  const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buffer.size())));
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    out.push_back(std::move(buffer.front()));
    buffer.pop_front();
  }
  bufferSize = 0;
  for (const auto& m : buffer) bufferSize += static_cast<int64_t>(m.size());
  updateGauges();
  return out;
}

bool DiskBuffer::Drained() const {
  if (!isEnabled) return true;
  std::lock_guard<std::mutex> lock(bufferMu);
  return buffer.empty() && !writing && filesWritten == filesOffered;
}

Error DiskBuffer::Restore(const std::vector<std::string>& messages) {
  if (!isEnabled || messages.empty()) return Error();
  // No replay lists the directory while the file appears.
  std::lock_guard<std::mutex> replay(replayMu);
  Result<std::vector<std::string>> files = listPersistedFiles();
  if (!files.ok()) return files.error();
  // Names sort by the nanoseconds after "buffer_": one less than the first.
  int64_t first = Timestamp::Now().unix_nanos;
  for (const auto& path : *files) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const int64_t t = std::strtoll(name.c_str() + 7, nullptr, 10);  // after "buffer_"
    if (t > 0 && t < first) first = t;
  }
  Result<std::string> id = generateRandomID(8);
  if (!id.ok()) return id.error();
  const std::string path = JoinPath(config.Directory, "buffer_" + std::to_string(first - 1) + "-" + *id +
                                                          (config.UseCompression ? ".json.gz" : ".json"));
  int64_t bytes = 0;
  for (const auto& m : messages) bytes += Length(m);
  if (Error err = writeBufferFile(path, EncodeBufferContent(messages), config.UseCompression)) {
    return Error::Wrap("failed to write buffer file " + path, err);
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  writtenFiles.insert(path);
  diskCount += static_cast<int64_t>(messages.size());
  diskBytes += bytes;
  ++filesWritten;
  updateGauges();
  return Error();
}

int64_t DiskBuffer::Count() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return static_cast<int64_t>(buffer.size());
}

int64_t DiskBuffer::Total() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return static_cast<int64_t>(buffer.size()) + writingCount + diskCount;
}

int64_t DiskBuffer::Size() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return bufferSize;
}

void DiskBuffer::Flush() {
  if (isEnabled) flushTask.Trigger();
}

Error DiskBuffer::Close() {
  if (!isEnabled) return Error();
  // The task finishes a write under way, then writes the queue (with
  // anything a failed write put back) once more before it ends.
  flushTask.Stop();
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
  lastFileTime = std::max(now, lastFileTime + 1);
  return JoinPath(config.Directory, "buffer_" + std::to_string(lastFileTime) + "-" + id +
                                        (config.UseCompression ? ".json.gz" : ".json"));
}

Error DiskBuffer::flushToDisk() {
  std::deque<std::string> batch;
  int64_t batchBytes = 0;
  std::set<std::string> loaded;
  {
    std::lock_guard<std::mutex> lock(bufferMu);
    // Files loaded at start go once their messages have left memory: taken
    // out (an empty queue) or all written to new files below. Replays skip
    // them until then.
    loaded = loadedFiles;
    if (!buffer.empty()) {
      batch.swap(buffer);
      batchBytes = bufferSize;
      bufferSize = 0;
      writingCount = static_cast<int64_t>(batch.size());
      writingBytes = batchBytes;
      writing = true;
    }
  }
  auto dropLoaded = [&] {
    if (loaded.empty()) return;
    removeFiles(loaded, "Failed to remove buffer file");
    std::lock_guard<std::mutex> lock(bufferMu);
    for (const auto& path : loaded) loadedFiles.erase(path);
  };
  if (batch.empty()) {
    dropLoaded();
    return Error();
  }
  // Written outside bufferMu: Buffer and GetNextBatch go on meanwhile. The
  // batch is split into files of about kFileMessageBytes, oldest first.
  Error failure;
  while (!batch.empty()) {
    size_t n = 0;
    int64_t bytes = 0;
    while (n < batch.size() && (n == 0 || bytes < kFileMessageBytes)) bytes += Length(batch[n++]);
    const auto end = batch.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<std::string> part(std::make_move_iterator(batch.begin()), std::make_move_iterator(end));
    batch.erase(batch.begin(), end);
    const std::string path = nextFilePath();
    const auto count = static_cast<int64_t>(n);
    {
      // Counted as on disk before the file can be seen, so that a replay
      // that finds it at once accounts for it.
      std::lock_guard<std::mutex> lock(bufferMu);
      writtenFiles.insert(path);
      writingCount -= count;
      writingBytes -= bytes;
      diskCount += count;
      diskBytes += bytes;
    }
    const std::string content = EncodeBufferContent(part);
    if (Error err = writeBufferFile(path, content, config.UseCompression)) {
      logger->Error("Failed to write buffer file", {{"file", path}, {"error", err.message()}});
      failure = Error::Wrap("failed to write buffer file " + path, err);
      batch.insert(batch.begin(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      std::lock_guard<std::mutex> lock(bufferMu);
      writtenFiles.erase(path);
      diskCount = std::max<int64_t>(0, diskCount - count);
      diskBytes = std::max<int64_t>(0, diskBytes - bytes);
      writingCount += count;
      writingBytes += bytes;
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
    if (logger->Enabled(LogLevel::kDebug)) {
      logger->Debug("Flushed buffered messages to disk", {{"count", static_cast<int64_t>(n)},
                                                          {"file", path},
                                                          {"original_size", static_cast<int64_t>(content.size())},
                                                          {"compressed", config.UseCompression}});
    }
    std::lock_guard<std::mutex> lock(bufferMu);
    batchBytes -= bytes;
    ++filesWritten;
  }
  if (batch.empty()) {
    {
      std::lock_guard<std::mutex> lock(bufferMu);
      writing = false;
    }
    dropLoaded();
    return Error();
  }
  // Not written: the rest is older than anything queued meanwhile. Loaded
  // files stay until a flush writes it all.
  std::lock_guard<std::mutex> lock(bufferMu);
  writing = false;
  writingCount = 0;
  writingBytes = 0;
  requeueFront(std::move(batch), batchBytes);
  return failure;
}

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

DiskBuffer::ReplayResult DiskBuffer::ReplayFiles(const DeliverFunc& deliver) {
  ReplayResult result;
  if (!isEnabled || !deliver) return result;
  std::lock_guard<std::mutex> replay(replayMu);
  std::set<std::string> skip;
  {
    // Read before listing: every file counted here is in the listing.
    std::lock_guard<std::mutex> lock(bufferMu);
    filesOffered = filesWritten;
    skip = loadedFiles;  // their messages are in memory already
  }
  Result<std::vector<std::string>> files = listPersistedFiles();
  if (!files.ok()) {
    result.error = files.error();
    return result;
  }
  // One file in memory at a time.
  for (const auto& path : *files) {
    if (skip.count(path) != 0) continue;
    Result<std::vector<std::string>> messages = readPersistedFile(path);
    if (!messages.ok()) continue;
    std::vector<std::string>& msgs = *messages;
    int64_t fileBytes = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Error err = deliver(msgs[i])) {
        accountDiskDelivery(path, static_cast<int64_t>(i), fileBytes);
        std::vector<std::string> rest(std::make_move_iterator(msgs.begin() + static_cast<std::ptrdiff_t>(i)),
                                      std::make_move_iterator(msgs.end()));
        persistRemainder(path, std::move(rest));
        result.error = err;
        return result;
      }
      ++result.delivered;
      fileBytes += Length(msgs[i]);
    }
    if (::unlink(path.c_str()) != 0) {
      logger->Error("Failed to remove replayed buffer file, messages may be re-sent",
                    {{"file", path}, {"error", SystemError("remove", path, errno).message()}});
    }
    accountDiskDelivery(path, static_cast<int64_t>(msgs.size()), fileBytes);
    std::lock_guard<std::mutex> lock(bufferMu);
    writtenFiles.erase(path);
  }
  return result;
}

void DiskBuffer::persistRemainder(const std::string& path, std::vector<std::string> rest) {
  const std::string content = EncodeBufferContent(rest);
  Error err = writeBufferFile(path, content, EndsWith(path, ".gz"));
  if (!err) return;
  logger->Error("Failed to rewrite buffer file remainder, re-queueing in memory",
                {{"file", path}, {"count", static_cast<int64_t>(rest.size())}, {"error", err.message()}});
  bool removed = true;
  if (::unlink(path.c_str()) != 0) {
    removed = false;
    logger->Error("Failed to remove buffer file after rewrite failure, duplicates possible",
                  {{"file", path}, {"error", SystemError("remove", path, errno).message()}});
  }
  int64_t restBytes = 0;
  for (const auto& m : rest) restBytes += Length(m);
  if (removed) {
    // The rest left the disk with its file; it counts in memory now.
    accountDiskDelivery(path, static_cast<int64_t>(rest.size()), restBytes);
  }
  std::lock_guard<std::mutex> lock(bufferMu);
  if (removed) writtenFiles.erase(path);
  // No bound applies here: these are older than the queue and were on disk.
  buffer.insert(buffer.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  bufferSize += restBytes;
  updateGauges();
}

void DiskBuffer::accountDiskDelivery(const std::string& path, int64_t count, int64_t bytes) {
  std::lock_guard<std::mutex> lock(bufferMu);
  if (writtenFiles.count(path) == 0) return;  // a file of an earlier run: never counted
  diskCount = std::max<int64_t>(0, diskCount - count);
  diskBytes = std::max<int64_t>(0, diskBytes - bytes);
  updateGauges();
}

void DiskBuffer::updateGauges() {
  if (!config.SharedGauges) return;
  SetBufferedMessages(static_cast<int64_t>(buffer.size()) + writingCount + diskCount);
  SetBufferedBytes(bufferSize + writingBytes + diskBytes);
}

Error DiskBuffer::Reject(const std::string& message) {
  if (!isEnabled) return Error::New("disk buffer is disabled");
  const std::string path = JoinPath(config.Directory, kRejectedFileName);
  // Built by appending: GCC 12 reports a false -Wrestrict at -O3 for a
  // literal added to a temporary string (GCC bug 105651).
  std::string element(1, '"');
  element += Base64Encode(message);
  element += '"';
  std::lock_guard<std::mutex> lock(rejectMu);
  std::string content = "[" + element + "]";
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    return Error::Wrap("failed to read rejected alerts file", SystemError("stat", path, errno));
  }
  if ((exists ? static_cast<size_t>(st.st_size) : 1) + element.size() + 1 > kMaxRejectedFileBytes) {
    return Error::New("rejected alerts file " + path + " is full");
  }
  if (exists) {
    Result<std::string> old = ReadFileBounded(path, kMaxRejectedFileBytes);
    if (!old.ok()) return Error::Wrap("failed to read rejected alerts file", old.error());
    // The file is extended as it stands, so nothing in it is re-encoded.
    Result<std::vector<std::string>> kept = DecodeBufferContent(*old);
    if (!kept.ok()) return Error::Wrap("rejected alerts file " + path + " is not a JSON array", kept.error());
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
