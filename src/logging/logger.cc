/*
 * Turns log records into text, terminal or JSON lines and hands each finished line to a writer. A
 * record passes the threshold check without a lock, has its fields completed, renamed and sorted,
 * and is then formatted and written under its backend's mutex. Loggers of one root share a family,
 * whose reader-writer lock guards the settings and the log file handle. Derived loggers also share
 * the backend, unless the settings name a level for their component; then they get a backend with
 * its own threshold but the same writer.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace vantrel {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic: return "panic";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kTrace: return "trace";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "info";
}

LogLevel ParseLogLevel(std::string_view name) {
  const std::string lower = AsciiLower(name);
  if (lower == "trace") return LogLevel::kTrace;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn") return LogLevel::kWarning;
  if (lower == "error") return LogLevel::kError;
  if (lower == "fatal") return LogLevel::kFatal;
  return LogLevel::kInfo;
}

namespace {

// Writes all of `data` to `fd`; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  // write may accept only part of the data, so the loop goes on with the rest: if 60 of 100 bytes
  // go out, the next call gets the remaining 40.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted by a signal before a byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Goes straight to standard error and not through a logger, which would run into the failing
// writer again. A failure here is dropped.
void ReportWriteFailure(int err) {
  std::string msg = "Failed to write to log, write: " + SystemErrorText(err) + "\n";
  (void)WriteAll(STDERR_FILENO, msg);
}

// Standard output or standard error; counts as a terminal when isatty says so
// (asked once, at the first record).
class StdWriter : public LogWriter {
 public:
  explicit StdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    if (int err = WriteAll(fd_, line)) ReportWriteFailure(err);
  }
  bool IsTerminal() const override {
    // Backends with different mutexes can share this writer, so the first query may come from
    // several threads at once; call_once lets one of them ask and the others wait for its answer.
    std::call_once(once_, [this] { terminal_ = ::isatty(fd_) == 1; });
    return terminal_;
  }

 private:
  int fd_;
  mutable std::once_flag once_;
  mutable bool terminal_ = false;
};

// Standard output first, then the log file. Never a terminal. A failed write
// to standard output skips the file for that line.
class TeeWriter : public LogWriter {
 public:
  explicit TeeWriter(int file_fd) : file_fd_(file_fd) {}
  ~TeeWriter() override { CloseFile(); }
  void Write(std::string_view line) override {
    if (int err = WriteAll(STDOUT_FILENO, line)) {
      ReportWriteFailure(err);
      return;
    }
    int fd = file_fd_.load();
    // A negative descriptor means CloseFile has run. Later lines still reach standard output, and
    // each one reports EBADF on standard error.
    if (fd < 0) {
      ReportWriteFailure(EBADF);
      return;
    }
    if (int err = WriteAll(fd, line)) ReportWriteFailure(err);
  }
  int CloseFile() {
    // The exchange gives the descriptor to one caller only, so an explicit close followed by the
    // destructor closes it once; the second call finds -1 and returns 0.
    int fd = file_fd_.exchange(-1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  std::atomic<int> file_fd_;
};

class DiscardWriter : public LogWriter {
 public:
  void Write(std::string_view) override {}
};

enum class Format { kText, kJson };

// Bare when every byte is a letter, digit or one of -._/@^+; empty is bare.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    // Spaces, '=', ':' and quotes fall outside the set, as do the bytes of non-ASCII characters:
    // "a/b" stays bare, "a:b" is quoted.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Strings are returned as they are, since AppendTextValue decides on the quoting afterwards.
std::string ValueText(const DynamicValue& v) {
  if (auto s = v.AsString()) return std::string(*s);
  return v.ToText();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" (C3 A9)
// counts as one. Used for padding, where the byte length would make the columns too narrow.
size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Holds the writer, the format and the threshold; formatting and writing of
// one backend's records are serialised by `mu` so lines never interleave.
struct Logger::Backend {
  // Atomic because Enabled reads it without taking `mu`.
  std::atomic<int> threshold{static_cast<int>(LogLevel::kInfo)};
  // Set, like `format`, before the logger is handed out and not changed afterwards. Other backends
  // may hold the same writer.
  std::shared_ptr<LogWriter> writer;
  Format format = Format::kText;
  std::mutex mu;  // guards formatting and writing; innermost lock of the logger
};

// One per root: the shared settings and the lock that guards them.
struct Logger::Family {
  std::shared_ptr<LoggingSettings> settings;
  mutable std::shared_mutex mu;  // guards *settings and file
  std::shared_ptr<TeeWriter> file;  // the log file the root opened, if any
};

Logger::Logger(std::shared_ptr<Backend> backend, std::shared_ptr<Family> family, std::string component)
    : backend_(std::move(backend)), family_(std::move(family)), component_(std::move(component)) {}

// The settings record is shared with the caller, not copied: later level changes are written into
// the same object.
std::shared_ptr<Logger> Logger::NewWithWriter(std::shared_ptr<LoggingSettings> settings,
                                              std::shared_ptr<LogWriter> writer) {
  if (!settings) settings = std::make_shared<LoggingSettings>();
  auto backend = std::make_shared<Backend>();
  backend->writer = std::move(writer);
  backend->format = AsciiLower(settings->format) == "json" ? Format::kJson : Format::kText;
  backend->threshold.store(static_cast<int>(ParseLogLevel(settings->level)));
  auto family = std::make_shared<Family>();
  // Moved last, because the format and the level are read from it above.
  family->settings = std::move(settings);
  return std::make_shared<Logger>(std::move(backend), std::move(family), "main");
}

std::shared_ptr<Logger> Logger::NewWithConfig(std::shared_ptr<LoggingSettings> settings) {
  if (!settings) settings = std::make_shared<LoggingSettings>();
  const std::string output = AsciiLower(settings->output);
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<TeeWriter> file;
  // "file" without a path matches neither branch and ends at the standard output fallback below.
  if (output == "file" && !settings->file_path.empty()) {
    // O_APPEND puts each write at the current end of the file, so existing content is kept;
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(settings->file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file = std::make_shared<TeeWriter>(fd);
      writer = file;
    } else {
      std::string msg = "Failed to open log file " + settings->file_path + ": open " + settings->file_path + ": " +
                        SystemErrorText(errno) + "\n";
      (void)WriteAll(STDERR_FILENO, msg);
    }
  } else if (output == "stderr") {
    writer = std::make_shared<StdWriter>(STDERR_FILENO);
  }
  if (!writer) writer = std::make_shared<StdWriter>(STDOUT_FILENO);
  auto root = NewWithWriter(std::move(settings), std::move(writer));
  // The family keeps its own reference so that Close can reach the descriptor; it is null when no
  // file was opened.
  root->family_->file = std::move(file);
  return root;
}

std::shared_ptr<Logger> Logger::Discard() {
  auto settings = std::make_shared<LoggingSettings>();
  settings->level = "fatal";
  auto root = NewWithWriter(settings, std::make_shared<DiscardWriter>());
  // Even kPanic is 0, so a threshold of -1 turns every level off and records are dropped before
  // any formatting. Fatal still ends the process.
  root->backend_->threshold.store(-1);
  return root;
}

std::shared_ptr<Logger> Logger::ForComponent(std::string_view component) const {
  std::shared_lock<std::shared_mutex> lock(family_->mu);
  const auto& levels = family_->settings->component_levels;
  auto it = levels.find(std::string(component));
  // With the shared backend, a later SetGlobalLevel on the root takes effect here too.
  if (it == levels.end()) return std::make_shared<Logger>(backend_, family_, std::string(component));
  // A separate backend has its own threshold, which SetGlobalLevel on the root does not touch.
  auto own = std::make_shared<Backend>();
  own->writer = backend_->writer;
  own->format = backend_->format;
  own->threshold.store(static_cast<int>(ParseLogLevel(it->second)));
  return std::make_shared<Logger>(std::move(own), family_, std::string(component));
}

// Changes the settings only. Loggers that already exist keep their threshold; the new level
// applies to those ForComponent creates afterwards.
void Logger::SetComponentLevel(const std::string& component, const std::string& level) {
  std::unique_lock<std::shared_mutex> lock(family_->mu);
  family_->settings->component_levels[component] = level;
}

std::string Logger::GetComponentLevel(const std::string& component) const {
  std::shared_lock<std::shared_mutex> lock(family_->mu);
  const auto& levels = family_->settings->component_levels;
  auto it = levels.find(component);
  // Returns the text as stored, which may be a name that ParseLogLevel treats as info.
  return it != levels.end() ? it->second : family_->settings->level;
}

void Logger::SetGlobalLevel(const std::string& level) {
  std::unique_lock<std::shared_mutex> lock(family_->mu);
  family_->settings->level = level;
  // Stored while the lock is held, so that concurrent calls on one backend cannot leave the text
  // of one and the threshold of the other.
  backend_->threshold.store(static_cast<int>(ParseLogLevel(level)));
}

std::string Logger::GetGlobalLevel() const {
  std::shared_lock<std::shared_mutex> lock(family_->mu);
  return family_->settings->level;
}

bool Logger::Enabled(LogLevel level) const {
  // Smaller numbers are more severe: with the threshold at kWarning (3), kError (2) passes and
  // kInfo (4) does not. Relaxed order is enough because no other data is published through the
  // threshold.
  return static_cast<int>(level) <= backend_->threshold.load(std::memory_order_relaxed);
}

void Logger::Fatal(std::string_view msg, LogFields fields) const {
  Log(LogLevel::kFatal, msg, std::move(fields));
  // _exit skips the usual flush of stdio buffers, so pending output of all C streams is written
  // out first.
  std::fflush(nullptr);
  ::_exit(1);
}

vantrel::Error Logger::Close() {
  std::unique_lock<std::shared_mutex> lock(family_->mu);
  // Only a logger named "main" closes the file; for other components the call succeeds without
  // doing anything.
  if (component_ != "main" || !family_->file) return vantrel::Error();
  // Taking the pointer out makes a second Close a successful no-op. The backends still hold the
  // writer object; only its descriptor is closed.
  auto file = std::move(family_->file);
  family_->file.reset();
  if (int err = file->CloseFile()) return vantrel::Error::New("close: " + SystemErrorText(err));
  return vantrel::Error();
}

void Logger::Log(LogLevel level, std::string_view msg, LogFields fields) const {
  if (!Enabled(level)) return;
  Backend& b = *backend_;

  // Add the component unless the caller gave one; rename clashing keys.
  bool has_component = false;
  for (auto& f : fields) {
    if (f.key == "component") has_component = true;
  }
  if (!has_component && !component_.empty()) fields.push_back(LogField{"component", DynamicValue(component_)});
  for (auto& f : fields) {
    // Keeps the record's own keys unique: a caller's "level" becomes "fields.level". Must come
    // before the sort, since it changes the key.
    if (f.key == "time" || f.key == "msg" || f.key == "level") f.key = "fields." + f.key;
  }
  // Stable, so fields with equal keys stay in the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(), [](const LogField& a, const LogField& c) { return a.key < c.key; });

  // Taken before the lock, so it tells when the record was logged, not when its turn to be written
  // came; neighbouring lines can be slightly out of time order.
  const std::string time = Timestamp::Now().ToRFC3339Millis();
  const std::string_view level_name = LogLevelName(level);
  std::string line;
  line.reserve(128 + msg.size());

  std::lock_guard<std::mutex> lock(b.mu);
  if (b.format == Format::kJson) {
    // Every key in byte order: fields plus "level", "msg" and "time".
    ValueMap obj;
    obj.Reserve(fields.size() + 3);
    for (auto& f : fields) obj.Set(f.key, std::move(f.value));
    obj.Set("level", DynamicValue(level_name));
    obj.Set("msg", DynamicValue(msg));
    obj.Set("time", DynamicValue(time));
    AppendJson(line, DynamicValue(std::move(obj)));
    line.push_back('\n');
  } else if (b.writer->IsTerminal()) {
    // ANSI colours: cyan for info, red for error and worse, yellow for warning, white for debug
    // and trace.
    int color = 36;
    if (level <= LogLevel::kError) {
      color = 31;
    } else if (level == LogLevel::kWarning) {
      color = 33;
    } else if (level >= LogLevel::kDebug) {
      color = 37;
    }
    // Four letters keep the column even: "warning" becomes "WARN" and "error" becomes "ERRO".
    std::string upper(level_name.substr(0, 4));
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string esc = "\x1b[" + std::to_string(color) + "m";
    line += esc + upper + "\x1b[0m[" + time + "] ";
    std::string_view m = msg;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    line.append(m);
    // Pads the message to 44 code points so that the fields line up: 10 characters get 34 spaces,
    // a longer message none. One separating space follows in either case.
    for (size_t n = CountCodePoints(m); n < 44; ++n) line.push_back(' ');
    line.push_back(' ');
    for (const auto& f : fields) {
      line += " " + esc + f.key + "\x1b[0m=";
      AppendTextValue(line, ValueText(f.value));
    }
    line.push_back('\n');
  } else {
    // The time is always quoted because it contains colons; level names are plain letters and need
    // no check.
    line += "time=\"" + time + "\" level=";
    line.append(level_name);
    if (!msg.empty()) {
      line += " msg=";
      AppendTextValue(line, msg);
    }
    for (const auto& f : fields) {
      line.push_back(' ');
      line += f.key;
      line.push_back('=');
      AppendTextValue(line, ValueText(f.value));
    }
    line.push_back('\n');
  }
  // Still under the backend's lock, so its lines reach the writer one at a time.
  b.writer->Write(line);
}

// Needs a lock of its own: backends sharing this writer do not share a mutex, and the readers
// below hold none.
void MemoryLogWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogWriter::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string MemoryLogWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

// The parts may occur in any order but must all be in the same line. An empty list matches as soon
// as one line is stored.
bool MemoryLogWriter::Contains(std::initializer_list<std::string_view> parts) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : lines_) {
    bool all = true;
    for (auto p : parts) {
      if (l.find(p) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

void MemoryLogWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace vantrel
