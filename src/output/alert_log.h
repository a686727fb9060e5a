// AlertLog: the most recent notifications and what became of each, for the
// status page. A bounded ring: the oldest entry is overwritten once
// `capacity` are held. The Manager records every notification it is offered
// (queued, silenced, folded into a storm); an output may later report the
// outcome of one it delivered, identified by the notification's address.
//
// Thread-safe: one leaf lock guards the ring, held only to copy strings in
// or out; no callback runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "output/notification.h"

namespace vantrel {

class AlertLog {
 public:
  enum class Outcome { kQueued, kPosted, kBuffered, kRejected, kSilenced, kStorm, kDropped };
  // "queued", "posted", "buffered", "rejected", "silenced", "storm", "dropped".
  static std::string_view OutcomeName(Outcome outcome);

  struct Entry {
    int64_t time = 0;  // the notification's Timestamp (Unix nanoseconds), or when it was recorded
    std::string plugin;
    std::string rule;  // the rule plugin's "rule" metadata; "" otherwise
    std::string host;
    std::string channel;  // where the chat output posts it, after its channel mappings
    std::string severity;
    std::string text;
    Outcome outcome = Outcome::kQueued;
  };

  static constexpr size_t kDefaultCapacity = 1000;

  // `routing`: the channel a notification is posted to (the chat output's
  // channel mappings); null: the notification's own channel. Called outside
  // the lock.
  explicit AlertLog(size_t capacity = kDefaultCapacity,
                    std::function<std::string(const Notification&)> routing = nullptr);

  // Adds `n` as the newest entry.
  void Record(const std::shared_ptr<const Notification>& n, Outcome outcome);
  // Sets the outcome of the newest entry recorded for `n` (the same object);
  // nothing when it has left the ring.
  void Update(const Notification* n, Outcome outcome);

  // At most `limit` entries, newest first.
  std::vector<Entry> Recent(size_t limit) const;
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    const Notification* id = nullptr;
    Entry entry;
  };
  const size_t capacity_;
  const std::function<std::string(const Notification&)> routing_;
  // mu_ guards ring_ and next_; a leaf lock.
  mutable std::mutex mu_;
  std::vector<Slot> ring_;  // grows to capacity_, then wraps at next_
  size_t next_ = 0;
};

}  // namespace vantrel
