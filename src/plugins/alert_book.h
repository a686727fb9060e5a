// AlertBook: what a plugin may do with the open alerts (output/open_alerts.h),
// and nothing more: open an alert when it notifies one, answer it when the
// recovery comes, and close one that ends without an answer. The output side
// keeps the rest (where each alert was posted, its thread, the file).
//
// Handed to plugins through PluginServices; shared, thread-safe, and a leaf
// in the lock order (a plugin may call it with its own lock held).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output/open_alerts.h"

namespace vantrel {

class AlertBook {
 public:
  // The store behind the book; null `alerts` gives a null book.
  static std::shared_ptr<AlertBook> Over(std::shared_ptr<OpenAlerts> alerts);

  // Opens `key` at `openedNanos` (Unix ns) with the alert's text. An alert
  // already open keeps its first time.
  void Raise(const std::string& key, int64_t openedNanos, std::string summary) {
    alerts_->Raise(key, openedNanos, std::move(summary));
  }
  // The alert under `key` as raised, now answered: its recovery is on its
  // way. nullopt when nothing is open under `key`.
  struct Answered {
    int64_t openedNanos = 0;
    std::string summary;
  };
  std::optional<Answered> Resolve(const std::string& key) {
    std::optional<OpenAlert> alert = alerts_->Resolve(key);
    if (!alert) return std::nullopt;
    return Answered{alert->Opened, std::move(alert->Summary)};
  }
  // Closes `key` with no recovery sent (an alert that just ends); nothing
  // when it is not open.
  void Close(const std::string& key) {
    if (alerts_->Resolve(key)) alerts_->Answered(key);
  }

 private:
  explicit AlertBook(std::shared_ptr<OpenAlerts> alerts) : alerts_(std::move(alerts)) {}
  const std::shared_ptr<OpenAlerts> alerts_;
};

inline std::shared_ptr<AlertBook> AlertBook::Over(std::shared_ptr<OpenAlerts> alerts) {
  if (!alerts) return nullptr;
  return std::shared_ptr<AlertBook>(new AlertBook(std::move(alerts)));
}

}  // namespace vantrel
