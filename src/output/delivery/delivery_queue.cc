/*
 * Takes notifications from callers and holds them in memory lanes for a worker thread to post, or
 * in a disk buffer when memory is full. Accept chooses between the two under `queueMu_`; once
 * `spilling_` is set, new items go to disk, so that they stay behind the older ones there. Drain
 * waits for the work to finish; Close stops the worker first and then saves what only memory
 * holds. The `...Locked` methods expect the caller to hold `queueMu_`.
 */
#include "output/delivery/delivery_queue.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <algorithm>

#include "core/thread_entry.h"
#include "core/thread_priority.h"
#include "core/timestamp.h"

namespace vantrel {

// Zero limits are raised to 1, so the queue can always hold and post something. `persistAfter_` is
// half the buffer's flush period, 2.5 s for 5 s, and without a buffer it is the longest duration,
// so it is never reached. The worker starts in the body, when the members are initialised.
DeliveryQueue::DeliveryQueue(DeliveryQueueConfig config, DeliveryTarget& target, std::shared_ptr<Logger> logger)
    : id_(std::move(config.outputID)),
      target_(target),
      logger_(logger ? std::move(logger) : Logger::Discard()),
      texts_(std::move(config.texts)),
      buffer_(std::move(config.buffer)),
      flushInterval_(config.flushInterval),
      maxInFlight_(std::max<size_t>(1, config.maxInFlight)),
      queueSize_(std::max<size_t>(1, config.queueSize)),
      maxBytes_(config.maxBytes > 0 ? config.maxBytes : kDefaultQueueMaxBytes),
      lagWarning_(config.lagWarning),
      persistAfter_(buffer_ ? Clock::duration(buffer_->FlushPeriod()) / 2 : Clock::duration::max()),
      metrics_(DeliveryMetricsFor(id_)),
      // What an earlier run left in the buffer goes out before anything new.
      spilling_(buffer_ != nullptr && !buffer_->Drained()) {
  worker_ = std::thread([this] {
    // Posting can wait in the queue; reading syslog cannot.
    if (Error err = SetThisThreadNice(kBackgroundNice)) {
      logger_->Warn(texts_.lowerPriorityFailed, {{"error", err.message()}});
    }
    RunGuarded([this] { run(); }, [this](std::string_view what) { logger_->Error(texts_.workerFailed, {{"error", what}}); });
  });
}

DeliveryQueue::~DeliveryQueue() {
  // Normally closed by the output; make sure the worker never outlives us.
  stopRequested_ = true;
  // `stopRequested_` is set before the wake, so that the woken worker sees it. Nothing still
  // waiting is saved here; that is Close's work.
  wake();
  if (worker_.joinable()) worker_.join();
}

void DeliveryQueue::Accept(std::shared_ptr<const Notification> notification, std::string lane) {
  DeliveryItem item;
  // Kept because the pointer is moved away below; the alert log uses the address to tell which
  // notification is meant.
  const Notification* id = notification.get();
  item.channel = std::move(lane);
  item.notification = std::move(notification);
  item.accepted = Clock::now();
  item.acceptedUnixNanos = Timestamp::Now().unix_nanos;
  item.bytes = Bytes(*item.notification);
  bool queued = false;
  bool dropped = false;
  {
    std::lock_guard queue(queueMu_);
    // Items being posted count towards the limit as well. An empty queue takes an item of any
    // size, or one above the limit could never pass through memory: with a limit of 100, an item
    // of 150 is queued at 0 bytes, and the next of 10 is turned away.
    if (!spilling_ && lanes_.Waiting() + inFlight_.size() < queueSize_ &&
        (queuedBytes_ == 0 || queuedBytes_ + item.bytes <= maxBytes_)) {
      queuedBytes_ += item.bytes;
      lanes_.Push(std::move(item));
      queued = true;
    } else if (buffer_) {
      spillLocked(item);
    } else {
      dropped = true;
    }
  }
  if (queued) {
    // Only the caller that finds `idle_` true wakes the worker, so a burst does not pay for a wake
    // per item. This and noteDropped, which takes `queueMu_` itself, run after the lock is
    // released.
    if (idle_.exchange(false)) wake();
  } else if (dropped) {
    noteDropped(item.channel);
  }
  if (alertLog_ && !queued) alertLog_->Update(id, dropped ? AlertLog::Outcome::kDropped : AlertLog::Outcome::kBuffered);
}

void DeliveryQueue::spillLocked(const DeliveryItem& item) {
  spilling_ = true;
  // 0 means nothing is on disk yet. Later items leave the value alone, since the first one spilled
  // is the oldest.
  if (diskOldest_ == 0) diskOldest_ = item.acceptedUnixNanos;
  if (Error err = buffer_->Buffer(BufferJson(item))) {
    logger_->Error("Failed to buffer notification to disk", {{"error", err.message()}});
  }
}

// Moves the memory backlog to disk; needs a buffer and `queueMu_` held. Posts under way carry on,
// so their items are copied and marked `copied`, which stops a second copy here and in Close.
void DeliveryQueue::spillAllLocked() {
  // Only what is in memory alone moves: notifications read back from the
  // buffer are still in their files.
  std::vector<DeliveryItem> moving;
  for (auto& [tag, item] : inFlight_) {
    if (item.fromBuffer || item.copied) continue;
    item.copied = true;
    moving.push_back(item);
  }
  if (taken_.empty()) {
    // With no buffer file taken, everything waiting is in memory alone.
    for (auto& item : lanes_.TakeAll()) {
      // Only waiting items give back their bytes; those in flight still take up memory.
      queuedBytes_ -= item.bytes;
      moving.push_back(std::move(item));
    }
  }
  // `inFlight_` is not walked in arrival order, and the waiting items were appended after it;
  // `seq` restores one order over both.
  std::sort(moving.begin(), moving.end(), [](const DeliveryItem& a, const DeliveryItem& b) { return a.seq < b.seq; });
  // They were accepted before anything the buffer holds (which came after
  // the queue filled up): they go ahead of it.
  std::vector<std::string> jsons;
  jsons.reserve(moving.size());
  for (const auto& item : moving) jsons.push_back(BufferJson(item));
  if (!moving.empty()) {
    const int64_t first = moving.front().acceptedUnixNanos;
    diskOldest_ = diskOldest_ == 0 ? first : std::min(diskOldest_, first);
  }
  buffer_->BufferAhead(std::move(jsons));
  spilling_ = true;
  if (alertLog_) {
    for (const auto& item : moving) alertLog_->Update(item.notification.get(), AlertLog::Outcome::kBuffered);
  }
}

// An estimate: a fixed part plus the string lengths. A metadata pair "host" and "a1" adds 4 + 2 +
// 64 = 70. The result is stored in the item, so the amount added to `queuedBytes_` is the amount
// taken off later.
int64_t DeliveryQueue::Bytes(const Notification& n) {
  // The record and its strings; close enough to bound memory.
  int64_t bytes = static_cast<int64_t>(sizeof(Notification) + sizeof(DeliveryItem)) + 64;
  for (const std::string* s : {&n.Channel, &n.Text, &n.Severity, &n.PluginID, &n.Hostname, &n.AlertKey, &n.ThreadKey}) {
    bytes += static_cast<int64_t>(s->size());
  }
  for (const auto& c : n.Channels) bytes += static_cast<int64_t>(c.size() + sizeof(std::string));
  for (const auto& [k, v] : n.Metadata) bytes += static_cast<int64_t>(k.size() + v.size()) + 64;
  return bytes;
}

void DeliveryQueue::noteDropped(const std::string& lane) {
  metrics_.droppedQueueFull->Increment();
  int64_t count = 0;
  {
    std::lock_guard queue(queueMu_);
    ++droppedSinceLog_;
    const auto now = Clock::now();
    // At most one log line a second, while the metric counts each drop. If 500 drops follow a
    // logged one within the second, the next drop after it logs a count of 501.
    if (now - lastDropLog_ < std::chrono::seconds(1)) return;
    lastDropLog_ = now;
    count = droppedSinceLog_;
    droppedSinceLog_ = 0;
  }
  logger_->Error("Delivery queue full, notifications dropped", {{"output_id", id_},
                                                                {"count", count},
                                                                {"channel", lane},
                                                                {"queue_size", static_cast<int64_t>(queueSize_)}});
}

std::string DeliveryQueue::BufferJson(const DeliveryItem& item) {
  if (item.notification->Timestamp != 0) return item.notification->ToJson();
  // The stored form needs a time for itemFromBuffer to recover the age from. The shared
  // notification is const, so the time goes into a copy.
  Notification copy = *item.notification;
  copy.Timestamp = item.acceptedUnixNanos;
  return copy.ToJson();
}

std::optional<DeliveryItem> DeliveryQueue::itemFromBuffer(const std::string& json) {
  Result<Notification> n = Notification::FromJson(json);
  if (!n.ok()) {
    logger_->Error("Failed to deserialize buffered notification, dropping it", {{"error", n.error().message()}});
    return std::nullopt;
  }
  DeliveryItem item;
  item.channel = target_.Lane(*n);
  item.fromBuffer = true;
  const int64_t nowNanos = Timestamp::Now().unix_nanos;
  // A missing or future time becomes now, so the age is never negative. The age then carries the
  // wall-clock time over to the steady clock: stored 90 s ago gives `accepted` 90 s before the
  // present.
  item.acceptedUnixNanos = n->Timestamp > 0 && n->Timestamp <= nowNanos ? n->Timestamp : nowNanos;
  item.accepted = Clock::now() - std::chrono::nanoseconds(nowNanos - item.acceptedUnixNanos);
  // Last, because it moves out of `n`, which the lines above still read.
  item.notification = std::make_shared<const Notification>(std::move(n).value());
  return item;
}

void DeliveryQueue::wake() {
  std::lock_guard lock(wakeMu_);
  if (pipeline_ != nullptr) pipeline_->Wakeup();
}

void DeliveryQueue::Drain(const CallContext& ctx) {
  std::unique_lock queue(queueMu_);
  auto done = [&] {
    // Checked with `queueMu_` held. An unreachable target ends the wait early, since its backlog
    // may not shrink before the context ends.
    return (lanes_.Waiting() == 0 && inFlight_.empty() && !spilling_) ||
           !reachable_.load(std::memory_order_relaxed) || ctx.Done();
  };
  while (!done()) {
    // Woken by the worker; the short wait also notices the context ending.
    drained_.wait_for(queue, std::chrono::milliseconds(100));
  }
}

void DeliveryQueue::Close() {
  {
    std::lock_guard queue(queueMu_);
    // A second call returns at once, so the remaining items are saved a single time.
    if (closed_) return;
    closed_ = true;
  }
  stopRequested_ = true;
  wake();
  // The worker must be gone before the lanes are emptied; otherwise it could still take or put
  // back items.
  if (worker_.joinable()) worker_.join();
  std::vector<DeliveryItem> left;
  {
    std::lock_guard queue(queueMu_);
    // What was read back from the buffer or copied there is in its file.
    for (auto& item : lanes_.TakeAll()) {
      if (!item.fromBuffer && !item.copied) left.push_back(std::move(item));
    }
  }
  if (buffer_) settleFiles(/*now=*/true);
  if (!left.empty()) {
    if (buffer_) {
      std::vector<std::string> jsons;
      jsons.reserve(left.size());
      for (const auto& item : left) jsons.push_back(BufferJson(item));
      if (Error err = buffer_->Restore(jsons)) {
        // Out of order, but kept: the buffer's final write takes them.
        logger_->Error("Failed to keep undelivered notifications ahead of the buffer", {{"error", err.message()}});
        for (auto& j : jsons) (void)buffer_->Buffer(std::move(j));
      } else {
        logger_->Info("Undelivered notifications kept in the disk buffer",
                      {{"output_id", id_}, {"count", static_cast<int64_t>(left.size())}});
      }
    } else {
      logger_->Error("Notifications not delivered before shutdown, dropped",
                     {{"output_id", id_}, {"count", static_cast<int64_t>(left.size())}});
    }
  }
  // Last, because the fallback above still hands items to the buffer.
  if (buffer_) {
    if (Error err = buffer_->Close()) logger_->Error("Failed to write disk buffer on close", {{"error", err.message()}});
  }
}

DeliveryQueue::State DeliveryQueue::Now() const {
  std::lock_guard queue(queueMu_);
  return stateLocked(Clock::now());
}

DeliveryQueue::State DeliveryQueue::stateLocked(Clock::time_point now) const {
  State s;
  s.queued = static_cast<int64_t>(lanes_.Waiting() + inFlight_.size());
  std::optional<Clock::time_point> oldest = lanes_.OldestWaiting();
  for (const auto& [tag, item] : inFlight_) {
    if (!oldest || item.accepted < *oldest) oldest = item.accepted;
  }
  if (buffer_ && spilling_) {
    s.onDisk = buffer_->Total();
    if (diskOldest_ != 0) {
      // The disk age comes from the wall clock, which may have been set back, hence the floor of
      // 0. An age of 30 s becomes a point 30 s before `now`, comparable with the times of the
      // items in memory.
      const int64_t age = std::max<int64_t>(0, Timestamp::Now().unix_nanos - diskOldest_);
      const auto disk = now - std::chrono::nanoseconds(age);
      if (!oldest || disk < *oldest) oldest = disk;
    }
  }
  if (oldest) s.oldest = std::chrono::duration_cast<std::chrono::seconds>(now - *oldest);
  return s;
}

}  // namespace vantrel
