// The component logger. Every record has a level, a message and named fields,
// and carries the "component" field of the logger that wrote it. A root logger
// is built once from the logging settings; ForComponent derives one logger per
// component, sharing the root's backend unless the settings give that
// component a level of its own. Lines are rendered as text (key=value, or a
// coloured layout on a terminal) or JSON, and each line goes out in one write.
// All operations are thread-safe. Level checks (Enabled) are one atomic load:
// hot paths ask before they build fields.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/dynamic_value.h"
#include "core/error.h"

namespace vantrel {

enum class LogLevel : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// The name printed in records: "panic" ... "trace" ("warning" for kWarning).
std::string_view LogLevelName(LogLevel level);
// Level name to threshold: "trace", "debug", "info", "warn", "error", "fatal"
// (any letter case); anything else, including "warning" and "panic", is info.
LogLevel ParseLogLevel(std::string_view name);

struct LogField {
  std::string key;
  DynamicValue value;
};
using LogFields = std::vector<LogField>;

// The logging settings record. Shared by the root and every derived logger and
// guarded by the family's lock.
struct LoggingSettings {
  std::string level = "info";
  std::string format = "text";     // "json" (any case) for JSON lines
  std::string output = "stdout";   // "stderr", "file" (stdout + file) or stdout
  std::string file_path;
  std::map<std::string, std::string> component_levels;
};

// Where lines go. Write gets one complete line (with its line feed).
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view line) = 0;
  // Only standard output or standard error on a terminal counts.
  virtual bool IsTerminal() const { return false; }
};

// Keeps lines in memory; for tests.
class MemoryLogWriter : public LogWriter {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // True when some line contains every one of `parts`.
  bool Contains(std::initializer_list<std::string_view> parts) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  struct Backend;
  struct Family;

  // Builds the root logger (component "main"). Never fails: a log file that
  // cannot be opened is reported on standard error and standard output is used.
  static std::shared_ptr<Logger> NewWithConfig(std::shared_ptr<LoggingSettings> settings);
  // A root logger writing to `writer` with the format and level of `settings`.
  static std::shared_ptr<Logger> NewWithWriter(std::shared_ptr<LoggingSettings> settings,
                                               std::shared_ptr<LogWriter> writer);
  // A logger that drops everything; for tests and benchmarks.
  static std::shared_ptr<Logger> Discard();

  // A logger for `component`, sharing this logger's backend unless the
  // settings hold a level for exactly that name (then it gets its own threshold).
  std::shared_ptr<Logger> ForComponent(std::string_view component) const;

  void SetComponentLevel(const std::string& component, const std::string& level);
  std::string GetComponentLevel(const std::string& component) const;
  // Stores `level` in the settings and sets this logger's backend threshold.
  void SetGlobalLevel(const std::string& level);
  std::string GetGlobalLevel() const;

  // True when a record at `level` would be written.
  bool Enabled(LogLevel level) const;

  void Trace(std::string_view msg, LogFields fields = {}) const { Log(LogLevel::kTrace, msg, std::move(fields)); }
  void Debug(std::string_view msg, LogFields fields = {}) const { Log(LogLevel::kDebug, msg, std::move(fields)); }
  void Info(std::string_view msg, LogFields fields = {}) const { Log(LogLevel::kInfo, msg, std::move(fields)); }
  void Warn(std::string_view msg, LogFields fields = {}) const { Log(LogLevel::kWarning, msg, std::move(fields)); }
  void Error(std::string_view msg, LogFields fields = {}) const { Log(LogLevel::kError, msg, std::move(fields)); }
  // Writes the record (if the threshold allows) and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, LogFields fields = {}) const;

  void Log(LogLevel level, std::string_view msg, LogFields fields) const;

  // Closes the log file this logger opened, if any.
  vantrel::Error Close();

  const std::string& component() const { return component_; }

  Logger(std::shared_ptr<Backend> backend, std::shared_ptr<Family> family, std::string component);

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Family> family_;
  std::string component_;
};

}  // namespace vantrel
