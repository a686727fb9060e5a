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
// While the backlog is on disk and nothing is to be posted, the worker looks
// for the next buffer file this often.
constexpr std::chrono::milliseconds kBacklogWait{20};
// With a buffer, while anything waits or is being posted, the worker looks at
// its age this often.
constexpr std::chrono::milliseconds kBusyWait{100};
// Taken buffer files are rewritten to what is still undelivered this often.
constexpr std::chrono::milliseconds kSettleInterval{250};
// At most this much of the disk backlog is read back into memory at a time.
constexpr int64_t kRefillBytes = int64_t{4} << 20;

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
    std::chrono::milliseconds longest = kIdleWait;
    if (buffer_) {
      persistAged();
      refill();
      settleFiles(/*now=*/false);
      std::lock_guard queue(queueMu_);
      if (lanes_.Waiting() > 0 || !inFlight_.empty()) {
        longest = kBusyWait;  // the age of what waits is watched
      } else if (spilling_) {
        longest = kBacklogWait;
      }
    }
    target_.StartOwnPosts(pipe, nextTag_);
    const std::chrono::milliseconds wait = std::min(startPosts(pipe), longest);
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
    std::string lane;
    {
      std::lock_guard queue(queueMu_);
      lane = lanes_.NextReadyLane();
    }
    if (!target_.TryTakeToken()) {
      const auto tokenWait = target_.TokenWait();
      const bool never = tokenWait == Clock::duration::max();
      if (!never || now < nextUntokened_) {
        if (!rateLimited_) {
          rateLimited_ = true;
          logger_->Warn("Rate limit exceeded, message may be delayed", {{"output_id", id_}, {"channel", lane}});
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
  const PostResult& r = c.result;
  const bool answered = r.ok() || r.failure == PostFailure::kRefused;
  if (answered) {
    std::optional<DeliveryItem> posted;
    {
      std::lock_guard queue(queueMu_);
      if (auto it = inFlight_.find(c.tag); it != inFlight_.end()) posted = it->second;
    }
    if (posted) target_.Delivered(*posted, r);
  }
  DeliveryItem item;
  {
    std::lock_guard queue(queueMu_);
    auto it = inFlight_.find(c.tag);
    if (it == inFlight_.end()) return;
    item = std::move(it->second);
    inFlight_.erase(it);
    if (answered || item.copied) {
      // A copy in the buffer takes over a failed post.
      lanes_.Done(item.channel);
      queuedBytes_ -= item.bytes;
    } else {
      lanes_.Retry(item);
    }
  }
  if (answered) markDone(item);
  if (alertLog_ && answered) {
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

void DeliveryQueue::markDone(const DeliveryItem& item) {
  if (item.copied) deliveredCopies_.insert(BufferJson(item));
  if (item.file == 0) return;
  auto it = taken_.find(item.file);
  if (it == taken_.end() || it->second.done[item.fileIndex]) return;
  TakenFile& f = it->second;
  f.done[item.fileIndex] = true;
  f.dirty = true;
  --f.open;
  removeIfDelivered(it);
}

void DeliveryQueue::removeIfDelivered(std::map<uint64_t, TakenFile>::iterator it) {
  if (it->second.open > 0) return;
  (void)buffer_->Settle(it->second.path, {});  // logs a failure
  takenBytes_ -= it->second.bytes;
  taken_.erase(it);
}

void DeliveryQueue::settleFiles(bool now) {
  const auto t = Clock::now();
  if (!now && t - lastSettle_ < kSettleInterval) return;
  lastSettle_ = t;
  for (auto& [id, f] : taken_) {
    if (!f.dirty) continue;
    f.dirty = false;
    std::vector<std::string> rest;
    rest.reserve(f.open);
    for (size_t i = 0; i < f.messages.size(); ++i) {
      if (!f.done[i]) rest.push_back(f.messages[i]);
    }
    (void)buffer_->Settle(f.path, rest);  // logs a failure
  }
}

void DeliveryQueue::persistAged() {
  std::lock_guard queue(queueMu_);
  std::optional<Clock::time_point> oldest;
  // With buffer files taken, everything waiting came from them.
  if (taken_.empty()) oldest = lanes_.OldestWaiting();
  for (const auto& [tag, item] : inFlight_) {
    if (item.fromBuffer || item.copied) continue;
    if (!oldest || item.accepted < *oldest) oldest = item.accepted;
  }
  if (oldest && Clock::now() - *oldest >= persistAfter_) spillAllLocked();
}

void DeliveryQueue::enterBackoff(const PostResult& r, const std::string& channel) {
  const bool first = !backingOff_;
  if (first) {
    backingOff_ = true;
    backoffPeriod_ = std::min<Clock::duration>(kInitialBackoff, flushInterval_);
    if (buffer_) {
      // What waits goes to disk before the log says so; what arrives
      // meanwhile follows it there.
      std::lock_guard queue(queueMu_);
      spillAllLocked();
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
  // Seen from outside once the record is written.
  reachable_.store(false, std::memory_order_relaxed);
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
  for (;;) {
    size_t room = 0;
    {
      std::lock_guard queue(queueMu_);
      if (!spilling_) return;
      const size_t held = lanes_.Waiting() + inFlight_.size();
      // Notifications in memory alone are older than every file: they go
      // first, and the files wait. So do posts under way that were copied to
      // the buffer: once they are answered, their copies are known.
      if (taken_.empty() && (lanes_.Waiting() > 0 || std::any_of(inFlight_.begin(), inFlight_.end(), [](const auto& f) {
                               return !f.second.fromBuffer;
                             }))) {
        return;
      }
      if (held < queueSize_ && queuedBytes_ < maxBytes_) room = queueSize_ - held;
    }
    if (room == 0) return;
    // The files taken earlier first, in order; then the next one.
    auto unfed = std::find_if(taken_.begin(), taken_.end(), [](const auto& t) { return t.second.next < t.second.messages.size(); });
    if (unfed != taken_.end()) {
      feed(unfed->first, room);
      continue;
    }
    if (takenBytes_ >= std::min(maxBytes_, kRefillBytes)) return;
    std::optional<DiskBuffer::TakenFile> file = buffer_->TakeNextFile();
    if (file) {
      takeFile(std::move(*file));
      continue;
    }
    std::lock_guard queue(queueMu_);
    if (!taken_.empty() || lanes_.Waiting() > 0 || !inFlight_.empty()) return;
    // Accept buffers under queueMu_ too, so nothing can arrive between this
    // check and the switch back to the memory queue.
    if (buffer_->Drained()) {
      if (backingOff_) return;
      spilling_ = false;
      diskOldest_ = 0;
      drained_.notify_all();
    } else {
      buffer_->Flush();  // the newest notifications are still in the buffer's memory
    }
    return;
  }
}

void DeliveryQueue::takeFile(DiskBuffer::TakenFile file) {
  const uint64_t id = nextFile_++;
  TakenFile f;
  f.path = std::move(file.path);
  f.messages = std::move(file.messages);
  f.done.assign(f.messages.size(), false);
  f.open = f.messages.size();
  for (const auto& m : f.messages) f.bytes += static_cast<int64_t>(m.size());
  logger_->Info("Replayed buffered notifications from disk",
                {{"output_id", id_}, {"count", static_cast<int64_t>(f.messages.size())}, {"file", f.path}});
  takenBytes_ += f.bytes;
  removeIfDelivered(taken_.emplace(id, std::move(f)).first);  // an empty file goes at once
}

void DeliveryQueue::feed(uint64_t id, size_t room) {
  TakenFile& f = taken_.at(id);
  int64_t lastAccepted = 0;
  std::vector<DeliveryItem> items;
  while (f.next < f.messages.size() && items.size() < room) {
    const size_t i = f.next++;
    const std::string& json = f.messages[i];
    std::optional<DeliveryItem> item;
    if (auto copy = deliveredCopies_.find(json); copy != deliveredCopies_.end()) {
      deliveredCopies_.erase(copy);  // posted while it was being copied here
    } else {
      item = itemFromBuffer(json);  // nullopt when unreadable: dropped (logged)
    }
    if (!item) {
      f.done[i] = true;
      f.dirty = true;
      --f.open;
      continue;
    }
    item->file = id;
    item->fileIndex = static_cast<uint32_t>(i);
    item->bytes = Bytes(*item->notification);
    lastAccepted = item->acceptedUnixNanos;
    items.push_back(std::move(*item));
  }
  removeIfDelivered(taken_.find(id));
  std::lock_guard queue(queueMu_);
  for (auto& item : items) {
    queuedBytes_ += item.bytes;
    lanes_.Push(std::move(item));
  }
  // What stays on disk is newer than the last one taken.
  if (lastAccepted != 0) diskOldest_ = lastAccepted;
}

void DeliveryQueue::publishGauges() {
  const State s = Now();
  metrics_.queueLength->Set(static_cast<double>(s.queued));
  metrics_.oldestSeconds->Set(s.oldest ? static_cast<double>(s.oldest->count()) : 0.0);
}

}  // namespace vantrel
