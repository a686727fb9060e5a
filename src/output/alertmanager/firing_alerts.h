// The alerts the Alertmanager output has sent as firing and not yet
// resolved, by alert key: what it sends again every resend interval, and the
// labels a resolution must repeat (Alertmanager knows an alert by its labels
// alone). Each is kept as the notification that raised it, its Timestamp the
// time it started.
//
// Kept in a state file (core/state_file.h), so that resends go on after a
// restart: one compact JSON object {"version":1,"alerts":[<notification>,
// ...]} in the notifications' stored form (output/notification.h). Reading is
// strict: another version, an entry without an alert key or start time, or an
// entry that is not a notification makes the whole file corrupt. Written by
// WriteIfChanged, which the output's task calls; never by the threads that
// fire and resolve.
//
// Bounded: past kMaxAlerts the alert that started first is dropped and
// logged. Thread-safe: `mu` guards the records and is a leaf lock, never held
// during I/O.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/state_file.h"
#include "logging/logger.h"
#include "output/notification.h"

namespace vantrel {

class FiringAlerts {
 public:
  static constexpr size_t kMaxAlerts = 100000;
  static constexpr size_t kMaxFileBytes = size_t{256} << 20;
  static constexpr char kFileName[] = "alertmanager-alerts.json";

  // `path` "" keeps no file (--test).
  FiringAlerts(std::string path, std::shared_ptr<Logger> logger);

  // Reads the file; a missing, unreadable or corrupt one leaves the store empty.
  void Load();
  // `n` (an alert with an AlertKey) fires. An alert already firing keeps its
  // start; its text and labels become `n`'s. Returns what to send: `n` with
  // Timestamp the start.
  std::shared_ptr<const Notification> Fire(const Notification& n, int64_t nowNanos);
  // The alert `key` resolves: the notification that raised it, gone from the
  // store; null when it is not firing here.
  std::shared_ptr<const Notification> Resolve(const std::string& key);
  // Every alert firing now, oldest start first.
  std::vector<std::shared_ptr<const Notification>> All() const;
  size_t Size() const;

  // Writes the file when anything changed since the last write; after a
  // failure the write is tried again next time.
  void WriteIfChanged();

 private:
  const std::shared_ptr<Logger> logger_;
  StateFile file_;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const Notification>> alerts_;  // guarded by mu
  uint64_t changes_ = 0;   // guarded by mu
  uint64_t written_ = 0;   // guarded by mu
};

// The file form of `alerts`, and back; errors name what is wrong.
std::string EncodeFiringAlerts(const std::vector<std::shared_ptr<const Notification>>& alerts);
Result<std::vector<Notification>> DecodeFiringAlerts(std::string_view data);

}  // namespace vantrel
