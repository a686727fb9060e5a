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
#include <cstring>

#include "buffer/buffer_file.h"
#include "core/file.h"
#include "core/text.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {

constexpr int64_t kDefaultFlushSeconds = 5;

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A buffer file holds one flush of the memory queue (at most `max_size`
// bytes of messages, base64-encoded); the bound only stops a stray huge file.
constexpr size_t kMaxBufferFileBytes = size_t{1} << 30;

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
        std::lock_guard<std::mutex> lock(raw->bufferMu);
        raw->flushToDisk();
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
  Result<std::string> raw = ReadFileBounded(path, kMaxBufferFileBytes);
  if (raw.ok() && EndsWith(path, ".gz")) {
    Result<std::string> plain = GzipDecompress(*raw);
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

Error DiskBuffer::loadBufferedMessages() {
  Result<std::vector<std::string>> files = listPersistedFiles();
  if (!files.ok()) return files.error();
  std::lock_guard<std::mutex> lock(bufferMu);
  for (const auto& path : *files) {
    Result<std::vector<std::string>> messages = readPersistedFile(path);
    if (!messages.ok()) continue;  // stays on disk; reported again next time
    for (auto& m : *messages) {
      bufferSize += static_cast<int64_t>(m.size());
      buffer.push_back(std::move(m));
    }
    loadedFiles.insert(path);
  }
  logger->Info("Loaded buffered messages",
               {{"count", static_cast<int64_t>(buffer.size())}, {"size", bufferSize}});
  updateGauges();
  return Error();
}

void DiskBuffer::removeLoadedFiles() {
  for (const auto& path : loadedFiles) {
    if (::unlink(path.c_str()) != 0) {
      logger->Error("Failed to remove buffer file",
                    {{"file", path}, {"error", SystemError("remove", path, errno).message()}});
    }
  }
  loadedFiles.clear();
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
  if (buffer.empty()) return out;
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

int64_t DiskBuffer::Count() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return static_cast<int64_t>(buffer.size());
}

int64_t DiskBuffer::Size() const {
  std::lock_guard<std::mutex> lock(bufferMu);
  return bufferSize;
}

void DiskBuffer::Flush() {
  if (isEnabled) flushTask.Trigger();
}

Error DiskBuffer::Close() {
  // The task writes the queue to a file once more before it ends.
  if (isEnabled) flushTask.Stop();
  return Error();
}

void DiskBuffer::flushToDisk() {
  if (buffer.empty()) {
    // Whatever was loaded at start has left memory (delivered or taken out).
    removeLoadedFiles();
    return;
  }
  std::string id;
  if (Result<std::string> r = generateRandomID(8); r.ok()) {
    id = std::move(r).value();
  } else {
    logger->Error("Failed to generate random ID for buffer file", {{"error", r.error().message()}});
  }
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::string name = "buffer_" + std::to_string(t) + "-" + id + (config.UseCompression ? ".json.gz" : ".json");
  const std::string path = JoinPath(config.Directory, name);
  const std::string content = EncodeBufferContent(buffer);
  if (Error err = writeBufferFile(path, content, config.UseCompression)) {
    logger->Error("Failed to write buffer file", {{"file", path}, {"error", err.message()}});
    return;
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
    logger->Debug("Flushed buffered messages to disk", {{"count", static_cast<int64_t>(buffer.size())},
                                                        {"file", path},
                                                        {"original_size", static_cast<int64_t>(content.size())},
                                                        {"compressed", config.UseCompression}});
  }
  diskCount += static_cast<int64_t>(buffer.size());
  diskBytes += bufferSize;
  std::deque<std::string>().swap(buffer);
  bufferSize = 0;
  removeLoadedFiles();  // their messages are in the new file now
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
  Result<std::vector<std::string>> files = listPersistedFiles();
  if (!files.ok()) {
    result.error = files.error();
    return result;
  }
  std::set<std::string> skip;
  {
    std::lock_guard<std::mutex> lock(bufferMu);
    skip = loadedFiles;  // their messages are in memory already
  }
  for (const auto& path : *files) {
    if (skip.count(path) != 0) continue;
    Result<std::vector<std::string>> messages = readPersistedFile(path);
    if (!messages.ok()) continue;
    std::vector<std::string>& msgs = *messages;
    int64_t fileBytes = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (Error err = deliver(msgs[i])) {
        std::vector<std::string> rest(std::make_move_iterator(msgs.begin() + static_cast<std::ptrdiff_t>(i)),
                                      std::make_move_iterator(msgs.end()));
        persistRemainder(path, std::move(rest));
        accountDiskDelivery(static_cast<int64_t>(i), fileBytes);
        result.error = err;
        return result;
      }
      ++result.delivered;
      fileBytes += static_cast<int64_t>(msgs[i].size());
    }
    if (::unlink(path.c_str()) != 0) {
      logger->Error("Failed to remove replayed buffer file, messages may be re-sent",
                    {{"file", path}, {"error", SystemError("remove", path, errno).message()}});
    }
    accountDiskDelivery(static_cast<int64_t>(msgs.size()), fileBytes);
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
  std::lock_guard<std::mutex> lock(bufferMu);
  int64_t restBytes = 0;
  for (const auto& m : rest) restBytes += static_cast<int64_t>(m.size());
  buffer.insert(buffer.begin(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  bufferSize += restBytes;
  if (removed) {
    // The rest left the disk with its file; it counts in memory now.
    diskCount = std::max<int64_t>(0, diskCount - static_cast<int64_t>(rest.size()));
    diskBytes = std::max<int64_t>(0, diskBytes - restBytes);
  }
  updateGauges();
}

void DiskBuffer::accountDiskDelivery(int64_t count, int64_t bytes) {
  std::lock_guard<std::mutex> lock(bufferMu);
  diskCount = std::max<int64_t>(0, diskCount - count);
  diskBytes = std::max<int64_t>(0, diskBytes - bytes);
  updateGauges();
}

void DiskBuffer::updateGauges() {
  SetBufferedMessages(static_cast<int64_t>(buffer.size()) + diskCount);
  SetBufferedBytes(bufferSize + diskBytes);
}

Error DiskBuffer::Reject(const std::string& message) {
  if (!isEnabled) return Error::New("disk buffer is disabled");
  // Stand-in until the rejected file is written; the refusal is still logged
  // by the caller.
  (void)message;
  return Error::New("rejected-alerts file not written yet");
}

}  // namespace vantrel
