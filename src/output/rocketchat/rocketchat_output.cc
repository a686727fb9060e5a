/*
 * Builds the chat output from its settings and supplies the hooks through which the delivery queue
 * routes, lays out and follows up each post. The client and router are built first, so a bad
 * address or pattern fails before a disk buffer or worker exists. Send fixes a notification's lane
 * and hands it over; Claim, Prepare and Delivered then handle it on the queue's worker. The
 * open-alert store links these steps: Lane reads and notes channels, Claim looks up post ids,
 * Delivered records them or ends the alert. Reactions pass from Delivered to StartOwnPosts and
 * FinishOwnPost without a lock, as these hooks share the worker.
 */
#include "output/rocketchat/rocketchat_output.h"

#include <prometheus/counter.h>
#include <re2/re2.h>

#include <cstdio>

#include "core/file.h"
#include "core/quote.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace vantrel {

namespace {

constexpr char kDefaultAlias[] = "vantrel";
constexpr std::chrono::seconds kDefaultFlushInterval{30};
// The configuration's defaults stand for 0.
const RocketChatConfig kDefaults;

// The delivery queue's log records, in the chat's words.
DeliveryTexts ChatDeliveryTexts() {
  return DeliveryTexts{
      .unreachableBuffering = "Chat server unreachable, buffering notifications",
      .unreachableHolding = "Chat server unreachable, holding notifications in memory",
      .failedBuffered = "Failed to send to RocketChat, buffered to disk for retry",
      .failedHeld = "Failed to send to RocketChat, kept in memory for retry",
      .reachableAgain = "Chat server reachable again",
      .rejected = "Chat server rejected notification",
      .sent = "Notification sent to RocketChat",
      .workerFailed = "Chat delivery worker failed",
  };
}

}  // namespace

// Numbers are copied unchanged, 0 included: NewRocketChatOutput applies the fallbacks, so settings
// filled in by hand get the same ones.
RocketChatOutputConfig RocketChatOutputConfigFrom(const Config& config) {
  const RocketChatConfig& rc = config.RocketChat;
  RocketChatOutputConfig c;
  c.URL = rc.URL;
  c.WebhookURL = rc.WebhookURL;
  c.AuthToken = rc.AuthToken;
  c.UserID = rc.UserID;
  c.Timeout = std::chrono::seconds(rc.Timeout);
  c.RateLimitPerSec = static_cast<double>(rc.RateLimitPerSec);
  c.DefaultChannel = rc.DefaultChannel;
  c.Alias = rc.Alias;
  c.ChannelMappings = rc.ChannelMappings;
  c.BufferEnabled = rc.BufferEnabled;
  // Settled here because the output's own settings carry no state directory to fall back on later.
  c.BufferDirectory =
      rc.BufferDirectory.empty() ? JoinPath(config.StateDirectory, "rocketchat_buffer") : rc.BufferDirectory;
  c.BufferMaxSize = rc.BufferMaxSize;
  c.BufferMaxCount = rc.BufferMaxCount;
  c.BufferFlushSeconds = rc.BufferFlushSeconds;
  c.BufferCompression = rc.BufferCompression;
  c.FlushInterval = std::chrono::seconds(rc.FlushInterval);
  c.MaxInFlight = rc.MaxInFlight;
  c.QueueSize = rc.QueueSize;
  c.QueueMaxBytes = rc.QueueMaxBytes;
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

// Stops at the first failure, so an unusable address is reported before a bad mapping pattern.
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
  // The client and router built here are temporaries that end with this statement; only the error
  // is kept.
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
    bc.Directory = settings->BufferDirectory;
    // For these three buffer settings only an exact 0 selects the default; a negative value is
    // passed on as given, unlike the queue settings further down.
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

  // The constructor is private, which std::make_shared could not reach; this function is a friend
  // and can call it.
  std::shared_ptr<RocketChatOutput> out(new RocketChatOutput());
  // The hooks read these members, and the queue's worker may call them once it exists, so they are
  // assigned before the queue is made.
  out->client = std::move(parts->client);
  out->alias = settings->Alias.empty() ? kDefaultAlias : settings->Alias;
  out->logger = logger;
  out->router = std::move(parts->router);
  out->openAlerts = std::move(openAlerts);
  out->resolvedReaction = settings->ResolvedReaction;
  DeliveryQueueConfig qc;
  qc.outputID = out->id;
  // Null when buffering is off, which leaves the queue with memory alone.
  qc.buffer = std::move(buffer);
  // A period of 0 or less would make the back-off spin: it gets the default.
  qc.flushInterval = settings->FlushInterval > std::chrono::nanoseconds::zero()
                         ? settings->FlushInterval
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultFlushInterval);
  // Both 0 and -1 give the fallback. This also keeps a negative setting from turning into a huge
  // size_t in the casts below.
  auto positive = [](int64_t value, int64_t fallback) { return value > 0 ? value : fallback; };
  qc.maxInFlight = static_cast<size_t>(positive(settings->MaxInFlight, kDefaults.MaxInFlight));
  qc.queueSize = static_cast<size_t>(positive(settings->QueueSize, kDefaults.QueueSize));
  qc.maxBytes = positive(settings->QueueMaxBytes, kDefaultQueueMaxBytes);
  qc.lagWarning =
      std::chrono::seconds(positive(settings->DeliveryLagWarningSeconds, kDefaults.DeliveryLagWarningSeconds));
  qc.texts = ChatDeliveryTexts();
  DeliveryTarget& target = *out;  // a private base, reachable from here as a friend
  out->queue = std::make_unique<DeliveryQueue>(std::move(qc), target, logger);
  return out;
}

// Ending the queue in the body, before member destruction begins, keeps the client, the store and
// the reaction lists alive for a hook that is still running.
RocketChatOutput::~RocketChatOutput() {
  // Normally closed by the manager; make sure the worker never outlives us.
  queue.reset();
}

// The comparison ignores ASCII case: "CRITICAL" and "critical" both give #FF4500.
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

// Matches like getSeverityColor, except that "debug" has a symbol of its own here while it shares
// the grey with unknown severities.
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

// Severity "error", host "web1", text "disk full" and plugin "disk" give ":x: **[ERROR]** `web1`
// disk full [vantrel_disk]". An empty field takes its markup and spacing with it.
std::string RocketChatOutput::formatMessage(const Notification& n) const {
  std::string out;
  // The 48 bytes just hold the decoration of "notice", the longest of the named severities: 20 for
  // the emoji, 6 for the word, 22 for the markup. A longer unknown severity merely makes the
  // string grow.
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
  // The attachment exists only to carry the colour, so without a severity the message has none.
  if (with_colour && !n.Severity.empty()) {
    Attachment a;
    a.Color = getSeverityColor(n.Severity);
    m.Attachments.push_back(std::move(a));
  }
  return m;
}

// ThreadKey wins even on a recovery: with ThreadKey "a" and AlertKey "b" the result is "a". An
// alert with only AlertKey "b" gives "", since it starts its own post. The reference points into
// `n` and lasts no longer than it.
const std::string& RocketChatOutput::threadKeyOf(const Notification& n) {
  // Static, so that the returned reference stays valid after the call.
  static const std::string kNone;
  if (!n.ThreadKey.empty()) return n.ThreadKey;
  return n.Resolves ? n.AlertKey : kNone;
}

std::string RocketChatOutput::Lane(const Notification& n) {
  if (!openAlerts) return resolveChannel(n);
  std::string channel;
  // The stored channel comes before the routing, so a recovery whose severity would match another
  // mapping still follows its alert.
  if (const std::string& thread = threadKeyOf(n); !thread.empty()) {
    if (std::optional<std::string> known = openAlerts->ChannelOf(thread)) channel = std::move(*known);
  }
  if (channel.empty()) channel = resolveChannel(n);
  // Noted before the alert is even queued, so a recovery sent right behind it finds the channel
  // although nothing has been posted yet. A recovery notes nothing.
  if (!n.AlertKey.empty() && !n.Resolves) openAlerts->NoteChannel(n.AlertKey, channel);
  return channel;
}

Error RocketChatOutput::Send(const CallContext&, std::shared_ptr<const Notification> notification) {
  if (!notification) return Error::New("notification cannot be nil");
  // Shared, so senders do not block one another; Close takes the same mutex exclusively and cannot
  // close the queue between the check and Accept.
  std::shared_lock lock(mu);
  if (closed) return Error::New("output closed");
  // A statement of its own, because the next call moves the notification away and the order in
  // which arguments are evaluated is not fixed.
  std::string lane = Lane(*notification);
  queue->Accept(std::move(notification), std::move(lane));
  return Error();
}

void RocketChatOutput::Claim(DeliveryItem& item) {
  // Looked up this late because at Send time the alert's post may still be waiting in the lane and
  // have no id.
  if (const std::string& thread = threadKeyOf(*item.notification); openAlerts && !thread.empty()) {
    item.threadID = openAlerts->PostID(thread, item.channel);
  }
}

PreparedPost RocketChatOutput::Prepare(const DeliveryItem& item) {
  Message message = buildMessage(*item.notification, /*with_colour=*/!item.fromBuffer);
  // Overrides the channel buildMessage has just routed: the lane chosen earlier may be the alert's
  // channel, and the thread id belongs to that one.
  message.Channel = item.channel;
  message.ThreadID = item.threadID;
  return client->Prepare(message);
}

void RocketChatOutput::Delivered(const DeliveryItem& item, const PostResult& r) {
  const Notification& n = *item.notification;
  if (!openAlerts || n.AlertKey.empty()) return;
  if (n.Resolves) {
    // Done before the result is looked at, so a recovery that ended in failure closes its alert
    // too; only the reaction depends on success.
    openAlerts->Answered(n.AlertKey);
    // The reaction marks the alert's own post, not a thread it was posted into.
    const bool ownThread = n.ThreadKey.empty() && !item.threadID.empty();
    // Only queued here; StartOwnPosts turns it into a request.
    if (r.ok() && !resolvedReaction.empty() && ownThread) pendingReactions.push_back(item.threadID);
    return;
  }
  if (!r.ok() || r.messageID.empty()) return;
  // Posted inside another alert's thread: its recovery goes into that thread too.
  openAlerts->RecordPost(n.AlertKey, item.channel, item.threadID.empty() ? r.messageID : item.threadID);
  // The recovery may be next in this channel: the id must survive a crash first.
  openAlerts->Sync();
}

void RocketChatOutput::StartOwnPosts(PostPipeline& pipeline, uint64_t& nextTag) {
  for (std::string& messageID : pendingReactions) {
    // Advancing the caller's counter gives each reaction a tag of its own, by which FinishOwnPost
    // recognises it.
    const uint64_t tag = nextTag++;
    pipeline.Start(tag, client->PrepareReaction(messageID, resolvedReaction));
    // The id is moved only after the request was built from it; the emptied strings are cleared
    // below.
    reactions.emplace(tag, std::move(messageID));
  }
  pendingReactions.clear();
}

bool RocketChatOutput::FinishOwnPost(const PostPipeline::Completion& c) {
  auto reaction = reactions.find(c.tag);
  // A tag not in the map is no reaction, and false tells the caller so.
  if (reaction == reactions.end()) return false;
  // A failed reaction is logged and then forgotten, not tried again.
  if (!c.result.ok()) {
    logger->Warn("Failed to add reaction to alert",
                 {{"message_id", reaction->second}, {"error", c.result.error.message()}});
  }
  // Erased after the warning, which still reads the message id from this entry.
  reactions.erase(reaction);
  return true;
}

// Waits without taking `mu`, so a long drain holds up neither Send nor Close.
void RocketChatOutput::Drain(const CallContext& ctx) { queue->Drain(ctx); }

Error RocketChatOutput::Close() {
  // Waits for the sends under way. Held until the queue has closed, so a second concurrent Close
  // returns only once the first has finished.
  std::unique_lock lock(mu);
  if (closed) return Error();
  closed = true;
  queue->Close();
  return Error();
}

}  // namespace vantrel
