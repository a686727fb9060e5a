#include "output/rocketchat/rocketchat_output.h"

#include <prometheus/counter.h>
#include <re2/re2.h>

#include <cstdio>

#include "core/quote.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/thread_entry.h"
#include "core/thread_priority.h"
#include "core/timestamp.h"

namespace vantrel {

namespace {

constexpr char kDefaultAlias[] = "vantrel";
constexpr char kDefaultBufferDirectory[] = "/var/lib/vantrel/rocketchat_buffer";
constexpr int64_t kDefaultBufferMaxSize = 104857600;
constexpr int64_t kDefaultBufferMaxCount = 100000;
constexpr int64_t kDefaultBufferFlushSeconds = 5;
constexpr std::chrono::seconds kDefaultFlushInterval{30};
// The configuration's defaults stand for 0.
const RocketChatConfig kDefaults;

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
  c.MaxInFlight = rc.MaxInFlight;
  c.QueueSize = rc.QueueSize;
  c.DeliveryLagWarningSeconds = rc.DeliveryLagWarningSeconds;
  c.ResolvedReaction = rc.ResolvedReaction;
  return c;
}

namespace {

// What a configuration can break, built the same way for the output and for
// the check: the client (its address usable) and the routing.
struct CheckedParts {
  std::unique_ptr<Client> client;
  ChannelRouter router;
};

Result<CheckedParts> BuildCheckedParts(const RocketChatOutputConfig& settings, std::shared_ptr<Logger> logger) {
  ClientConfig cc;
  cc.URL = settings.URL;
  cc.WebhookURL = settings.WebhookURL;
  cc.AuthToken = settings.AuthToken;
  cc.UserID = settings.UserID;
  cc.Timeout = settings.Timeout;
  cc.RateLimitPerSec = settings.RateLimitPerSec;
  Result<std::unique_ptr<Client>> client = NewClient(&cc, logger);
  if (!client.ok()) return Error::Wrap("failed to create RocketChat client", client.error());
  // An address curl cannot use would fail every post: refused at once.
  if (Error e = (*client)->URLError()) return Error::Wrap("invalid RocketChat address", e);
  Result<ChannelRouter> router = ChannelRouter::New(settings.ChannelMappings, settings.DefaultChannel, *logger);
  if (!router.ok()) return router.error();
  return CheckedParts{std::move(client).value(), std::move(router).value()};
}

}  // namespace

Error CheckRocketChatOutputConfig(const RocketChatOutputConfig& settings, std::shared_ptr<Logger> logger) {
  return BuildCheckedParts(settings, logger ? std::move(logger) : Logger::Discard()).error();
}

Result<std::shared_ptr<RocketChatOutput>> NewRocketChatOutput(const RocketChatOutputConfig* settings,
                                                              std::shared_ptr<Logger> logger,
                                                              std::shared_ptr<OpenAlerts> openAlerts) {
  if (settings == nullptr) return Error::New("config cannot be nil");
  if (!logger) logger = Logger::Discard();
  Result<CheckedParts> parts = BuildCheckedParts(*settings, logger);
  if (!parts.ok()) return parts.error();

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
  out->client = std::move(parts->client);
  out->alias = settings->Alias.empty() ? kDefaultAlias : settings->Alias;
  out->logger = logger;
  out->router = std::move(parts->router);
  out->diskBuffer = std::move(buffer);
  out->openAlerts = std::move(openAlerts);
  out->resolvedReaction = settings->ResolvedReaction;
  // A period of 0 or less would make the replay task spin: it gets the default.
  out->flushInterval = settings->FlushInterval > std::chrono::nanoseconds::zero()
                           ? settings->FlushInterval
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultFlushInterval);
  auto positive = [](int64_t value, int64_t fallback) { return value > 0 ? value : fallback; };
  out->maxInFlight = static_cast<size_t>(positive(settings->MaxInFlight, kDefaults.MaxInFlight));
  out->queueSize = static_cast<size_t>(positive(settings->QueueSize, kDefaults.QueueSize));
  out->lagWarning_ =
      std::chrono::seconds(positive(settings->DeliveryLagWarningSeconds, kDefaults.DeliveryLagWarningSeconds));
  out->metrics = DeliveryMetricsFor(out->id);
  // What an earlier run left in the buffer goes out before anything new.
  out->spilling = out->diskBuffer != nullptr;
  RocketChatOutput* raw = out.get();
  out->worker = std::thread([raw] {
    // Posting can wait in the queue; reading syslog cannot.
    if (Error err = SetThisThreadNice(kBackgroundNice)) {
      raw->logger->Warn("Cannot lower the delivery worker's priority", {{"error", err.message()}});
    }
    RunGuarded([raw] { raw->run(); },
               [raw](std::string_view what) { raw->logger->Error("Chat delivery worker failed", {{"error", what}}); });
  });
  return out;
}

RocketChatOutput::~RocketChatOutput() {
  // Normally closed by the manager; make sure the worker never outlives us.
  stopRequested = true;
  wake();
  if (worker.joinable()) worker.join();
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

std::string RocketChatOutput::resolveChannel(const Notification& n) const { return router.Resolve(n); }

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

const std::string& RocketChatOutput::threadKeyOf(const Notification& n) {
  static const std::string kNone;
  if (!n.ThreadKey.empty()) return n.ThreadKey;
  return n.Resolves ? n.AlertKey : kNone;
}

std::string RocketChatOutput::laneFor(const Notification& n) const {
  if (!openAlerts) return resolveChannel(n);
  std::string channel;
  if (const std::string& thread = threadKeyOf(n); !thread.empty()) {
    if (std::optional<std::string> known = openAlerts->ChannelOf(thread)) channel = std::move(*known);
  }
  if (channel.empty()) channel = resolveChannel(n);
  if (!n.AlertKey.empty() && !n.Resolves) openAlerts->NoteChannel(n.AlertKey, channel);
  return channel;
}

Error RocketChatOutput::Send(const CallContext&, std::shared_ptr<const Notification> notification) {
  if (!notification) return Error::New("notification cannot be nil");
  std::shared_lock lock(mu);
  if (closed) return Error::New("output closed");
  DeliveryItem item;
  const Notification* id = notification.get();
  item.channel = laneFor(*notification);
  item.notification = std::move(notification);
  item.accepted = Clock::now();
  item.acceptedUnixNanos = Timestamp::Now().unix_nanos;
  bool queued = false;
  bool dropped = false;
  {
    std::lock_guard queue(queueMu);
    if (!spilling && lanes.Waiting() + inFlight.size() < queueSize) {
      lanes.Push(std::move(item));
      queued = true;
    } else if (diskBuffer) {
      spillLocked(item);
    } else {
      dropped = true;
    }
  }
  if (queued) {
    if (idle.exchange(false)) wake();
  } else if (dropped) {
    noteDropped(item.channel);
  }
  if (alertLog && !queued) alertLog->Update(id, dropped ? AlertLog::Outcome::kDropped : AlertLog::Outcome::kBuffered);
  return Error();
}

void RocketChatOutput::spillLocked(const DeliveryItem& item) {
  spilling = true;
  if (diskOldest == 0) diskOldest = item.acceptedUnixNanos;
  if (Error err = diskBuffer->Buffer(bufferJson(item))) {
    logger->Error("Failed to buffer notification to disk", {{"error", err.message()}});
  }
}

void RocketChatOutput::noteDropped(const std::string& channel) {
  metrics.droppedQueueFull->Increment();
  int64_t count = 0;
  {
    std::lock_guard queue(queueMu);
    ++droppedSinceLog;
    const auto now = Clock::now();
    if (now - lastDropLog < std::chrono::seconds(1)) return;
    lastDropLog = now;
    count = droppedSinceLog;
    droppedSinceLog = 0;
  }
  logger->Error("Delivery queue full, notifications dropped",
                {{"output_id", id}, {"count", count}, {"channel", channel}, {"queue_size", static_cast<int64_t>(queueSize)}});
}

std::string RocketChatOutput::bufferJson(const DeliveryItem& item) {
  if (item.notification->Timestamp != 0) return item.notification->ToJson();
  Notification copy = *item.notification;
  copy.Timestamp = item.acceptedUnixNanos;
  return copy.ToJson();
}

std::optional<DeliveryItem> RocketChatOutput::itemFromBuffer(const std::string& json) const {
  Result<Notification> n = Notification::FromJson(json);
  if (!n.ok()) {
    logger->Error("Failed to deserialize buffered notification, dropping it", {{"error", n.error().message()}});
    return std::nullopt;
  }
  DeliveryItem item;
  item.channel = laneFor(*n);
  item.fromBuffer = true;
  const int64_t nowNanos = Timestamp::Now().unix_nanos;
  item.acceptedUnixNanos = n->Timestamp > 0 && n->Timestamp <= nowNanos ? n->Timestamp : nowNanos;
  item.accepted = Clock::now() - std::chrono::nanoseconds(nowNanos - item.acceptedUnixNanos);
  item.notification = std::make_shared<const Notification>(std::move(n).value());
  return item;
}

void RocketChatOutput::wake() {
  std::lock_guard lock(wakeMu);
  if (pipeline != nullptr) pipeline->Wakeup();
}

void RocketChatOutput::Drain(const CallContext& ctx) {
  std::unique_lock queue(queueMu);
  auto done = [&] {
    return (lanes.Waiting() == 0 && inFlight.empty() && !spilling) || !reachable.load(std::memory_order_relaxed) ||
           ctx.Done();
  };
  while (!done()) {
    // Woken by the worker; the short wait also notices the context ending.
    drained.wait_for(queue, std::chrono::milliseconds(100));
  }
}

Error RocketChatOutput::Close() {
  std::unique_lock lock(mu);
  if (closed) return Error();
  closed = true;
  stopRequested = true;
  wake();
  if (worker.joinable()) worker.join();
  std::vector<DeliveryItem> left;
  {
    std::lock_guard queue(queueMu);
    left = lanes.TakeAll();
  }
  if (!left.empty()) {
    if (diskBuffer) {
      std::vector<std::string> jsons;
      jsons.reserve(left.size());
      for (const auto& item : left) jsons.push_back(bufferJson(item));
      if (Error err = diskBuffer->Restore(jsons)) {
        // Out of order, but kept: the buffer's final write takes them.
        logger->Error("Failed to keep undelivered notifications ahead of the buffer", {{"error", err.message()}});
        for (auto& j : jsons) (void)diskBuffer->Buffer(std::move(j));
      } else {
        logger->Info("Undelivered notifications kept in the disk buffer",
                     {{"count", static_cast<int64_t>(left.size())}});
      }
    } else {
      logger->Error("Notifications not delivered before shutdown, dropped",
                    {{"count", static_cast<int64_t>(left.size())}});
    }
  }
  if (diskBuffer) {
    if (Error err = diskBuffer->Close()) logger->Error("Failed to write disk buffer on close", {{"error", err.message()}});
  }
  return client->Close();
}

RocketChatOutput::DeliveryState RocketChatOutput::State() const {
  std::lock_guard queue(queueMu);
  return stateLocked(Clock::now());
}

RocketChatOutput::DeliveryState RocketChatOutput::stateLocked(Clock::time_point now) const {
  DeliveryState s;
  s.queued = static_cast<int64_t>(lanes.Waiting() + inFlight.size());
  std::optional<Clock::time_point> oldest = lanes.OldestWaiting();
  for (const auto& [tag, item] : inFlight) {
    if (!oldest || item.accepted < *oldest) oldest = item.accepted;
  }
  if (diskBuffer && spilling) {
    s.onDisk = static_cast<int64_t>(BufferedMessagesValue());
    if (diskOldest != 0) {
      const int64_t age = std::max<int64_t>(0, Timestamp::Now().unix_nanos - diskOldest);
      const auto disk = now - std::chrono::nanoseconds(age);
      if (!oldest || disk < *oldest) oldest = disk;
    }
  }
  if (oldest) s.oldest = std::chrono::duration_cast<std::chrono::seconds>(now - *oldest);
  return s;
}

}  // namespace vantrel
