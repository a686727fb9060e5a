#include "output/alertmanager/alertmanager_output.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/file.h"
#include "core/quote.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "http/http_post.h"

namespace vantrel {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The most of a reply that is read: Alertmanager answers with a short text.
constexpr size_t kReplyCap = 64 * 1024;
// How often the task looks at the store and the resend clock.
constexpr std::chrono::seconds kTaskPeriod{1};
// A firing alert's endsAt lies this many resend intervals ahead.
constexpr int kFiringLifetimeResends = 4;

int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// "host:port" of a URL, for the peer's name; the URL itself when curl cannot read it.
std::string HostPort(const std::string& url) {
  std::string out = url;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// A directory name for the peer: its host and port with anything but
// letters, digits, dots and dashes replaced.
std::string PeerDirectory(const std::string& hostPort) {
  std::string out = hostPort;
  for (char& c : out) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = '_';
  }
  return out;
}

// The time a resolution ended its alert, kept in the resolution's metadata.
std::optional<int64_t> EndsAt(const Notification& n) {
  auto it = n.Metadata.find("ends_at");
  if (it == n.Metadata.end()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || ptr != it->second.data() + it->second.size()) return std::nullopt;
  return v;
}

// A firing post: an answerable alert that is not its own resolution.
bool IsFiring(const Notification& n) { return !n.AlertKey.empty() && !EndsAt(n); }

}  // namespace

// What the peers share: how a notification becomes an alert.
struct AlertShape {
  LabelSet external;
  std::function<std::string(const Notification&)> channelOf;
  std::chrono::nanoseconds eventTTL;
  std::chrono::nanoseconds resendInterval;
  std::string generatorURL;

  std::string Channel(const Notification& n) const { return channelOf ? channelOf(n) : n.OwnChannel(); }

  AlertTimes Times(const Notification& n, int64_t acceptedNanos, int64_t nowNanos) const {
    AlertTimes t;
    t.startsAt = n.Timestamp != 0 ? n.Timestamp : acceptedNanos;
    if (std::optional<int64_t> ends = EndsAt(n)) {
      t.endsAt = *ends;
    } else if (!n.AlertKey.empty()) {
      t.endsAt = nowNanos + kFiringLifetimeResends * Nanos(resendInterval);
    } else {
      t.endsAt = std::max(t.startsAt, nowNanos) + Nanos(eventTTL);
    }
    return t;
  }

  // The body of one post: a list of one alert.
  std::string Body(const Notification& n, int64_t acceptedNanos, int64_t nowNanos) const {
    return "[" + AlertJson(AlertLabels(n, Channel(n), external), n, Times(n, acceptedNanos, nowNanos), generatorURL) +
           "]";
  }
};

// What the cluster already has of each firing episode of an alert (its key
// and start): whether some peer took its firing post, and when it was
// resolved. A peer that was away and is sent a firing post the cluster has
// had and that has ended since gets it with its end: posted as firing, the
// stale copy would count as a new firing on that peer and be notified again
// after the cluster notified its resolution. When no peer ever took the
// firing (the whole cluster was down), the post stays as it was, so the
// episode is notified as firing and then as resolved. Bounded; past the
// bound the oldest episodes are forgotten (their stale posts go out as
// they are). Thread-safe; `mu` is a leaf lock.
class AlertEpisodes {
 public:
  static constexpr size_t kMaxEpisodes = 100000;

  static std::string IdOf(const Notification& n) { return n.AlertKey + "@" + std::to_string(n.Timestamp); }
  // A firing post of the episode was taken by a peer.
  void Delivered(const std::string& id) {
    std::lock_guard lock(mu);
    touchLocked(id).delivered = true;
  }
  void Resolved(const std::string& id, int64_t when) {
    std::lock_guard lock(mu);
    touchLocked(id).resolvedAt = when;
  }
  // The end to send a firing post of the episode with; nullopt: as it is.
  std::optional<int64_t> EndOfStale(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = episodes_.find(id);
    if (it == episodes_.end() || !it->second.delivered || it->second.resolvedAt == 0) return std::nullopt;
    return it->second.resolvedAt;
  }

 private:
  struct Episode {
    bool delivered = false;
    int64_t resolvedAt = 0;
  };
  Episode& touchLocked(const std::string& id) {  // requires mu
    auto [it, added] = episodes_.try_emplace(id);
    if (added) {
      order_.push_back(id);
      if (order_.size() > kMaxEpisodes) {
        episodes_.erase(order_.front());
        order_.pop_front();
      }
    }
    return it->second;
  }

  mutable std::mutex mu;
  std::unordered_map<std::string, Episode> episodes_;  // guarded by mu
  std::deque<std::string> order_;                      // guarded by mu: oldest first
};

class AlertmanagerPeer final : public DeliveryTarget {
 public:
  AlertmanagerPeer(const AlertmanagerOutputConfig& s, const std::string& url, std::shared_ptr<const AlertShape> shape,
                   std::shared_ptr<AlertEpisodes> episodes)
      : id_("alertmanager:" + HostPort(url)), shape_(std::move(shape)), episodes_(std::move(episodes)),
        timeout_(s.Timeout),
        lanes_(std::max<size_t>(1, s.MaxInFlight)), caFile_(s.CAFile), certFile_(s.CertFile), keyFile_(s.KeyFile) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url_ = base + "/api/v2/alerts";
    headers_ = {"Content-Type: application/json"};
    if (!s.BearerToken.empty()) {
      headers_.push_back("Authorization: Bearer " + s.BearerToken);
      secrets_.push_back(s.BearerToken);
    } else if (!s.Username.empty()) {
      headers_.push_back("Authorization: Basic " + Base64(s.Username + ":" + s.Password));
      secrets_.push_back(s.Password);
      secrets_.push_back(Base64(s.Username + ":" + s.Password));
    }
  }

  const std::string& id() const { return id_; }
  const std::string& url() const { return url_; }

  // One lane per alert key, spread over as many lanes as posts may run at
  // once: an alert's resolution never overtakes its firing.
  std::string Lane(const Notification& n) override {
    const std::string& identity = !n.AlertKey.empty() ? n.AlertKey : n.Text;
    return "lane-" + std::to_string(std::hash<std::string>{}(identity + n.Hostname) % lanes_);
  }

  PreparedPost Prepare(const DeliveryItem& item) override {
    PreparedPost p;
    p.url = url_;
    p.headers = headers_;
    const Notification& n = *item.notification;
    const int64_t now = Timestamp::Now().unix_nanos;
    std::optional<int64_t> staleEnd;
    if (IsFiring(n)) staleEnd = episodes_->EndOfStale(AlertEpisodes::IdOf(n));
    if (staleEnd) {
      Notification ended = n;
      ended.Metadata["ends_at"] = std::to_string(*staleEnd);
      p.body = shape_->Body(ended, item.acceptedUnixNanos, now);
    } else {
      p.body = shape_->Body(n, item.acceptedUnixNanos, now);
    }
    p.bodyCap = kReplyCap;
    p.channel = item.channel;
    p.caFile = caFile_;
    p.certFile = certFile_;
    p.keyFile = keyFile_;
    return p;
  }

  PostResult Finish(const PreparedPost&, const Exchange& ex, const Error& transport) const override {
    PostResult r;
    r.status = static_cast<int>(ex.status);
    if (transport) {
      r.error = Error::Wrap("Alertmanager request failed", transport);
      r.failure = PostFailure::kUnreachable;
      return r;
    }
    if (ex.status >= 200 && ex.status < 300) return r;
    r.reply = redact(ex.body.substr(0, PostResult::kReplyExcerptBytes));
    r.error = Error::New("Alertmanager answered " + std::to_string(ex.status));
    r.failure = RefusesMessage(ex.status) ? PostFailure::kRefused : PostFailure::kTransient;
    return r;
  }

  void Delivered(const DeliveryItem& item, const PostResult& r) override {
    if (r.ok() && IsFiring(*item.notification)) episodes_->Delivered(AlertEpisodes::IdOf(*item.notification));
  }

  std::chrono::nanoseconds Timeout() const override { return timeout_; }

  std::string redact(std::string text) const override {
    for (const std::string& secret : secrets_) ReplaceAll(text, secret, "[redacted]");
    return text;
  }

  std::unique_ptr<DeliveryQueue> queue;  // made after the peer, ended before it

 private:
  const std::string id_;
  const std::shared_ptr<const AlertShape> shape_;
  const std::shared_ptr<AlertEpisodes> episodes_;
  const std::chrono::nanoseconds timeout_;
  const size_t lanes_;
  const std::string caFile_, certFile_, keyFile_;
  std::string url_;
  std::vector<std::string> headers_;
  std::vector<std::string> secrets_;
};

AlertmanagerOutputConfig AlertmanagerOutputConfigFrom(const Config& config) {
  const AlertmanagerConfig& a = config.Alertmanager;
  AlertmanagerOutputConfig c;
  c.URLs = a.URLs;
  c.Timeout = std::chrono::seconds(a.Timeout);
  c.ResendInterval = std::chrono::seconds(a.ResendInterval);
  c.EventTTL = std::chrono::seconds(a.EventTTL);
  c.ExternalLabels = LabelSet(a.ExternalLabels.begin(), a.ExternalLabels.end());
  c.Username = a.Username;
  c.Password = a.Password;
  c.BearerToken = a.BearerToken;
  c.CAFile = a.TLSCAFile;
  c.CertFile = a.TLSCertFile;
  c.KeyFile = a.TLSKeyFile;
  c.BufferEnabled = a.BufferEnabled;
  c.BufferDirectory =
      a.BufferDirectory.empty() ? JoinPath(config.StateDirectory, "alertmanager_buffer") : a.BufferDirectory;
  c.BufferFlushSeconds = a.BufferFlushSeconds;
  c.FlushInterval = std::chrono::seconds(a.FlushInterval);
  c.MaxInFlight = static_cast<size_t>(std::max<int64_t>(1, a.MaxInFlight));
  c.QueueSize = static_cast<size_t>(std::max<int64_t>(1, a.QueueSize));
  c.QueueMaxBytes = a.QueueMaxBytes;
  c.StateFile = JoinPath(config.StateDirectory, FiringAlerts::kFileName);
  if (config.Metrics.Enabled && config.Metrics.StatusPage) {
    std::string host = config.Metrics.ListenAddress;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
      char name[256] = {0};
      host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    c.GeneratorURL = "http://" + host + ":" + std::to_string(config.Metrics.Port) + "/";
  }
  return c;
}

Error CheckAlertmanagerOutputConfig(const AlertmanagerOutputConfig& s) {
  // Each peer has its own queue, metrics and buffer directory, named by host and port.
  std::map<std::string, std::string> peers;
  for (const std::string& url : s.URLs) {
    auto [it, added] = peers.emplace(PeerDirectory(HostPort(url)), url);
    if (!added) return Error::New("alertmanager urls " + Quoted(it->second) + " and " + Quoted(url) + " name the same peer");
  }
  for (const std::string& url : s.URLs) {
    CURLU* u = curl_url();
    const CURLUcode uc = u != nullptr ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OK;
    if (u != nullptr) curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return Error::Wrap("invalid alertmanager url " + Quoted(url), Error::New(curl_url_strerror(uc)));
    }
  }
  for (const std::string* file : {&s.CAFile, &s.CertFile, &s.KeyFile}) {
    if (file->empty()) continue;
    if (::access(file->c_str(), R_OK) != 0) {
      return Error::Wrap("alertmanager tls file " + Quoted(*file), SystemError("access", errno));
    }
  }
  return Error();
}

namespace {

std::shared_ptr<const AlertShape> ShapeOf(const AlertmanagerOutputConfig& s) {
  auto shape = std::make_shared<AlertShape>();
  shape->external = s.ExternalLabels;
  shape->channelOf = s.ChannelOf;
  shape->eventTTL = s.EventTTL;
  shape->resendInterval = s.ResendInterval;
  shape->generatorURL = s.GeneratorURL;
  return shape;
}

}  // namespace

std::shared_ptr<const Notification> AlertToSend(FiringAlerts& firing, std::shared_ptr<const Notification> n,
                                                int64_t nowNanos) {
  if (n->AlertKey.empty()) return n;  // a one-shot event
  if (!n->Resolves) return firing.Fire(*n, nowNanos);
  std::shared_ptr<const Notification> alert = firing.Resolve(n->AlertKey);
  if (!alert) return nullptr;  // not firing here: nothing to resolve
  // The alert's own labels and start, now with an end.
  auto resolved = std::make_shared<Notification>(*alert);
  resolved->Metadata["ends_at"] = std::to_string(nowNanos);
  resolved->Metadata["resolved_by"] = n->Text;
  return resolved;
}

std::string AlertPreview(const AlertmanagerOutputConfig& settings, const Notification& toSend, int64_t nowNanos) {
  return ShapeOf(settings)->Body(toSend, nowNanos, nowNanos);
}

Result<std::shared_ptr<AlertmanagerOutput>> NewAlertmanagerOutput(const AlertmanagerOutputConfig& s,
                                                                  std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::Discard();
  if (Error e = CheckAlertmanagerOutputConfig(s)) return e;
  std::shared_ptr<const AlertShape> shape = ShapeOf(s);

  std::shared_ptr<AlertmanagerOutput> out(new AlertmanagerOutput());
  out->logger = logger;
  out->resendInterval = s.ResendInterval;
  out->firing = std::make_unique<FiringAlerts>(s.StateFile, logger);
  out->episodes = std::make_shared<AlertEpisodes>();
  out->firing->Load();
  for (const std::string& url : s.URLs) {
    auto peer = std::make_unique<AlertmanagerPeer>(s, url, shape, out->episodes);
    DeliveryQueueConfig qc;
    qc.outputID = peer->id();
    if (s.BufferEnabled) {
      DiskBufferConfig bc;
      bc.Enabled = true;
      bc.Directory = JoinPath(s.BufferDirectory, PeerDirectory(HostPort(url)));
      bc.MaxSize = kDefaultBufferMaxSize;
      bc.MaxCount = kDefaultBufferMaxCount;
      bc.FlushInterval = s.BufferFlushSeconds > 0 ? s.BufferFlushSeconds : kDefaultBufferFlushSeconds;
      bc.UseCompression = true;
      bc.SharedGauges = false;
      Result<std::unique_ptr<DiskBuffer>> b = NewDiskBuffer(bc, logger);
      if (!b.ok()) return Error::Wrap("failed to create disk buffer", b.error());
      qc.buffer = std::move(b).value();
    }
    qc.flushInterval = s.FlushInterval;
    qc.maxInFlight = s.MaxInFlight;
    qc.queueSize = s.QueueSize;
    qc.maxBytes = s.QueueMaxBytes;
    qc.texts.unreachableBuffering = "Alertmanager unreachable, buffering alerts";
    qc.texts.unreachableHolding = "Alertmanager unreachable, holding alerts in memory";
    qc.texts.failedBuffered = "Failed to send to Alertmanager, buffered to disk for retry";
    qc.texts.failedHeld = "Failed to send to Alertmanager, kept in memory for retry";
    qc.texts.reachableAgain = "Alertmanager reachable again";
    qc.texts.rejected = "Alertmanager rejected alert";
    qc.texts.sent = "Alert sent to Alertmanager";
    qc.texts.workerFailed = "Alertmanager delivery worker failed";
    peer->queue = std::make_unique<DeliveryQueue>(std::move(qc), *peer, logger);
    logger->Info("Alertmanager peer configured", {{"output_id", peer->id()}, {"url", peer->url()}});
    out->peers.push_back(std::move(peer));
  }
  // A restart sends what is still firing once the first interval has passed
  // (Alertmanager holds each alert for four intervals).
  out->lastResend = std::chrono::steady_clock::now();
  AlertmanagerOutput* raw = out.get();
  out->task.Start(
      kTaskPeriod, [raw] { raw->tick(); }, PeriodicTask::OnStop::kFinalTick,
      [raw](std::string_view what) { raw->logger->Error("Alertmanager resend task failed", {{"error", what}}); });
  return out;
}

AlertmanagerOutput::~AlertmanagerOutput() {
  task.Stop();
  for (auto& peer : peers) peer->queue.reset();
}

void AlertmanagerOutput::SetAlertLog(std::shared_ptr<AlertLog> log) {
  if (!peers.empty()) peers.front()->queue->SetAlertLog(std::move(log));
}

Error AlertmanagerOutput::Send(const CallContext&, std::shared_ptr<const Notification> n) {
  if (!n) return Error::New("notification cannot be nil");
  std::shared_lock lock(mu);
  if (closed) return Error::New("output closed");
  const int64_t now = Timestamp::Now().unix_nanos;
  if (std::shared_ptr<const Notification> alert = AlertToSend(*firing, std::move(n), now)) {
    if (!IsFiring(*alert) && !alert->AlertKey.empty()) episodes->Resolved(AlertEpisodes::IdOf(*alert), now);
    deliver(alert);
  }
  return Error();
}

void AlertmanagerOutput::deliver(const std::shared_ptr<const Notification>& n) {
  for (auto& peer : peers) peer->queue->Accept(n, peer->Lane(*n));
}

void AlertmanagerOutput::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastResend >= resendInterval) {
    lastResend = now;
    const std::vector<std::shared_ptr<const Notification>> alerts = firing->All();
    std::shared_lock lock(mu);
    if (!closed && !alerts.empty()) {
      for (auto& peer : peers) {
        // A peer that is down or still catching up gets its backlog first.
        if (!peer->queue->Reachable() || peer->queue->Now().onDisk > 0) continue;
        for (const auto& n : alerts) peer->queue->Accept(n, peer->Lane(*n));
      }
    }
  }
  firing->WriteIfChanged();
}

void AlertmanagerOutput::Drain(const CallContext& ctx) {
  for (auto& peer : peers) peer->queue->Drain(ctx);
}

Error AlertmanagerOutput::Close() {
  {
    std::unique_lock lock(mu);
    if (closed) return Error();
    closed = true;
  }
  task.Stop();  // with a last write of the store
  for (auto& peer : peers) peer->queue->Close();
  return Error();
}

std::vector<AlertmanagerOutput::PeerState> AlertmanagerOutput::Peers() const {
  std::vector<PeerState> out;
  for (const auto& peer : peers) out.push_back({peer->id(), peer->queue->Reachable(), peer->queue->Now()});
  return out;
}

}  // namespace vantrel
