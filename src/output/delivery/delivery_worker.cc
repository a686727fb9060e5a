// A delivery queue's worker: takes notifications from the queue, posts them
// through the pipeline, and deals with each outcome. Runs on the queue's
// worker thread only (see delivery_queue.h for the design).
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>

#include "output/delivery/delivery_queue.h"

namespace vantrel {

namespace {

// The first back-off period; it doubles on every failed try, up to the flush interval.
constexpr std::chrono::seconds kInitialBackoff{1};
// The longest the worker sleeps without looking at the queue and the gauges.
constexpr std::chrono::milliseconds kIdleWait{1000};
// How often the worker brings the queue gauges up to date.
constexpr std::chrono::milliseconds kPublishInterval{250};
// A limiter that never fills lets one post through this often.
constexpr std::chrono::milliseconds kEmptyLimiterPause{200};

std::chrono::milliseconds Ceil(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(d, std::chrono::steady_clock::duration::zero()));
}

}  // namespace

void DeliveryQueue::run() {
  PostPipeline pipe(target_);
  Clock::time_point lastPublished{};
  {
    std::lock_guard lock(wakeMu_);
    pipeline_ = &pipe;
  }
  while (!stopRequested_.load()) {
    if (buffer_) refill();
    target_.StartOwnPosts(pipe, nextTag_);
    const std::chrono::milliseconds wait = startPosts(pipe);
    for (auto& c : pipe.Poll(wait)) finish(std::move(c));
    if (const auto now = Clock::now(); now - lastPublished >= kPublishInterval) {
      lastPublished = now;
      publishGauges();
    }
  }
  // Posts under way are abandoned; their notifications stay at the head of
  // their channels for Close to keep.
  std::vector<uint64_t> abandoned = pipe.AbortAll();
  {
    std::lock_guard queue(queueMu_);
    for (uint64_t tag : abandoned) {
      auto it = inFlight_.find(tag);
      if (it == inFlight_.end()) continue;
      lanes_.Retry(std::move(it->second));
      inFlight_.erase(it);
    }
  }
  std::lock_guard lock(wakeMu_);
  pipeline_ = nullptr;
}

std::chrono::milliseconds DeliveryQueue::startPosts(PostPipeline& pipe) {
  for (;;) {
    const auto now = Clock::now();
    if (backingOff_) {
      if (probing_) return kIdleWait;
      if (now < backoffUntil_) return std::min(kIdleWait, Ceil(backoffUntil_ - now));
    }
    {
      std::lock_guard queue(queueMu_);
      // A new notification only matters when the worker waits for work: not
      // while it waits for a slot, a token or the back-off. Set under the
      // lock, so that a Send after this look sees it and wakes the poll.
      idle_.store(false);
      if (inFlight_.size() >= maxInFlight_) return kIdleWait;
      if (!lanes_.HasReady()) {
        idle_.store(true);
        if (lanes_.Waiting() == 0 && inFlight_.empty()) rateLimited_ = false;
        return kIdleWait;
      }
    }
    if (!target_.TryTakeToken()) {
      const auto tokenWait = target_.TokenWait();
      const bool never = tokenWait == Clock::duration::max();
      if (!never || now < nextUntokened_) {
        if (!rateLimited_) {
          rateLimited_ = true;
          logger_->Warn("Rate limit exceeded, message may be delayed", {{"output_id", id_}});
        }
        return never ? Ceil(nextUntokened_ - now) : std::max(std::chrono::milliseconds(1), Ceil(tokenWait));
      }
      nextUntokened_ = now + kEmptyLimiterPause;
    }
    DeliveryItem item;
    uint64_t tag = nextTag_++;
    {
      std::lock_guard queue(queueMu_);
      std::optional<DeliveryItem> next = lanes_.TakeReady();
      if (!next) continue;
      target_.Claim(*next);
      item = *next;
      inFlight_.emplace(tag, std::move(*next));
    }
    if (backingOff_) probing_ = true;
    pipe.Start(tag, target_.Prepare(item));
  }
}

void DeliveryQueue::finish(PostPipeline::Completion c) {
  if (target_.FinishOwnPost(c)) return;
  if (c.result.ok() || c.result.failure == PostFailure::kRefused) {
    std::optional<DeliveryItem> posted;
    {
      std::lock_guard queue(queueMu_);
      if (auto it = inFlight_.find(c.tag); it != inFlight_.end()) posted = it->second;
    }
    if (posted) target_.Delivered(*posted, c.result);
  }
  DeliveryItem item;
  {
    std::lock_guard queue(queueMu_);
    auto it = inFlight_.find(c.tag);
    if (it == inFlight_.end()) return;
    item = std::move(it->second);
    inFlight_.erase(it);
    if (c.result.ok() || c.result.failure == PostFailure::kRefused) {
      lanes_.Done(item.channel);
    } else {
      lanes_.Retry(item);
    }
  }
  const PostResult& r = c.result;
  if (alertLog_ && (r.ok() || r.failure == PostFailure::kRefused)) {
    alertLog_->Update(item.notification.get(), r.ok() ? AlertLog::Outcome::kPosted : AlertLog::Outcome::kRejected);
  }
  (r.ok() ? metrics_.postsSucceeded : r.failure == PostFailure::kRefused ? metrics_.postsRejected : metrics_.postsFailed)
      ->Increment();
  if (r.ok()) {
    metrics_.deliverySeconds->Observe(std::chrono::duration<double>(Clock::now() - item.accepted).count());
    if (logger_->Enabled(LogLevel::kDebug)) {
      logger_->Debug(texts_.sent, {{"channel", item.channel}, {"severity", item.notification->Severity}});
    }
    if (backingOff_) endBackoff();
  } else if (r.failure == PostFailure::kRefused) {
    reject(BufferJson(item), r, item.channel);
    if (backingOff_) endBackoff();  // the server answered
  } else {
    enterBackoff(r, item.channel);
  }
  drained_.notify_all();
}

void DeliveryQueue::enterBackoff(const PostResult& r, const std::string& channel) {
  const bool first = !backingOff_;
  if (first) {
    backingOff_ = true;
    backoffPeriod_ = std::min<Clock::duration>(kInitialBackoff, flushInterval_);
    reachable_.store(false, std::memory_order_relaxed);
    if (buffer_) {
      // What arrives meanwhile waits on disk, behind what is in memory.
      std::lock_guard queue(queueMu_);
      spilling_ = true;
    }
  } else if (probing_) {
    backoffPeriod_ = std::min<Clock::duration>(2 * backoffPeriod_, flushInterval_);
  }
  probing_ = false;
  backoffUntil_ = Clock::now() + backoffPeriod_;
  if (!first) return;
  if (r.failure == PostFailure::kUnreachable) {
    logger_->Warn(buffer_ ? texts_.unreachableBuffering : texts_.unreachableHolding,
                  {{"output_id", id_}, {"error", r.error.message()}});
  } else {
    logger_->Warn(buffer_ ? texts_.failedBuffered : texts_.failedHeld,
                  {{"output_id", id_}, {"error", r.error.message()}, {"channel", channel}});
  }
}

void DeliveryQueue::endBackoff() {
  backingOff_ = false;
  probing_ = false;
  reachable_.store(true, std::memory_order_relaxed);
  logger_->Info(texts_.reachableAgain, {{"output_id", id_}});
}

void DeliveryQueue::reject(const std::string& json, const PostResult& result, const std::string& channel) {
  logger_->Error(texts_.rejected, {{"output_id", id_},
                                   {"status", static_cast<int64_t>(result.status)},
                                   {"reply", result.reply},
                                   {"channel", channel},
                                   {"error", result.error.message()}});
  if (!buffer_) {
    logger_->Error("Rejected notification not kept (no disk buffer)", {{"notification", json}});
    return;
  }
  if (Error err = buffer_->Reject(json)) {
    // The alert survives only in this record.
    logger_->Error("Failed to keep rejected notification", {{"error", err.message()}, {"notification", json}});
  }
}

void DeliveryQueue::refill() {
  size_t room = 0;
  {
    std::lock_guard queue(queueMu_);
    if (!spilling_ || lanes_.Waiting() > 0 || !inFlight_.empty()) return;
    room = queueSize_;
  }
  size_t taken = 0;
  int64_t lastAccepted = 0;
  auto take = [&](const std::string& json) {
    std::optional<DeliveryItem> item = itemFromBuffer(json);
    if (!item) return;  // unreadable: dropped (logged)
    lastAccepted = item->acceptedUnixNanos;
    std::lock_guard queue(queueMu_);
    lanes_.Push(std::move(*item));
    ++taken;
  };
  const Error full = Error::New("delivery queue full");
  DiskBuffer::ReplayResult replay = buffer_->ReplayFiles([&](const std::string& json) -> Error {
    if (stopRequested_.load() || taken >= room) return full;  // the rest stays in its file
    take(json);
    return Error();
  });
  if (replay.delivered > 0) {
    logger_->Info("Replayed buffered notifications from disk", {{"count", replay.delivered}});
  }
  if (replay.error && replay.error.message() != full.message()) {
    logger_->Warn("Disk buffer replay interrupted, will retry", {{"error", replay.error.message()}});
  }
  if (!replay.error && taken < room) {
    std::vector<std::string> batch = buffer_->GetNextBatch(static_cast<int64_t>(room - taken));
    if (!batch.empty()) {
      logger_->Info("Flushing notification buffer", {{"count", static_cast<int64_t>(batch.size())}});
    }
    for (const auto& json : batch) take(json);
  }
  std::lock_guard queue(queueMu_);
  if (taken > 0) {
    // What stays on disk is newer than the last one taken.
    diskOldest_ = lastAccepted;
    return;
  }
  if (replay.error) return;
  // Accept buffers under queueMu_ too, so nothing can arrive between this
  // check and the switch back to the memory queue.
  if (buffer_->Drained() && !backingOff_) {
    spilling_ = false;
    diskOldest_ = 0;
    drained_.notify_all();
  }
}

void DeliveryQueue::publishGauges() {
  const State s = Now();
  metrics_.queueLength->Set(static_cast<double>(s.queued));
  metrics_.oldestSeconds->Set(s.oldest ? static_cast<double>(s.oldest->count()) : 0.0);
}

}  // namespace vantrel
