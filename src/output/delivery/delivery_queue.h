// DeliveryQueue: how an output gets notifications to one HTTP peer without
// any producer waiting for it. Accept puts a notification into the queue and
// returns at once; a worker thread of the queue posts from there through a
// PostPipeline: up to `maxInFlight` posts at once, one at a time per lane so
// that each lane (a chat channel, say) reads in order. The queue holds at most
// `queueSize` notifications and `maxBytes` bytes in memory; beyond that, and
// while the disk buffer holds older ones, notifications go to the disk
// buffer. Without a buffer, what does not fit is dropped and counted.
//
// The crash contract, with a buffer: a notification not delivered within
// half the buffer's flush period goes to the buffer (a post under way is
// copied there; if it then succeeds, the copy is skipped when it comes back),
// and a post that fails sends everything waiting in memory there at once, so
// that a kill loses at most what was accepted within the last flush period.
// The worker reads the buffer back one file at a time, as posting proceeds
// (at most kRefillBytes of it in memory), and settles each file as its
// notifications are delivered: the file shrinks to what is undelivered and
// goes once that is nothing. A crash in mid-replay therefore repeats only
// the posts under way and those of the last kSettleInterval.
//
// A post that meets no answer or a failure keeps its notification (at the
// head of its lane, or with a buffer in the buffer) and puts the queue into
// back-off: no posts for 1 s,
// doubling up to `flushInterval`, until one succeeds. A message that the peer
// refuses for good (PostFailure::kRefused) is never retried: with a buffer it
// goes to the rejected-alerts file.
//
// What a post looks like and what a delivered one means is the output's: it
// hands the queue a DeliveryTarget. The chat output is one (channels as
// lanes, threads and reactions), each Alertmanager peer another.
//
// Threads: Accept and State from any thread; Drain and Close from the thread
// that shuts down; the target's hooks on the worker (Claim under `queueMu`,
// the others with no lock of the queue held). Owns its DiskBuffer and worker.
// Lock order: the output's own lock, then `queueMu`, then the buffer's
// bufferMu and the target's limiter; the buffer's file reads and writes
// (TakeNextFile, Settle, Restore) run with no lock of the queue held;
// `wakeMu` is a leaf. No lock is held during a post.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer/disk_buffer.h"
#include "core/call_context.h"
#include "http/post_pipeline.h"
#include "logging/logger.h"
#include "metrics/shared_metrics.h"
#include "output/alert_log.h"
#include "output/delivery/delivery_lanes.h"

namespace vantrel {

// The output's side of a queue: it prepares and judges each post.
class DeliveryTarget : public PostEndpoint {
 public:
  using Clock = std::chrono::steady_clock;
  // The lane of a notification that is accepted or read back from the disk buffer.
  virtual std::string Lane(const Notification& n) = 0;
  // A post may start now (a rate limit's token); TokenWait says how long
  // until one may, duration::max() for a limiter that never fills.
  virtual bool TryTakeToken() { return true; }
  virtual Clock::duration TokenWait() { return Clock::duration::zero(); }
  // Under `queueMu`, as `item` leaves its lane: may fill item.threadID.
  virtual void Claim(DeliveryItem& /*item*/) {}
  // The request for `item`.
  virtual PreparedPost Prepare(const DeliveryItem& item) = 0;
  // After a post that the peer answered for good (delivered or refused).
  virtual void Delivered(const DeliveryItem& /*item*/, const PostResult& /*result*/) {}
  // Posts of the target's own, outside the queue (the chat's reactions):
  // started each round with tags from `nextTag`; Finished says whether a
  // completion was one of them.
  virtual void StartOwnPosts(PostPipeline& /*pipeline*/, uint64_t& /*nextTag*/) {}
  virtual bool FinishOwnPost(const PostPipeline::Completion& /*completion*/) { return false; }
};

// The log texts that name the peer, so each output speaks of its own (each
// output sets them); the defaults name no peer.
struct DeliveryTexts {
  std::string unreachableBuffering = "Peer unreachable, buffering notifications";
  std::string unreachableHolding = "Peer unreachable, holding notifications in memory";
  std::string failedBuffered = "Failed to send to peer, buffered to disk for retry";
  std::string failedHeld = "Failed to send to peer, kept in memory for retry";
  std::string reachableAgain = "Peer reachable again";
  std::string rejected = "Peer rejected notification";
  std::string sent = "Notification sent to peer";  // at debug level
  std::string workerFailed = "Delivery worker failed";
  std::string lowerPriorityFailed = "Cannot lower the delivery worker's priority";
};

// The memory a queue's notifications may take unless its settings say otherwise.
inline constexpr int64_t kDefaultQueueMaxBytes = int64_t{16} << 20;

struct DeliveryQueueConfig {
  std::string outputID;  // metrics label and log field "output_id"
  std::unique_ptr<DiskBuffer> buffer;  // null: no buffering
  std::chrono::nanoseconds flushInterval{std::chrono::seconds(30)};  // longest back-off period
  size_t maxInFlight = 4;
  size_t queueSize = 10000;
  int64_t maxBytes = kDefaultQueueMaxBytes;  // bytes of notifications in memory; 0 or less: the default
  std::chrono::seconds lagWarning{60};
  DeliveryTexts texts;
};

class DeliveryQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the worker; `target` must outlive the queue (Close or destruction).
  DeliveryQueue(DeliveryQueueConfig config, DeliveryTarget& target, std::shared_ptr<Logger> logger);
  // Stops the worker if Close was not called.
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Where the queue reports what became of each notification (posted,
  // buffered, rejected, dropped); null: nowhere. Set before the first Accept.
  void SetAlertLog(std::shared_ptr<AlertLog> log) { alertLog_ = std::move(log); }

  // Takes the notification for delivery on `lane`: into the memory queue, or
  // the disk buffer, or (without a buffer and with a full queue) dropped,
  // counted and logged. Never waits for the peer.
  void Accept(std::shared_ptr<const Notification> notification, std::string lane);
  // Waits until everything accepted is delivered (the disk buffer's backlog
  // included), the queue backs off from an unreachable peer, or `ctx` ends.
  void Drain(const CallContext& ctx);
  // Stops the worker (posts under way are abandoned and kept), writes what
  // the memory queue still holds to the disk buffer ahead of everything in
  // it, and closes the buffer. Idempotent.
  void Close();

  // True unless a post found the peer unreachable or failing and no post has
  // succeeded since (the back-off). Thread-safe.
  bool Reachable() const { return reachable_.load(std::memory_order_relaxed); }

  struct State {
    int64_t queued = 0;  // in memory, posts under way included
    int64_t onDisk = 0;  // in the disk buffer (memory part and files)
    std::optional<std::chrono::seconds> oldest;  // age of the oldest undelivered, if any
  };
  State Now() const;
  std::chrono::seconds lagWarning() const { return lagWarning_; }

  const DiskBuffer* diskBuffer() const { return buffer_.get(); }
  int64_t maxBytes() const { return maxBytes_; }
  std::chrono::nanoseconds flushInterval() const { return flushInterval_; }
  size_t maxInFlight() const { return maxInFlight_; }
  size_t queueSize() const { return queueSize_; }

  // The JSON kept in the disk buffer: the notification with its accepted time.
  static std::string BufferJson(const DeliveryItem& item);

 private:
  // A buffer file whose notifications are in memory: the file stays on disk
  // until every one of them is delivered (see the crash contract above).
  struct TakenFile {
    std::string path;
    std::vector<std::string> messages;  // as the file held them
    std::vector<bool> done;             // delivered, refused, or unreadable
    size_t next = 0;                    // messages before it are in the lanes or done
    size_t open = 0;                    // not yet done
    int64_t bytes = 0;
    bool dirty = false;  // done changed since the file was last settled
  };

  std::optional<DeliveryItem> itemFromBuffer(const std::string& json);
  void spillLocked(const DeliveryItem& item);  // requires queueMu_
  // Sends what waits in memory to the disk buffer and copies the posts under
  // way there; new notifications follow until the backlog is posted.
  void spillAllLocked();  // requires queueMu_
  void noteDropped(const std::string& lane);
  void wake();
  static int64_t Bytes(const Notification& n);

  // The worker (delivery_worker.cc).
  void run();
  std::chrono::milliseconds startPosts(PostPipeline& pipeline);
  void finish(PostPipeline::Completion completion);
  void persistAged();
  void refill();
  void takeFile(DiskBuffer::TakenFile file);
  // Puts up to `room` more notifications of taken file `id` into the lanes.
  void feed(uint64_t id, size_t room);
  void markDone(const DeliveryItem& item);
  // Removes the taken file once none of its notifications is open.
  void removeIfDelivered(std::map<uint64_t, TakenFile>::iterator it);
  void settleFiles(bool now);
  void enterBackoff(const PostResult& r, const std::string& lane);
  void endBackoff();
  void reject(const std::string& json, const PostResult& result, const std::string& lane);
  void publishGauges();
  State stateLocked(Clock::time_point now) const;  // requires queueMu_

  const std::string id_;
  DeliveryTarget& target_;
  const std::shared_ptr<Logger> logger_;
  const DeliveryTexts texts_;
  std::shared_ptr<AlertLog> alertLog_;
  std::unique_ptr<DiskBuffer> buffer_;
  const std::chrono::nanoseconds flushInterval_;
  const size_t maxInFlight_;
  const size_t queueSize_;
  const int64_t maxBytes_;
  const std::chrono::seconds lagWarning_;
  // How long a notification may wait in memory before it goes to the buffer.
  const Clock::duration persistAfter_;
  DeliveryMetrics metrics_;

  // Guards the queue: lanes, inFlight, spilling, diskOldest and the drop
  // tally. After the buffer's replayMu, before its bufferMu.
  mutable std::mutex queueMu_;
  std::condition_variable drained_;  // the memory queue emptied, or back-off began
  DeliveryLanes lanes_;
  std::unordered_map<uint64_t, DeliveryItem> inFlight_;  // by pipeline tag
  int64_t queuedBytes_ = 0;  // of the notifications in lanes_ and inFlight_
  bool closed_ = false;
  // New notifications go to the disk buffer while it may hold older ones.
  bool spilling_ = false;
  // Accepted time (Unix ns) of about the oldest notification in the disk
  // buffer; 0 while it is drained.
  int64_t diskOldest_ = 0;
  int64_t droppedSinceLog_ = 0;
  Clock::time_point lastDropLog_{};

  // The worker's own state; only the worker touches these (and Close, after
  // the worker ended).
  uint64_t nextTag_ = 1;
  std::map<uint64_t, TakenFile> taken_;  // by DeliveryItem::file, oldest first
  uint64_t nextFile_ = 1;
  int64_t takenBytes_ = 0;
  Clock::time_point lastSettle_{};
  // Posts that were copied to the buffer while under way and then delivered:
  // their copies are skipped when they come back.
  std::unordered_multiset<std::string> deliveredCopies_;
  bool backingOff_ = false;
  bool probing_ = false;  // the one post allowed after a back-off period is under way
  Clock::duration backoffPeriod_{0};
  Clock::time_point backoffUntil_{};
  bool rateLimited_ = false;  // the warning was logged; cleared when the queue empties
  Clock::time_point nextUntokened_{};  // for a limiter that never fills
  std::atomic<bool> reachable_{true};

  std::atomic<bool> stopRequested_{false};
  // The worker waits in Poll while idle; Accept wakes it (through wakeMu_,
  // which guards `pipeline_` against the worker's exit).
  std::atomic<bool> idle_{false};
  std::mutex wakeMu_;
  PostPipeline* pipeline_ = nullptr;  // guarded by wakeMu_
  std::thread worker_;
};

}  // namespace vantrel
