#include "output/rocketchat/rocketchat_output.h"

#include <re2/re2.h>

#include <cstdio>

#include "core/quote.h"
#include "core/regex.h"
#include "core/text.h"

namespace vantrel {

namespace {

constexpr char kDefaultChannel[] = "#vantrel-alerts";
constexpr char kDefaultAlias[] = "vantrel";
constexpr char kDefaultBufferDirectory[] = "/var/lib/vantrel/rocketchat_buffer";
constexpr int64_t kDefaultBufferMaxSize = 104857600;
constexpr int64_t kDefaultBufferMaxCount = 100000;
constexpr int64_t kDefaultBufferFlushSeconds = 5;
constexpr std::chrono::seconds kDefaultFlushInterval{30};
constexpr int64_t kReplayBatch = 100;
// The first back-off period; it doubles on every failed try, up to the flush interval.
constexpr std::chrono::seconds kInitialBackoff{1};
// While draining: how long to wait for a flush that is writing the queue out.
constexpr std::chrono::milliseconds kDrainPause{50};

}  // namespace

RocketChatOutputConfig RocketChatOutputConfigFrom(const RocketChatConfig& rc) {
  RocketChatOutputConfig c;
  c.URL = rc.URL;
  c.WebhookURL = rc.WebhookURL;
  c.AuthToken = rc.AuthToken;
  c.UserID = rc.UserID;
  c.Timeout = std::chrono::seconds(rc.Timeout);
  c.RateLimitPerSec = static_cast<double>(rc.RateLimitPerSec);
  c.DefaultChannel = rc.DefaultChannel;
  c.Alias = rc.Alias;
  for (const auto& m : rc.ChannelMappings) c.ChannelMappings.push_back({m.Plugin, m.Pattern, m.Severity, m.Channel});
  c.BufferEnabled = rc.BufferEnabled;
  c.BufferDirectory = rc.BufferDirectory;
  c.BufferMaxSize = rc.BufferMaxSize;
  c.BufferMaxCount = rc.BufferMaxCount;
  c.BufferFlushSeconds = rc.BufferFlushSeconds;
  c.BufferCompression = rc.BufferCompression;
  c.FlushInterval = std::chrono::seconds(rc.FlushInterval);
  return c;
}

Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                              std::shared_ptr<Logger> logger) {
  if (settings == nullptr) return Error::New("config cannot be nil");
  if (!logger) logger = Logger::Discard();

  ClientConfig cc;
  cc.URL = settings->URL;
  cc.WebhookURL = settings->WebhookURL;
  cc.AuthToken = settings->AuthToken;
  cc.UserID = settings->UserID;
  cc.Timeout = settings->Timeout;
  cc.RateLimitPerSec = settings->RateLimitPerSec;
  Result<std::unique_ptr<Client>> client = NewClient(&cc, logger);
  if (!client.ok()) return Error::Wrap("failed to create RocketChat client", client.error());

  std::vector<compiledChannelMapping> mappings;
  for (const auto& m : settings->ChannelMappings) {
    if (m.Channel.empty()) {
      logger->Warn("Skipping channel mapping with empty channel");
      continue;
    }
    compiledChannelMapping cm;
    cm.plugin = m.Plugin;
    cm.severity = AsciiLower(m.Severity);
    cm.channel = m.Channel;
    if (!m.Pattern.empty()) {
      auto re = std::make_shared<const re2::RE2>(RewriteNamedGroups(m.Pattern), RegexOptions());
      if (!re->ok()) {
        return Error::Wrap("failed to compile channel mapping pattern " + Quoted(m.Pattern),
                           Error::New("error parsing regexp: " + re->error()));
      }
      cm.pattern = std::move(re);
    }
    mappings.push_back(std::move(cm));
  }

  std::unique_ptr<DiskBuffer> buffer;
  if (settings->BufferEnabled) {
    DiskBufferConfig bc;
    bc.Enabled = true;
    bc.Directory = settings->BufferDirectory.empty() ? kDefaultBufferDirectory : settings->BufferDirectory;
    bc.MaxSize = settings->BufferMaxSize == 0 ? kDefaultBufferMaxSize : settings->BufferMaxSize;
    bc.MaxCount = settings->BufferMaxCount == 0 ? kDefaultBufferMaxCount : settings->BufferMaxCount;
    bc.FlushInterval = settings->BufferFlushSeconds == 0 ? kDefaultBufferFlushSeconds : settings->BufferFlushSeconds;
    bc.UseCompression = settings->BufferCompression;
    Result<std::unique_ptr<DiskBuffer>> b = NewDiskBuffer(bc, logger);
    if (!b.ok()) return Error::Wrap("failed to create disk buffer", b.error());
    buffer = std::move(b).value();
    logger->Info("Disk buffer initialized for RocketChat", {{"directory", bc.Directory},
                                                             {"max_size", bc.MaxSize},
                                                             {"max_count", bc.MaxCount},
                                                             {"compression", bc.UseCompression}});
  }

  std::shared_ptr<RocketChatOutput> out(new RocketChatOutput());
  out->client = std::move(client).value();
  out->defaultChannel = settings->DefaultChannel.empty() ? kDefaultChannel : settings->DefaultChannel;
  out->alias = settings->Alias.empty() ? kDefaultAlias : settings->Alias;
  out->logger = logger;
  out->channelMappings = std::move(mappings);
  out->diskBuffer = std::move(buffer);
  // A period of 0 or less would make the replay task spin: it gets the default.
  out->flushInterval = settings->FlushInterval > std::chrono::nanoseconds::zero()
                           ? settings->FlushInterval
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultFlushInterval);
  if (out->diskBuffer) {
    RocketChatOutput* raw = out.get();
    out->flushTask.Start(
        out->flushInterval, [raw] { raw->replay(); }, PeriodicTask::OnStop::kNoTick,
        [raw](std::string_view what) { raw->logger->Error("Disk buffer replay failed", {{"error", what}}); });
  }
  return out;
}

RocketChatOutput::~RocketChatOutput() {
  // Normally closed by the manager; make sure the task never outlives us.
  flushTask.RequestStop();
  replayCtx.Cancel();
  flushTask.Stop();
}

std::string RocketChatOutput::getSeverityColor(const std::string& severity) {
  const std::string s = AsciiLower(severity);
  if (s == "emergency" || s == "alert") return "#FF0000";
  if (s == "critical") return "#FF4500";
  if (s == "error") return "#FF6600";
  if (s == "warning") return "#FFD700";
  if (s == "notice") return "#1E90FF";
  if (s == "info") return "#32CD32";
  return "#808080";  // "debug" and anything else
}

std::string RocketChatOutput::getSeverityEmoji(const std::string& severity) {
  const std::string s = AsciiLower(severity);
  if (s == "emergency" || s == "alert") return ":rotating_light:";
  if (s == "critical") return ":fire:";
  if (s == "error") return ":x:";
  if (s == "warning") return ":warning:";
  if (s == "notice") return ":information_source:";
  if (s == "info") return ":white_check_mark:";
  if (s == "debug") return ":mag:";
  return ":speech_balloon:";
}

std::string RocketChatOutput::resolveChannel(const Notification& n) const {
  const std::string& base = (!n.Channels.empty() && !n.Channels.front().empty()) ? n.Channels.front() : n.Channel;
  if (!channelMappings.empty()) {
    const std::string severity = AsciiLower(n.Severity);
    for (const auto& m : channelMappings) {
      if (!m.severity.empty() && m.severity == severity) return m.channel;
    }
    for (const auto& m : channelMappings) {
      if (m.pattern && RE2::PartialMatch(n.Text, *m.pattern)) return m.channel;
    }
    for (const auto& m : channelMappings) {
      if (!m.plugin.empty() && m.plugin == n.PluginID) return m.channel;
    }
  }
  if (!base.empty()) return base;
  return defaultChannel;
}

std::string RocketChatOutput::formatMessage(const Notification& n) const {
  std::string out;
  out.reserve(n.Text.size() + n.Hostname.size() + n.PluginID.size() + 48);
  if (!n.Severity.empty()) {
    out += getSeverityEmoji(n.Severity);
    out += " **[";
    out += AsciiUpper(n.Severity);
    out += "]** ";
  }
  if (!n.Hostname.empty()) {
    out += '`';
    out += n.Hostname;
    out += "` ";
  }
  out += n.Text;
  if (!n.PluginID.empty()) {
    out += " [vantrel_";
    out += n.PluginID;
    out += ']';
  }
  return out;
}

Message RocketChatOutput::buildMessage(const Notification& n, bool with_colour) const {
  Message m;
  m.Channel = resolveChannel(n);
  m.Text = formatMessage(n);
  m.Alias = alias;
  if (with_colour && !n.Severity.empty()) {
    Attachment a;
    a.Color = getSeverityColor(n.Severity);
    m.Attachments.push_back(std::move(a));
  }
  return m;
}

Error RocketChatOutput::Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) {
  if (!notification) return Error::New("notification cannot be nil");
  std::shared_lock lock(mu);
  const Message message = buildMessage(*notification, /*with_colour=*/true);
  if (!diskBuffer) return sendUnbuffered(ctx, message);

  Mode seen;
  bool queueStarted = false;
  {
    std::lock_guard state(stateMu);
    if (mode == Mode::kDirect && !client->TryTakeToken()) {
      mode = Mode::kQueued;
      queueStarted = true;
    }
    seen = mode;
    if (seen != Mode::kDirect) addToBuffer(*notification);
  }
  if (seen == Mode::kDirect) return sendDirect(ctx, *notification, message);
  if (queueStarted) {
    logger->Warn("Rate limit exceeded, message may be delayed", {{"channel", message.Channel}});
    flushTask.Trigger();
  } else if (logger->Enabled(LogLevel::kDebug)) {
    logger->Debug("Notification buffered behind earlier ones",
                  {{"channel", message.Channel}, {"reason", seen == Mode::kBackoff ? "unreachable" : "draining"}});
  }
  return Error();
}

Error RocketChatOutput::sendDirect(const CallContext& ctx, const Notification& n, const Message& message) {
  const PostResult r = client->PostWithToken(ctx, message);
  if (r.ok()) {
    if (logger->Enabled(LogLevel::kDebug)) {
      logger->Debug("Notification sent to RocketChat", {{"channel", message.Channel}, {"severity", n.Severity}});
    }
    return Error();
  }
  if (r.failure == PostFailure::kRefused) {
    reject(n.ToJson(), r, message.Channel);
    return Error();
  }
  addToBuffer(n);
  logger->Warn("Failed to send to RocketChat, buffered to disk for retry",
               {{"error", r.error.message()}, {"channel", message.Channel}});
  // The replay task tries the server again when the back-off period is over.
  if (r.failure == PostFailure::kUnreachable && noteUnreachable(r.error, /*probe=*/false)) flushTask.Trigger();
  return Error();
}

Error RocketChatOutput::sendUnbuffered(const CallContext& ctx, const Message& message) {
  // Without a buffer there is no replay task: the first Send after the
  // back-off period tries the server, the others meanwhile fail at once.
  bool probe = false;
  {
    std::lock_guard state(stateMu);
    if (mode == Mode::kBackoff) {
      if (probing || Clock::now() < backoffUntil) {
        return Error::Wrap("failed to send to RocketChat", Error::New("chat server unreachable, not trying again yet"));
      }
      probing = probe = true;
    }
  }
  const PostResult r = client->Post(ctx, message);
  if (probe) {
    bool ended = false;
    {
      std::lock_guard state(stateMu);
      probing = false;
      if (r.ok()) {
        endBackoffLocked(Mode::kDirect);
        ended = true;
      } else {
        backoffPeriod = std::min<Clock::duration>(2 * backoffPeriod, flushInterval);
        backoffUntil = Clock::now() + backoffPeriod;
      }
    }
    if (ended) logger->Info("Chat server reachable again");
  } else if (r.failure == PostFailure::kUnreachable) {
    (void)noteUnreachable(r.error, /*probe=*/false);
  }
  if (!r.ok()) return Error::Wrap("failed to send to RocketChat", r.error);
  if (logger->Enabled(LogLevel::kDebug)) logger->Debug("Notification sent to RocketChat", {{"channel", message.Channel}});
  return Error();
}

bool RocketChatOutput::noteUnreachable(const Error& err, bool probe) {
  {
    std::lock_guard state(stateMu);
    if (mode == Mode::kBackoff) {
      if (probe) {
        backoffPeriod = std::min<Clock::duration>(2 * backoffPeriod, flushInterval);
        backoffUntil = Clock::now() + backoffPeriod;
      }
      return false;
    }
    mode = Mode::kBackoff;
    backoffPeriod = std::min<Clock::duration>(kInitialBackoff, flushInterval);
    backoffUntil = Clock::now() + backoffPeriod;
    reachable.store(false, std::memory_order_relaxed);
  }
  logger->Warn(diskBuffer ? "Chat server unreachable, buffering notifications"
                          : "Chat server unreachable, failing notifications",
               {{"error", err.message()}});
  return true;
}

void RocketChatOutput::noteReplayDelivered() {
  if (reachable.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard state(stateMu);
    if (mode != Mode::kBackoff) return;
    // What the outage left in the buffer goes out before new alerts.
    endBackoffLocked(Mode::kQueued);
  }
  logger->Info("Chat server reachable again");
}

void RocketChatOutput::endBackoffLocked(Mode next) {
  mode = next;
  probing = false;
  reachable.store(true, std::memory_order_relaxed);
}

void RocketChatOutput::addToBuffer(const Notification& n) {
  if (!diskBuffer) return;
  // Encoding a notification cannot fail: every string is escaped, and bytes
  // that are not UTF-8 become the replacement character.
  if (Error err = diskBuffer->Buffer(n.ToJson())) {
    logger->Error("Failed to buffer notification to disk", {{"error", err.message()}});
  }
}

void RocketChatOutput::reject(const std::string& json, const PostResult& result, const std::string& channel) {
  logger->Error("Chat server rejected notification", {{"status", static_cast<int64_t>(result.status)},
                                                      {"reply", result.reply},
                                                      {"channel", channel},
                                                      {"error", result.error.message()}});
  if (Error err = diskBuffer->Reject(json)) {
    // The alert survives only in this record.
    logger->Error("Failed to keep rejected notification", {{"error", err.message()}, {"notification", json}});
  }
}

void RocketChatOutput::replay() {
  while (!flushTask.StopRequested()) {
    Mode m;
    Clock::time_point until;
    {
      std::lock_guard state(stateMu);
      m = mode;
      until = backoffUntil;
    }
    if (m == Mode::kBackoff) {
      const auto now = Clock::now();
      if (until > now && !replayCtx.SleepFor(until - now)) return;
    }
    const ReplayOutcome r = flushBuffer();
    {
      std::lock_guard state(stateMu);
      m = mode;
      // A try that failed without meeting silence (say a 500) still waits a period.
      const auto now = Clock::now();
      if (m == Mode::kBackoff && backoffUntil <= now) backoffUntil = now + backoffPeriod;
    }
    if (m == Mode::kBackoff) {
      if (r == ReplayOutcome::kDrained) return;  // nothing to try with until the next tick
      continue;
    }
    if (m != Mode::kQueued) return;
    if (r == ReplayOutcome::kProgress) continue;  // keep draining at the limiter's pace
    if (r == ReplayOutcome::kWaiting) {
      if (!replayCtx.SleepFor(kDrainPause)) return;
      continue;
    }
    return;  // failed: the next tick tries again
  }
}

RocketChatOutput::ReplayOutcome RocketChatOutput::flushBuffer() {
  if (!diskBuffer) return ReplayOutcome::kDrained;
  const Error closing = Error::New("output closing");
  auto stopping = [this] { return flushTask.StopRequested(); };
  DiskBuffer::ReplayResult replay = diskBuffer->ReplayFiles([&](const std::string& message) -> Error {
    if (stopping()) return closing;  // the rest stays in its file
    return sendBuffered(replayCtx, message);
  });
  if (replay.delivered > 0) {
    logger->Info("Replayed buffered notifications from disk", {{"count", replay.delivered}});
  }
  if (replay.error) {
    logger->Warn("Disk buffer replay interrupted, will retry", {{"error", replay.error.message()}});
    return ReplayOutcome::kFailed;
  }
  std::vector<std::string> batch = diskBuffer->GetNextBatch(kReplayBatch);
  if (batch.empty()) {
    if (replay.delivered > 0) return ReplayOutcome::kProgress;
    std::lock_guard state(stateMu);
    // Send buffers under stateMu too, so nothing can arrive between this
    // check and the switch back to direct posting.
    if (diskBuffer->Count() > 0) return ReplayOutcome::kWaiting;
    if (mode == Mode::kQueued) mode = Mode::kDirect;
    return ReplayOutcome::kDrained;
  }
  logger->Info("Flushing notification buffer", {{"count", static_cast<int64_t>(batch.size())}});
  for (size_t i = 0; i < batch.size(); ++i) {
    Error err = stopping() ? closing : sendBuffered(replayCtx, batch[i]);
    if (!err) continue;
    const auto handed_back = static_cast<int64_t>(batch.size() - i);
    for (size_t j = i; j < batch.size(); ++j) {
      if (Error berr = diskBuffer->Buffer(std::move(batch[j]))) {
        logger->Error("Failed to re-buffer notification", {{"error", berr.message()}});
      }
    }
    logger->Warn("Failed to flush notification, re-buffered remaining batch",
                 {{"error", err.message()}, {"re_buffered", handed_back}});
    return ReplayOutcome::kFailed;
  }
  return ReplayOutcome::kProgress;
}

Error RocketChatOutput::sendBuffered(const CallContext& ctx, const std::string& message) {
  Result<Notification> n = Notification::FromJson(message);
  if (!n.ok()) {
    logger->Error("Failed to deserialize buffered notification, dropping it", {{"error", n.error().message()}});
    return Error();
  }
  // A replayed notification goes out without its colour, at the limiter's
  // pace: while the output drains, Send leaves the tokens to the replay.
  const Message m = buildMessage(*n, /*with_colour=*/false);
  if (!client->AwaitToken(ctx)) return ctx.Err();
  const PostResult r = client->PostWithToken(ctx, m);
  if (r.ok()) {
    noteReplayDelivered();
    return Error();
  }
  if (r.failure == PostFailure::kRefused) {
    reject(message, r, m.Channel);  // the replay goes on with the next message
    return Error();
  }
  if (r.failure == PostFailure::kUnreachable) (void)noteUnreachable(r.error, /*probe=*/true);
  return r.error;
}

Error RocketChatOutput::Close() {
  std::unique_lock lock(mu);
  // A cycle under way hands back what it took out of the buffer before the
  // buffer's final write below; its post under way ends at once.
  flushTask.RequestStop();
  replayCtx.Cancel();
  flushTask.Stop();
  if (diskBuffer) {
    if (Error err = diskBuffer->Close()) logger->Error("Failed to write disk buffer on close", {{"error", err.message()}});
  }
  return client->Close();
}

}  // namespace vantrel
