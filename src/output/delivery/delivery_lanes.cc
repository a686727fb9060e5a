/*
 * Schedules notifications over per-channel queues, with at most one post under way in each. Push
 * fills a lane and lists its channel in `ready_`; TakeReady takes from the front of that list and
 * marks the lane busy; Done or Retry frees it and lists it again if work is left. `waiting_` and
 * `busy_` follow each of these moves.
 */
#include "output/delivery/delivery_lanes.h"

#include <algorithm>

namespace vantrel {

void DeliveryLanes::markReady(const std::string& channel, Lane& lane) {
  // `queued` keeps a channel in `ready_` at most once, however many items its lane holds.
  if (lane.busy || lane.queued || lane.items.empty()) return;
  lane.queued = true;
  ready_.push_back(channel);
}

void DeliveryLanes::Push(DeliveryItem item) {
  item.seq = nextSeq_++;
  auto [it, added] = lanes_.try_emplace(item.channel);
  Lane& lane = it->second;
  lane.items.push_back(std::move(item));
  ++waiting_;
  markReady(it->first, lane);
}

const std::string& DeliveryLanes::NextReadyLane() const {
  static const std::string kNone;
  return ready_.empty() ? kNone : ready_.front();
}

std::optional<DeliveryItem> DeliveryLanes::TakeReady() {
  while (!ready_.empty()) {
    const std::string channel = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(channel);
    if (it == lanes_.end()) continue;
    Lane& lane = it->second;
    lane.queued = false;
    if (lane.busy || lane.items.empty()) continue;
    DeliveryItem item = std::move(lane.items.front());
    lane.items.pop_front();
    lane.busy = true;
    --waiting_;
    ++busy_;
    return item;
  }
  return std::nullopt;
}

void DeliveryLanes::Done(const std::string& channel) {
  auto it = lanes_.find(channel);
  if (it == lanes_.end() || !it->second.busy) return;
  Lane& lane = it->second;
  lane.busy = false;
  --busy_;
  if (lane.items.empty()) {
    lanes_.erase(it);  // channels come and go; keep only those with work
    return;
  }
  // The channel rejoins at the back, so channels take turns: with a1, a2 and b1 pushed and one
  // post at a time, the order is a1, b1, a2.
  markReady(channel, lane);
}

void DeliveryLanes::Retry(DeliveryItem item) {
  auto [it, added] = lanes_.try_emplace(item.channel);
  Lane& lane = it->second;
  if (lane.busy) {
    lane.busy = false;
    --busy_;
  }
  // The item keeps its `seq`, so TakeAll still sorts it ahead of later arrivals.
  lane.items.push_front(std::move(item));
  ++waiting_;
  markReady(it->first, lane);
}

std::optional<DeliveryItem::Clock::time_point> DeliveryLanes::OldestWaiting() const {
  std::optional<DeliveryItem::Clock::time_point> oldest;
  for (const auto& [channel, lane] : lanes_) {
    if (lane.items.empty()) continue;
    const auto t = lane.items.front().accepted;
    if (!oldest || t < *oldest) oldest = t;
  }
  return oldest;
}

std::vector<DeliveryItem> DeliveryLanes::TakeAll() {
  std::vector<DeliveryItem> out;
  out.reserve(waiting_);
  for (auto& [channel, lane] : lanes_) {
    for (auto& item : lane.items) out.push_back(std::move(item));
    lane.items.clear();
  }
  std::sort(out.begin(), out.end(), [](const DeliveryItem& a, const DeliveryItem& b) { return a.seq < b.seq; });
  waiting_ = 0;
  ready_.clear();
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    it->second.queued = false;
    // A busy lane stays, though empty, so that the Done or Retry still to come finds it and lowers
    // `busy_`.
    it = it->second.busy ? std::next(it) : lanes_.erase(it);
  }
  return out;
}

}  // namespace vantrel
