// The chat output: the one Output of the service, registered as "rocketchat".
// For each notification it picks the target channel (channel mappings in
// three passes, then the notification's own channel, then the default),
// lays it out as one markdown line with a severity emoji, and posts it through
// its chat Client with a colour attachment. With buffering enabled a failed
// post is kept in its DiskBuffer and its replay task posts it again later
// (files first, then up to 100 messages from memory per cycle).
//
// Owns its Client, its DiskBuffer and its replay task. Send runs in many
// threads at once and holds `mu` for reading during the whole send, the post
// included; Close takes it for writing, so it waits for the sends under way.
// The replay task takes no lock of the output. Close stops the replay task
// and waits for a cycle under way to hand back what it holds before the
// buffer's final write, so nothing taken out of the buffer is lost.
#pragma once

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

  // One replay cycle: the buffer's files, then one batch from memory. Run by
  // the replay task; never run two at once.
  void flushBuffer();

  // The disk buffer, or null when buffering is off (for tests and health).
  const DiskBuffer* diskBufferForInspection() const { return diskBuffer.get(); }
  std::chrono::nanoseconds flushIntervalForInspection() const { return flushInterval; }

 private:
  friend Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                                       std::shared_ptr<Logger> logger);
  RocketChatOutput() = default;

  void addToBuffer(const Notification& n);
  Error sendBuffered(const CallContext& ctx, const std::string& message);
  Message buildMessage(const Notification& n, bool with_colour) const;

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
