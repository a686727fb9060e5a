/*
 * Keeps the latest notifications and their outcomes in a vector used as a ring. Record builds the
 * entry before taking the lock, then appends until the vector holds capacity_ slots, and from
 * there overwrites at next_. Update and Recent walk back from the newest slot with the same index
 * formula, which holds both before and after the ring is full.
 */
#include "output/alert_log.h"

#include <algorithm>
#include <utility>

#include "core/timestamp.h"

namespace vantrel {

std::string_view AlertLog::OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kQueued: return "queued";
    case Outcome::kPosted: return "posted";
    case Outcome::kBuffered: return "buffered";
    case Outcome::kRejected: return "rejected";
    case Outcome::kSilenced: return "silenced";
    case Outcome::kStorm: return "storm";
    case Outcome::kDropped: return "dropped";
  }
  return "unknown";
}

// A capacity of 0 becomes 1, so Record has a slot to write and its modulo never divides by zero.
AlertLog::AlertLog(size_t capacity, std::function<std::string(const Notification&)> routing)
    : capacity_(std::max<size_t>(capacity, 1)), routing_(std::move(routing)) {}

void AlertLog::Record(const std::shared_ptr<const Notification>& n, Outcome outcome) {
  if (!n) return;
  Entry e;
  e.time = n->Timestamp != 0 ? n->Timestamp : Timestamp::Now().unix_nanos;
  e.plugin = n->PluginID;
  if (auto it = n->Metadata.find("rule"); it != n->Metadata.end()) e.rule = it->second;
  e.host = n->Hostname;
  e.channel = routing_ ? routing_(*n) : n->Channel;
  e.severity = n->Severity;
  e.text = n->Text;
  e.outcome = outcome;
  std::lock_guard lock(mu_);
  if (ring_.size() < capacity_) {
    ring_.push_back({n.get(), std::move(e)});
    return;
  }
  // Once the ring is full, next_ is the oldest slot.
  ring_[next_] = {n.get(), std::move(e)};
  next_ = (next_ + 1) % capacity_;
}

void AlertLog::Update(const Notification* n, Outcome outcome) {
  std::lock_guard lock(mu_);
  const size_t size = ring_.size();
  for (size_t k = 0; k < size; ++k) {
    // Newest first: the slot before next_ (or the last one before the ring is full).
    Slot& slot = ring_[(next_ + size - 1 - k) % size];
    if (slot.id == n) {
      slot.entry.outcome = outcome;
      return;
    }
  }
}

std::vector<AlertLog::Entry> AlertLog::Recent(size_t limit) const {
  std::lock_guard lock(mu_);
  const size_t size = ring_.size();
  const size_t count = std::min(limit, size);
  std::vector<Entry> out;
  out.reserve(count);
  // With 3 slots and next_ at 1, k = 0, 1, 2 reads slots 0, 2, 1. An empty ring never gets here,
  // so size is not 0 in the modulo.
  for (size_t k = 0; k < count; ++k) out.push_back(ring_[(next_ + size - 1 - k) % size].entry);
  return out;
}

}  // namespace vantrel
