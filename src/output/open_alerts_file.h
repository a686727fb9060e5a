// The open-alert file: the alerts that were sent and not yet answered, kept
// across restarts and reloads. One compact JSON object:
//   {"version":1,"alerts":[{"key":"...","opened":<unix ns>,"summary":"...",
//    "posts":{"<channel>":"<chat message id>"},"resolved":true,"pending":1}, ...]}
// alerts least recently used first; "posts", "resolved" and "pending" left
// out when empty, false or 0. Reading is strict: another version, a missing or wrongly
// typed member, a fraction or a repeated key rejects the whole file; unknown
// members are ignored.
//
// Plain values and pure functions; OpenAlerts (open_alerts.h) owns the
// records. Thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

struct OpenAlert {
  std::string Key;
  int64_t Opened = 0;   // when the alert was raised, Unix nanoseconds
  std::string Summary;  // the alert's text, for the recovery and for people
  // Chat message id of the alert's post per channel; "" while not yet known.
  std::map<std::string, std::string> Posts;
  // Answered: kept only until its recovery is posted into the thread.
  bool Resolved = false;
  // Recoveries sent and not yet posted (an alert raised and answered again
  // while earlier answers wait in the queue keeps its entry until all are).
  int64_t Pending = 0;

  friend bool operator==(const OpenAlert&, const OpenAlert&) = default;
};

// The file form of `alerts` (in the given order).
std::string EncodeOpenAlerts(const std::vector<OpenAlert>& alerts);
// The alerts of a file, in file order; an error names what is wrong.
Result<std::vector<OpenAlert>> DecodeOpenAlerts(std::string_view data);

}  // namespace vantrel
