// The in-memory part of an output's delivery queue: one FIFO lane per
// channel, so that notifications of one channel go out one at a time and in
// order while different channels go out side by side. The worker takes the
// head of a ready lane (TakeReady), posts it, and reports back (Done, or
// Retry to put it back at the head of its lane). Lanes become ready in the
// order their work arrived, so a busy channel never starves the others.
//
// Not thread-safe: the owning output guards it with its queue lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "output/notification.h"

namespace vantrel {

struct DeliveryItem {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<const Notification> notification;
  std::string channel;        // the lane: the channel the output resolved
  Clock::time_point accepted;  // when the service accepted it (delivery lag)
  int64_t acceptedUnixNanos = 0;  // the same on the wall clock, kept across restarts
  uint64_t seq = 0;           // arrival order across all lanes; set by Push
  bool fromBuffer = false;    // read back from the disk buffer
  uint64_t file = 0;          // the queue's taken buffer file it came from (0: none)
  uint32_t fileIndex = 0;     // its place in that file
  bool copied = false;        // a copy went to the disk buffer while it was being posted
  int64_t bytes = 0;          // what it takes in memory, about
  // A recovery: the chat message id of its alert's post, once its own post
  // starts ("" when unknown or not a recovery).
  std::string threadID;
};

class DeliveryLanes {
 public:
  // Appends `item` to its channel's lane.
  void Push(DeliveryItem item);
  // True when some lane has work and no post under way.
  bool HasReady() const { return !ready_.empty(); }
  // Takes the head of the next ready lane; that lane is busy until Done or Retry.
  std::optional<DeliveryItem> TakeReady();
  // The post of the busy `channel` is over.
  void Done(const std::string& channel);
  // The post of `item` failed: it goes back to the head of its lane, which is
  // no longer busy.
  void Retry(DeliveryItem item);
  // The channel whose head TakeReady would take next ("" when none is ready).
  const std::string& NextReadyLane() const;
  // Notifications waiting in lanes (not those being posted).
  size_t Waiting() const { return waiting_; }
  // Lanes with a post under way.
  size_t Busy() const { return busy_; }
  // The earliest accepted time of what is waiting, if anything is.
  std::optional<DeliveryItem::Clock::time_point> OldestWaiting() const;
  // Removes everything waiting (not what is being posted), in arrival order.
  std::vector<DeliveryItem> TakeAll();

 private:
  struct Lane {
    std::deque<DeliveryItem> items;
    bool busy = false;
    bool queued = false;  // listed in ready_
  };
  void markReady(const std::string& channel, Lane& lane);

  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // channels with work and no post under way
  size_t waiting_ = 0;
  size_t busy_ = 0;
  uint64_t nextSeq_ = 1;
};

}  // namespace vantrel
