// The chat output: the one Output of the service, registered as "rocketchat".
// For each notification it picks the target channel (channel mappings in
// three passes, then the notification's own channel, then the default) and
// lays it out as one markdown line with a severity emoji and a colour.
//
// Send only accepts: it puts the notification into its delivery queue
// (output/delivery/delivery_queue.h: channels as lanes, `max_in_flight` posts
// at once, one at a time per channel, back-off, the disk buffer, refusals
// kept in the rejected-alerts file) and returns at once, so no producer ever
// waits for the chat server. Each post also takes a token of the client's
// rate limiter.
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
// that shuts down; the DeliveryTarget hooks on the queue's worker. Owns its
// Client and DeliveryQueue. Lock order: `mu` (Send reads, Close writes)
// before the queue's locks; the OpenAlerts lock is a leaf. The worker waits
// for the open-alert file (Sync) with no lock held.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer/disk_buffer.h"
#include "config/config.h"
#include "core/call_context.h"
#include "core/rw_mutex.h"
#include "logging/logger.h"
#include "metrics/shared_metrics.h"
#include "output/alert_log.h"
#include "output/delivery/delivery_queue.h"
#include "output/open_alerts.h"
#include "output/output.h"
#include "output/rocketchat/client.h"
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
  std::string BufferDirectory;     // required when BufferEnabled
  int64_t BufferMaxSize = 0;       // 0: 104857600 bytes
  int64_t BufferMaxCount = 0;      // 0: 100000 messages
  int64_t BufferFlushSeconds = 0;  // 0: 5 seconds
  bool BufferCompression = false;
  std::chrono::nanoseconds FlushInterval{0};  // longest back-off period; 0 or less: 30 seconds
  int64_t MaxInFlight = 0;                    // posts at once; 0 or less: 4
  int64_t QueueSize = 0;                      // notifications in memory; 0 or less: 10000
  int64_t QueueMaxBytes = 0;                  // their bytes in memory; 0 or less: 16 MiB
  int64_t DeliveryLagWarningSeconds = 0;      // 0 or less: 60
  std::string ResolvedReaction;               // e.g. ":white_check_mark:"; empty: none
};

// The settings built from the configuration's chat section: strings as they
// are, seconds turned into durations, the rate as a floating-point number,
// the mappings copied in file order, the buffer directory in the state
// directory unless one is configured.
RocketChatOutputConfig RocketChatOutputConfigFrom(const Config& config);

class RocketChatOutput : public Output, private DeliveryTarget {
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
  // it and closes the buffer. Always succeeds; idempotent.
  Error Close() override;
  // Where the output reports what became of each notification it accepted
  // (posted, buffered to disk, rejected by the server, dropped with the queue
  // full); null: nowhere. Set before the first Send.
  void SetAlertLog(std::shared_ptr<AlertLog> log) { queue->SetAlertLog(std::move(log)); }

  // Target channel: the first mapping that decides in the severity, pattern
  // and plugin passes; else the notification's channel; else the default.
  std::string resolveChannel(const Notification& n) const;
  // "<emoji> **[SEVERITY]** `host` text [vantrel_plugin]", parts that apply.
  std::string formatMessage(const Notification& n) const;
  static std::string getSeverityColor(const std::string& severity);
  static std::string getSeverityEmoji(const std::string& severity);

  // True unless a post found the chat server unreachable or failing and no
  // post has succeeded since (the back-off). Thread-safe.
  bool Reachable() const { return queue->Reachable(); }

  // The delivery queue now, for the health report and the gauges.
  using DeliveryState = DeliveryQueue::State;
  DeliveryState State() const { return queue->Now(); }
  // Past this delivery lag the health report calls the output degraded.
  std::chrono::seconds lagWarning() const { return queue->lagWarning(); }

  // The disk buffer, or null when buffering is off (for tests and health).
  const DiskBuffer* diskBufferForInspection() const { return queue->diskBuffer(); }
  std::chrono::nanoseconds flushIntervalForInspection() const { return queue->flushInterval(); }
  size_t maxInFlightForInspection() const { return queue->maxInFlight(); }
  size_t queueSizeForInspection() const { return queue->queueSize(); }

 private:
  friend Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                                       std::shared_ptr<Logger> logger,
                                                                       std::shared_ptr<OpenAlerts> openAlerts);
  RocketChatOutput() = default;

  Message buildMessage(const Notification& n, bool with_colour) const;
  // The open alert in whose thread `n` is posted: its ThreadKey, else the
  // alert a recovery answers; "" for a post of its own.
  static const std::string& threadKeyOf(const Notification& n);

  // The queue's side (DeliveryTarget), on its worker. The lane of `n`: a
  // recovery goes where its alert went, anything else where the routing
  // sends it; notes an alert's channel in the store.
  std::string Lane(const Notification& n) override;
  bool TryTakeToken() override { return client->TryTakeToken(); }
  Clock::duration TokenWait() override { return client->TokenWait(); }
  // A post into a thread learns its alert's message id as it leaves its lane.
  void Claim(DeliveryItem& item) override;
  // A notification read back from the disk buffer goes out without its colour.
  PreparedPost Prepare(const DeliveryItem& item) override;
  // Records an alert's message id (durably) or ends an answered alert and
  // queues its reaction.
  void Delivered(const DeliveryItem& item, const PostResult& r) override;
  void StartOwnPosts(PostPipeline& pipeline, uint64_t& nextTag) override;  // the reactions
  bool FinishOwnPost(const PostPipeline::Completion& completion) override;
  PostResult Finish(const PreparedPost& post, const Exchange& exchange, const Error& transport) const override {
    return client->Finish(post, exchange, transport);
  }
  std::chrono::nanoseconds Timeout() const override { return client->Timeout(); }
  std::string redact(std::string text) const override { return client->redact(std::move(text)); }

  std::string id = "rocketchat";
  std::unique_ptr<Client> client;
  std::string alias;
  std::shared_ptr<Logger> logger;
  ChannelRouter router;
  std::shared_ptr<OpenAlerts> openAlerts;  // null: every post stands alone
  std::string resolvedReaction;

  // Read by Send, written by Close, so that Close goes after the sends
  // under way and later sends find the output closed.
  mutable WriterPreferringSharedMutex mu;
  bool closed = false;  // guarded by mu

  // The worker's own: reactions to start and under way.
  std::vector<std::string> pendingReactions;  // message ids to react to
  std::unordered_map<uint64_t, std::string> reactions;  // by pipeline tag: the message id

  // Last: made after, and ended before, everything its worker calls back into.
  std::unique_ptr<DeliveryQueue> queue;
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
