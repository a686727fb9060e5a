// The chat output: the one Output of the service, registered as "rocketchat".
// For each notification it picks the target channel (channel mappings in
// three passes, then the notification's own channel, then the default) and
// lays it out as one markdown line with a severity emoji and a colour.
//
// Send only accepts: it puts the notification into the delivery queue and
// returns at once, so no producer ever waits for the chat server, the rate
// limiter or a back-off. The delivery worker, a thread of this output, posts
// from the queue through a PostPipeline: up to `max_in_flight` posts at once,
// one at a time per channel so that each channel reads in order, each after a
// limiter token. The queue holds at most `queue_size` notifications in
// memory; beyond that, while the chat server is unreachable, and while the
// disk buffer still holds older ones, notifications go to the disk buffer,
// and the worker takes them back from there (files first) once the memory
// queue is empty. Without a buffer, what does not fit is dropped and counted.
//
// A post that meets no answer or a failure keeps its notification at the
// head of its channel and puts the output into back-off: no posts for 1 s,
// doubling up to the flush interval, until one succeeds. A message that the
// chat server refuses for good (PostFailure::kRefused) is never retried: with
// a buffer it goes to the rejected-alerts file.
//
// Alerts and their recoveries (Notification::AlertKey, ::Resolves), with an
// OpenAlerts store: the worker records the chat message id of each alert's
// post (durably, before the channel's next post starts); a recovery goes to
// the channel its alert went to, queued behind it, and is posted into the
// alert's thread ("tmid"); with `ResolvedReaction` the alert's post also gets
// that reaction. A notification with a ThreadKey goes into that alert's
// thread the same way, answering nothing. A webhook gives no ids: there a
// recovery is a plain post.
//
// Threads: Send and State from any thread; Drain and Close from the thread
// that shuts down. Owns its Client, DiskBuffer and worker. Lock order: `mu`
// (Send reads, Close writes) before the buffer's replayMu, then `queueMu`,
// then the buffer's bufferMu and the limiter's lock; `wakeMu` and the
// OpenAlerts lock are leaves. The worker waits for the open-alert file (Sync)
// with no lock held. No
// lock is held during a post, and the worker holds `queueMu` only for queue
// steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "buffer/disk_buffer.h"
#include "chat/client.h"
#include "chat/post_pipeline.h"
#include "config/config.h"
#include "core/call_context.h"
#include "core/rw_mutex.h"
#include "logging/logger.h"
#include "metrics/shared_metrics.h"
#include "output/alert_log.h"
#include "output/delivery_lanes.h"
#include "output/open_alerts.h"
#include "output/output.h"
#include "output/rocketchat/routing.h"

namespace vantrel {

struct RocketChatOutputConfig {
  std::string URL;
  std::string WebhookURL;
  std::string AuthToken;
  std::string UserID;
  std::chrono::nanoseconds Timeout{0};
  double RateLimitPerSec = 0;
  std::string DefaultChannel;  // empty: "#vantrel-alerts"
  std::string Alias;           // empty: "vantrel"
  std::vector<ChannelMappingConfig> ChannelMappings;
  bool BufferEnabled = false;
  std::string BufferDirectory;     // empty: "/var/lib/vantrel/rocketchat_buffer"
  int64_t BufferMaxSize = 0;       // 0: 104857600 bytes
  int64_t BufferMaxCount = 0;      // 0: 100000 messages
  int64_t BufferFlushSeconds = 0;  // 0: 5 seconds
  bool BufferCompression = false;
  std::chrono::nanoseconds FlushInterval{0};  // longest back-off period; 0 or less: 30 seconds
  int64_t MaxInFlight = 0;                    // posts at once; 0 or less: 4
  int64_t QueueSize = 0;                      // notifications in memory; 0 or less: 10000
  int64_t DeliveryLagWarningSeconds = 0;      // 0 or less: 60
  std::string ResolvedReaction;               // e.g. ":white_check_mark:"; empty: none
};

// The settings built from the configuration's chat section: strings as they
// are, seconds turned into durations, the rate as a floating-point number,
// the mappings copied in file order.
RocketChatOutputConfig RocketChatOutputConfigFrom(const RocketChatConfig& rc);

class RocketChatOutput : public Output {
 public:
  using Clock = std::chrono::steady_clock;

  ~RocketChatOutput() override;
  RocketChatOutput(const RocketChatOutput&) = delete;
  RocketChatOutput& operator=(const RocketChatOutput&) = delete;

  std::string ID() const override { return id; }
  // Accepts the notification for delivery and returns at once: into the
  // memory queue, or the disk buffer, or (without a buffer and with a full
  // queue) dropped, counted and logged. Fails only for a null notification
  // or after Close.
  Error Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) override;
  // Waits until everything accepted is delivered (the disk buffer's backlog
  // included), the output backs off from an unreachable server, or `ctx` ends.
  void Drain(const CallContext& ctx) override;
  // Stops the worker (posts under way are abandoned and kept), writes what
  // the memory queue still holds to the disk buffer ahead of everything in
  // it, closes the buffer and the client. Returns the client's result.
  Error Close() override;
  // Where the output reports what became of each notification it accepted
  // (posted, buffered to disk, rejected by the server, dropped with the queue
  // full); null: nowhere. Set before the first Send.
  void SetAlertLog(std::shared_ptr<AlertLog> log) { alertLog = std::move(log); }

  // Target channel: the first mapping that decides in the severity, pattern
  // and plugin passes; else the notification's channel; else the default.
  std::string resolveChannel(const Notification& n) const;
  // "<emoji> **[SEVERITY]** `host` text [vantrel_plugin]", parts that apply.
  std::string formatMessage(const Notification& n) const;
  static std::string getSeverityColor(const std::string& severity);
  static std::string getSeverityEmoji(const std::string& severity);

  // True unless a post found the chat server unreachable or failing and no
  // post has succeeded since (the back-off). Thread-safe.
  bool Reachable() const { return reachable.load(std::memory_order_relaxed); }

  // The delivery queue now, for the health report and the gauges.
  struct DeliveryState {
    int64_t queued = 0;    // in memory, posts under way included
    int64_t onDisk = 0;    // in the disk buffer (memory part and files)
    std::optional<std::chrono::seconds> oldest;  // age of the oldest undelivered, if any
  };
  DeliveryState State() const;
  // Past this delivery lag the health report calls the output degraded.
  std::chrono::seconds lagWarning() const { return lagWarning_; }

  // The disk buffer, or null when buffering is off (for tests and health).
  const DiskBuffer* diskBufferForInspection() const { return diskBuffer.get(); }
  std::chrono::nanoseconds flushIntervalForInspection() const { return flushInterval; }
  size_t maxInFlightForInspection() const { return maxInFlight; }
  size_t queueSizeForInspection() const { return queueSize; }

 private:
  friend Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                                       std::shared_ptr<Logger> logger,
                                                                       std::shared_ptr<OpenAlerts> openAlerts);
  RocketChatOutput() = default;

  Message buildMessage(const Notification& n, bool with_colour) const;
  // The lane of `n`: a recovery goes where its alert went, anything else
  // where the routing sends it. Notes an alert's channel in the store.
  std::string laneFor(const Notification& n) const;
  // The open alert in whose thread `n` is posted: its ThreadKey, else the
  // alert a recovery answers; "" for a post of its own.
  static const std::string& threadKeyOf(const Notification& n);
  // After a delivered post: records an alert's message id (durably) or ends
  // an answered alert and queues its reaction. Worker only.
  void noteDelivered(const DeliveryItem& item, const PostResult& r);
  void startReactions(PostPipeline& pipeline);
  // The JSON kept in the disk buffer: the notification with its accepted time.
  static std::string bufferJson(const DeliveryItem& item);
  // A notification read back from the disk buffer, as a queue item.
  std::optional<DeliveryItem> itemFromBuffer(const std::string& json) const;
  void spillLocked(const DeliveryItem& item);  // requires queueMu
  void noteDropped(const std::string& channel);
  void wake();

  // The worker (delivery.cc).
  void run();
  // Starts posts while slots, tokens and the back-off allow; returns how long
  // the worker may sleep before it has to look again.
  std::chrono::milliseconds startPosts(PostPipeline& pipeline);
  void finish(PostPipeline::Completion completion);
  // Takes notifications back from the disk buffer when the memory queue is
  // empty; ends spilling once the buffer is drained.
  void refill();
  void enterBackoff(const PostResult& r, const std::string& channel);
  void endBackoff();
  void reject(const std::string& json, const PostResult& result, const std::string& channel);
  void publishGauges();
  DeliveryState stateLocked(Clock::time_point now) const;  // requires queueMu

  std::string id = "rocketchat";
  std::unique_ptr<Client> client;
  std::string alias;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<AlertLog> alertLog;  // may be null; set before the first Send
  ChannelRouter router;
  std::unique_ptr<DiskBuffer> diskBuffer;
  std::shared_ptr<OpenAlerts> openAlerts;  // null: every post stands alone
  std::string resolvedReaction;
  std::chrono::nanoseconds flushInterval{0};
  size_t maxInFlight = 4;
  size_t queueSize = 10000;
  std::chrono::seconds lagWarning_{60};
  DeliveryMetrics metrics{};

  // Read by Send, written by Close, so that Close goes after the sends
  // under way and later sends find the output closed.
  mutable WriterPreferringSharedMutex mu;
  bool closed = false;  // guarded by mu

  // Guards the queue: lanes, inFlight, spilling, diskOldest and the drop
  // tally. After the buffer's replayMu, before its bufferMu.
  mutable std::mutex queueMu;
  std::condition_variable drained;  // the memory queue emptied, or back-off began
  DeliveryLanes lanes;
  std::unordered_map<uint64_t, DeliveryItem> inFlight;  // by pipeline tag
  // New notifications go to the disk buffer while it may hold older ones.
  bool spilling = false;
  // Accepted time (Unix ns) of about the oldest notification in the disk
  // buffer; 0 while it is drained.
  int64_t diskOldest = 0;
  int64_t droppedSinceLog = 0;
  Clock::time_point lastDropLog{};

  // The worker's own state; only the worker touches these.
  uint64_t nextTag = 1;
  std::vector<std::string> pendingReactions;  // message ids to react to
  std::unordered_map<uint64_t, std::string> reactions;  // by pipeline tag: the message id
  bool backingOff = false;
  bool probing = false;  // the one post allowed after a back-off period is under way
  Clock::duration backoffPeriod{0};
  Clock::time_point backoffUntil{};
  bool rateLimited = false;  // the warning was logged; cleared when the queue empties
  Clock::time_point nextUntokened{};  // for a limiter that never fills
  std::atomic<bool> reachable{true};

  std::atomic<bool> stopRequested{false};
  // The worker waits in Poll while idle; Send wakes it (through wakeMu,
  // which guards `pipeline` against the worker's exit).
  std::atomic<bool> idle{false};
  std::mutex wakeMu;
  PostPipeline* pipeline = nullptr;  // guarded by wakeMu
  std::thread worker;
};

// The parts of the output that a configuration can break, built as
// NewRocketChatOutput builds them (the client with its URL checked, the
// routing), without the disk buffer and without contacting the chat server:
// for --check-config. Errors as NewRocketChatOutput's.
Error CheckRocketChatOutputConfig(const RocketChatOutputConfig& settings, std::shared_ptr<Logger> logger);

// Builds the output: "config cannot be nil", "failed to create RocketChat
// client: %w", "invalid RocketChat address: %w" (a URL curl cannot use),
// "failed to compile channel mapping pattern %q: %w", "failed to create disk
// buffer: %w". Starts the delivery worker. `openAlerts` (may be null) is
// where alerts and their chat message ids are kept.
Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                              std::shared_ptr<Logger> logger,
                                                              std::shared_ptr<OpenAlerts> openAlerts = nullptr);

}  // namespace vantrel
