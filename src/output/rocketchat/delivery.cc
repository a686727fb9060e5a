// The chat output's delivery worker: takes notifications from the queue,
// posts them through the pipeline, and deals with each outcome. Runs on the
// output's worker thread only (see rocketchat_output.h for the design).
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>

#include "output/rocketchat/rocketchat_output.h"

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

void RocketChatOutput::run() {
  PostPipeline pipe(*client);
  Clock::time_point lastPublished{};
  {
    std::lock_guard lock(wakeMu);
    pipeline = &pipe;
  }
  while (!stopRequested.load()) {
    if (diskBuffer) refill();
    startReactions(pipe);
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
    std::lock_guard queue(queueMu);
    for (uint64_t tag : abandoned) {
      auto it = inFlight.find(tag);
      if (it == inFlight.end()) continue;
      lanes.Retry(std::move(it->second));
      inFlight.erase(it);
    }
  }
  std::lock_guard lock(wakeMu);
  pipeline = nullptr;
}

std::chrono::milliseconds RocketChatOutput::startPosts(PostPipeline& pipe) {
  for (;;) {
    const auto now = Clock::now();
    if (backingOff) {
      if (probing) return kIdleWait;
      if (now < backoffUntil) return std::min(kIdleWait, Ceil(backoffUntil - now));
    }
    {
      std::lock_guard queue(queueMu);
      // A new notification only matters when the worker waits for work: not
      // while it waits for a slot, a token or the back-off. Set under the
      // lock, so that a Send after this look sees it and wakes the poll.
      idle.store(false);
      if (inFlight.size() >= maxInFlight) return kIdleWait;
      if (!lanes.HasReady()) {
        idle.store(true);
        if (lanes.Waiting() == 0 && inFlight.empty()) rateLimited = false;
        return kIdleWait;
      }
    }
    if (!client->TryTakeToken()) {
      const auto tokenWait = client->TokenWait();
      const bool never = tokenWait == Clock::duration::max();
      if (!never || now < nextUntokened) {
        if (!rateLimited) {
          rateLimited = true;
          logger->Warn("Rate limit exceeded, message may be delayed", {{"output_id", id}});
        }
        return never ? Ceil(nextUntokened - now) : std::max(std::chrono::milliseconds(1), Ceil(tokenWait));
      }
      nextUntokened = now + kEmptyLimiterPause;
    }
    DeliveryItem item;
    uint64_t tag = nextTag++;
    {
      std::lock_guard queue(queueMu);
      std::optional<DeliveryItem> next = lanes.TakeReady();
      if (!next) continue;
      const Notification& n = *next->notification;
      if (const std::string& thread = threadKeyOf(n); openAlerts && !thread.empty()) {
        next->threadID = openAlerts->PostID(thread, next->channel);
      }
      item = *next;
      inFlight.emplace(tag, std::move(*next));
    }
    if (backingOff) probing = true;
    // A notification read back from the disk buffer goes out without its colour.
    Message message = buildMessage(*item.notification, /*with_colour=*/!item.fromBuffer);
    message.Channel = item.channel;
    message.ThreadID = item.threadID;
    pipe.Start(tag, client->Prepare(message));
  }
}

void RocketChatOutput::startReactions(PostPipeline& pipe) {
  for (std::string& id : pendingReactions) {
    const uint64_t tag = nextTag++;
    pipe.Start(tag, client->PrepareReaction(id, resolvedReaction));
    reactions.emplace(tag, std::move(id));
  }
  pendingReactions.clear();
}

void RocketChatOutput::noteDelivered(const DeliveryItem& item, const PostResult& r) {
  const Notification& n = *item.notification;
  if (!openAlerts || n.AlertKey.empty()) return;
  if (n.Resolves) {
    openAlerts->Answered(n.AlertKey);
    // The reaction marks the alert's own post, not a thread it was posted into.
    const bool ownThread = n.ThreadKey.empty() && !item.threadID.empty();
    if (r.ok() && !resolvedReaction.empty() && ownThread) pendingReactions.push_back(item.threadID);
    return;
  }
  if (!r.ok() || r.messageID.empty()) return;
  // Posted inside another alert's thread: its recovery goes into that thread too.
  openAlerts->RecordPost(n.AlertKey, item.channel, item.threadID.empty() ? r.messageID : item.threadID);
  // The recovery may be next in this channel: the id must survive a crash first.
  openAlerts->Sync();
}

void RocketChatOutput::finish(PostPipeline::Completion c) {
  if (auto reaction = reactions.find(c.tag); reaction != reactions.end()) {
    if (!c.result.ok()) {
      logger->Warn("Failed to add reaction to alert", {{"message_id", reaction->second}, {"error", c.result.error.message()}});
    }
    reactions.erase(reaction);
    return;
  }
  if (c.result.ok() || c.result.failure == PostFailure::kRefused) {
    std::optional<DeliveryItem> posted;
    {
      std::lock_guard queue(queueMu);
      if (auto it = inFlight.find(c.tag); it != inFlight.end()) posted = it->second;
    }
    if (posted) noteDelivered(*posted, c.result);
  }
  DeliveryItem item;
  {
    std::lock_guard queue(queueMu);
    auto it = inFlight.find(c.tag);
    if (it == inFlight.end()) return;
    item = std::move(it->second);
    inFlight.erase(it);
    if (c.result.ok() || c.result.failure == PostFailure::kRefused) {
      lanes.Done(item.channel);
    } else {
      lanes.Retry(item);
    }
  }
  const PostResult& r = c.result;
  if (alertLog && (r.ok() || r.failure == PostFailure::kRefused)) {
    alertLog->Update(item.notification.get(), r.ok() ? AlertLog::Outcome::kPosted : AlertLog::Outcome::kRejected);
  }
  if (r.ok()) {
    metrics.deliverySeconds->Observe(std::chrono::duration<double>(Clock::now() - item.accepted).count());
    if (logger->Enabled(LogLevel::kDebug)) {
      logger->Debug("Notification sent to RocketChat",
                    {{"channel", item.channel}, {"severity", item.notification->Severity}});
    }
    if (backingOff) endBackoff();
  } else if (r.failure == PostFailure::kRefused) {
    reject(bufferJson(item), r, item.channel);
    if (backingOff) endBackoff();  // the server answered
  } else {
    enterBackoff(r, item.channel);
  }
  drained.notify_all();
}

void RocketChatOutput::enterBackoff(const PostResult& r, const std::string& channel) {
  const bool first = !backingOff;
  if (first) {
    backingOff = true;
    backoffPeriod = std::min<Clock::duration>(kInitialBackoff, flushInterval);
    reachable.store(false, std::memory_order_relaxed);
    if (diskBuffer) {
      // What arrives meanwhile waits on disk, behind what is in memory.
      std::lock_guard queue(queueMu);
      spilling = true;
    }
  } else if (probing) {
    backoffPeriod = std::min<Clock::duration>(2 * backoffPeriod, flushInterval);
  }
  probing = false;
  backoffUntil = Clock::now() + backoffPeriod;
  if (!first) return;
  if (r.failure == PostFailure::kUnreachable) {
    logger->Warn(diskBuffer ? "Chat server unreachable, buffering notifications"
                            : "Chat server unreachable, holding notifications in memory",
                 {{"error", r.error.message()}});
  } else {
    logger->Warn(diskBuffer ? "Failed to send to RocketChat, buffered to disk for retry"
                            : "Failed to send to RocketChat, kept in memory for retry",
                 {{"error", r.error.message()}, {"channel", channel}});
  }
}

void RocketChatOutput::endBackoff() {
  backingOff = false;
  probing = false;
  reachable.store(true, std::memory_order_relaxed);
  logger->Info("Chat server reachable again");
}

void RocketChatOutput::reject(const std::string& json, const PostResult& result, const std::string& channel) {
  logger->Error("Chat server rejected notification", {{"status", static_cast<int64_t>(result.status)},
                                                      {"reply", result.reply},
                                                      {"channel", channel},
                                                      {"error", result.error.message()}});
  if (!diskBuffer) {
    logger->Error("Rejected notification not kept (no disk buffer)", {{"notification", json}});
    return;
  }
  if (Error err = diskBuffer->Reject(json)) {
    // The alert survives only in this record.
    logger->Error("Failed to keep rejected notification", {{"error", err.message()}, {"notification", json}});
  }
}

void RocketChatOutput::refill() {
  size_t room = 0;
  {
    std::lock_guard queue(queueMu);
    if (!spilling || lanes.Waiting() > 0 || !inFlight.empty()) return;
    room = queueSize;
  }
  size_t taken = 0;
  int64_t lastAccepted = 0;
  auto take = [&](const std::string& json) {
    std::optional<DeliveryItem> item = itemFromBuffer(json);
    if (!item) return;  // unreadable: dropped (logged)
    lastAccepted = item->acceptedUnixNanos;
    std::lock_guard queue(queueMu);
    lanes.Push(std::move(*item));
    ++taken;
  };
  const Error full = Error::New("delivery queue full");
  DiskBuffer::ReplayResult replay = diskBuffer->ReplayFiles([&](const std::string& json) -> Error {
    if (stopRequested.load() || taken >= room) return full;  // the rest stays in its file
    take(json);
    return Error();
  });
  if (replay.delivered > 0) {
    logger->Info("Replayed buffered notifications from disk", {{"count", replay.delivered}});
  }
  if (replay.error && replay.error.message() != full.message()) {
    logger->Warn("Disk buffer replay interrupted, will retry", {{"error", replay.error.message()}});
  }
  if (!replay.error && taken < room) {
    std::vector<std::string> batch = diskBuffer->GetNextBatch(static_cast<int64_t>(room - taken));
    if (!batch.empty()) {
      logger->Info("Flushing notification buffer", {{"count", static_cast<int64_t>(batch.size())}});
    }
    for (const auto& json : batch) take(json);
  }
  std::lock_guard queue(queueMu);
  if (taken > 0) {
    // What stays on disk is newer than the last one taken.
    diskOldest = lastAccepted;
    return;
  }
  if (replay.error) return;
  // Sends buffer under queueMu too, so nothing can arrive between this
  // check and the switch back to the memory queue.
  if (diskBuffer->Drained() && !backingOff) {
    spilling = false;
    diskOldest = 0;
    drained.notify_all();
  }
}

void RocketChatOutput::publishGauges() {
  const DeliveryState s = State();
  metrics.queueLength->Set(static_cast<double>(s.queued));
  metrics.oldestSeconds->Set(s.oldest ? static_cast<double>(s.oldest->count()) : 0.0);
}

}  // namespace vantrel
