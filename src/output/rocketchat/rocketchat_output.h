// The chat output: the one Output of the service, registered as "rocketchat".
// For each notification it picks the target channel (channel mappings in
// three passes, then the notification's own channel, then the default),
// lays it out as one markdown line with a severity emoji, and posts it through
// its chat Client with a colour attachment. With buffering enabled a failed
// post is kept in its DiskBuffer and its replay task posts it again later
// (files first, then up to 100 messages from memory per cycle).
//
// Send never holds the caller longer than one post, and with buffering on it
// never waits for the rate limiter. The output is in one of three modes:
//   direct    Send posts when the limiter has a token now.
//   queued    an alert found no token: it and every alert after it go to the
//             buffer at once, and the replay task, woken at once, delivers
//             them in order at the limiter's pace; an empty buffer ends it.
//   back-off  a post met no answer (transport error, timeout): Send buffers
//             without a network attempt (fails at once without a buffer).
//             The replay task tries again after 1 s, doubling up to the
//             flush interval; its first successful post ends the back-off
//             and the output drains the buffer as in queued mode. Without a
//             buffer the first Send after the period is the one that tries.
// A message that the chat server refuses for good (PostFailure::kRefused) is
// never retried: with a buffer it goes to the buffer's rejected-alerts file.
//
// Owns its Client, its DiskBuffer and its replay task. Send runs in many
// threads at once and holds `mu` for reading during the whole send, the post
// included; Close takes it for writing, so it waits for the sends under way.
// The replay task takes no lock of the output but `stateMu`. Close stops the
// replay task and waits for a cycle under way to hand back what it holds
// before the buffer's final write, so nothing taken out of the buffer is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "buffer/disk_buffer.h"
#include "chat/client.h"
#include "config/config.h"
#include "core/call_context.h"
#include "core/periodic_task.h"
#include "core/rw_mutex.h"
#include "logging/logger.h"
#include "output/output.h"

namespace re2 {
class RE2;
}

namespace vantrel {

// One routing rule as configured.
struct ChannelMappingConfig {
  std::string Plugin;
  std::string Pattern;
  std::string Severity;
  std::string Channel;
};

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
  std::chrono::nanoseconds FlushInterval{0};  // replay period; 0 or less: 30 seconds
};

// The settings built from the configuration's chat section: strings as they
// are, seconds turned into durations, the rate as a floating-point number,
// the mappings copied in file order.
RocketChatOutputConfig RocketChatOutputConfigFrom(const RocketChatConfig& rc);

struct compiledChannelMapping {
  std::string plugin;                  // empty: does not match by plugin
  std::shared_ptr<const re2::RE2> pattern;  // null: does not match by pattern
  std::string severity;                // lower case; empty: does not match by severity
  std::string channel;                 // never empty
};

class RocketChatOutput : public Output {
 public:
  ~RocketChatOutput() override;
  RocketChatOutput(const RocketChatOutput&) = delete;
  RocketChatOutput& operator=(const RocketChatOutput&) = delete;

  std::string ID() const override { return id; }
  // Posts the notification. A failed post is buffered (and success returned)
  // when buffering is enabled, else returned as "failed to send to RocketChat: %w".
  Error Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) override;
  // Stops the replay task (waiting for a cycle under way), closes the disk
  // buffer (its queue goes to a file) and the client. Returns the client's result.
  Error Close() override;

  // Target channel: the first mapping that decides in the severity, pattern
  // and plugin passes; else the notification's channel; else the default.
  std::string resolveChannel(const Notification& n) const;
  // "<emoji> **[SEVERITY]** `host` text [vantrel_plugin]", parts that apply.
  std::string formatMessage(const Notification& n) const;
  static std::string getSeverityColor(const std::string& severity);
  static std::string getSeverityEmoji(const std::string& severity);

  // True unless a post found the chat server unreachable and no post has
  // succeeded since (the back-off above). Thread-safe; for the health report.
  bool Reachable() const { return reachable.load(std::memory_order_relaxed); }

  // What one replay cycle achieved.
  enum class ReplayOutcome {
    kDrained,   // nothing was left to deliver
    kProgress,  // delivered (or put aside) messages; more may wait
    kWaiting,   // nothing delivered, but the buffer is not empty yet
    kFailed,    // a post failed; the rest stays buffered
  };
  // One replay cycle: the buffer's files, then one batch from memory. Run by
  // the replay task; never run two at once.
  ReplayOutcome flushBuffer();

  // The disk buffer, or null when buffering is off (for tests and health).
  const DiskBuffer* diskBufferForInspection() const { return diskBuffer.get(); }
  std::chrono::nanoseconds flushIntervalForInspection() const { return flushInterval; }

 private:
  friend Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                                       std::shared_ptr<Logger> logger);
  RocketChatOutput() = default;

  enum class Mode { kDirect, kQueued, kBackoff };

  Error sendDirect(const CallContext& ctx, const Notification& n, const Message& message);
  Error sendUnbuffered(const CallContext& ctx, const Message& message);
  void addToBuffer(const Notification& n);
  // Keeps a message that the chat server refused for good in the rejected-alerts file.
  void reject(const std::string& json, const PostResult& result, const std::string& channel);
  Error sendBuffered(const CallContext& ctx, const std::string& message);
  Message buildMessage(const Notification& n, bool with_colour) const;
  // The replay task's tick: cycles while the mode asks for more than one.
  void replay();
  // Mode changes; each takes stateMu. A post met no answer: enter the
  // back-off (true when this call entered it), or, for the replay's probe,
  // double its period.
  bool noteUnreachable(const Error& err, bool probe);
  // A replayed post succeeded: a back-off ends and the buffer drains.
  void noteReplayDelivered();
  void endBackoffLocked(Mode next);  // requires stateMu

  using Clock = std::chrono::steady_clock;

  std::string id = "rocketchat";
  std::unique_ptr<Client> client;
  std::string defaultChannel;
  std::string alias;
  std::shared_ptr<Logger> logger;
  // Read by Send for its whole run, written by Close (which goes before sends
  // that arrive after it, so it is never starved). Comes after the
  // manager's lock and before the client's limiter mutex and the buffer's
  // locks in the global order.
  mutable WriterPreferringSharedMutex mu;
  std::vector<compiledChannelMapping> channelMappings;
  std::unique_ptr<DiskBuffer> diskBuffer;
  std::chrono::nanoseconds flushInterval{0};

  // Guards mode and the back-off fields. Taken inside `mu` (Send) or the
  // buffer's replayMu (the replay's callbacks), and before the buffer's
  // bufferMu and the limiter's lock; never held during a post or a wait.
  // Send holds it while it decides and buffers, so the replay's "buffer is
  // empty, back to direct" step cannot miss a message buffered meanwhile.
  mutable std::mutex stateMu;
  Mode mode = Mode::kDirect;
  Clock::duration backoffPeriod{0};
  Clock::time_point backoffUntil;
  bool probing = false;  // without a buffer: a Send is trying the server
  // !(mode == kBackoff), readable without stateMu.
  std::atomic<bool> reachable{true};

  // The replay task: runs flushBuffer every flushInterval; stopped by Close.
  PeriodicTask flushTask;
  // Context of the replay posts: cancelled by Close so that a post under way
  // ends at once and its message is handed back to the buffer.
  CallContext replayCtx = CallContext::WithCancel(CallContext::Background());
};

// Builds the output: "config cannot be nil", "failed to create RocketChat
// client: %w", "failed to compile channel mapping pattern %q: %w", "failed to
// create disk buffer: %w". Starts the replay task when buffering is enabled.
Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                              std::shared_ptr<Logger> logger);

}  // namespace vantrel
