/*
 * Counts what the service does in a private Prometheus registry and answers HTTP requests for the
 * metrics page, health, readiness and pages supplied by a callback. NewMetrics registers the
 * metrics, then starts the server and the uptime task, both of which work on the heap-allocated
 * Impl through a raw pointer; the destructor stops them before Impl goes. The counting methods
 * write through pointers fixed at start-up, or through label look-ups. A request passes the
 * password check in Handle, then goes to a page by its path. The callbacks set later by the owner
 * are the state that hooks_mu guards.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "core/json.h"
#include "core/periodic_task.h"
#include "core/timestamp.h"
#include "core/token_bucket.h"
#include "metrics/counter_cache.h"
#include "core/thread_priority.h"
#include "metrics/http_server.h"
#include "metrics/process_collector.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {

constexpr std::chrono::seconds kUptimeInterval{15};
// vantrel_message_processing_seconds, in seconds.
constexpr std::array<double, 12> kProcessingTimeBounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,   1,    2.5,   5,    10};
// The tally's bucket array needs one slot per bound plus one for +Inf: 12 bounds give 13. Changing
// the bounds without kBuckets stops the build here instead of upsetting the merge in Metrics::Add.
static_assert(Metrics::IntakeTally::kBuckets == kProcessingTimeBounds.size() + 1);
constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kJson = "application/json";

// Converts before dividing, so fractions survive: 2,500,000 ns gives 0.0025.
double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

// State behind Metrics, kept at a fixed heap address because the server's callbacks and the uptime
// task hold a raw pointer to it. Members are destroyed in reverse order of declaration, which is
// why ~Metrics stops the task and the server explicitly first.
struct Metrics::Impl {
  std::shared_ptr<Logger> logger;
  MetricsSettings settings;
  // Taken from the steady clock, so setting the wall clock does not make the uptime jump.
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();

  // The private registry with the service's own metrics; the metrics page
  // also collects the shared metrics and the two standard collectors.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Filled in NewMetrics before the server starts and left alone afterwards, so Render can read it
  // without a lock.
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables;

  // The raw metric pointers below are not owned here: the objects belong to families in `registry`
  // and stay valid as long as it lives. NewMetrics sets them before an instance is handed out, so
  // the counting methods use them without a null test.
  prometheus::Gauge* uptime = nullptr;
  prometheus::Counter* messages_received = nullptr;
  prometheus::Counter* messages_processed = nullptr;
  prometheus::Counter* messages_failed = nullptr;
  prometheus::Counter* udp_receive_errors = nullptr;
  // [transport][format], created at start so a message costs no label lookup.
  prometheus::Counter* by_transport[3][2] = {};
  prometheus::Histogram* processing_time = nullptr;
  // Kept as families rather than single metrics because the plugin label is known only when a
  // plugin is tracked or reports something.
  prometheus::Family<prometheus::Counter>* plugin_errors_total = nullptr;
  prometheus::Family<prometheus::Histogram>* plugin_processing_time = nullptr;
  // Activity; label values come from the configuration.
  std::unique_ptr<CounterCache<2>> rule_matches;
  std::unique_ptr<CounterCache<3>> notifications;
  std::unique_ptr<CounterCache<2>> silenced;
  std::unique_ptr<CounterCache<3>> link_events;
  prometheus::Gauge* storms_active = nullptr;
  prometheus::Counter* storm_suppressed = nullptr;
  prometheus::Gauge* reload_successful = nullptr;
  prometheus::Gauge* reload_success_time = nullptr;

  // Guards readiness_check, health_detail and extra_handler; a leaf lock: callbacks are
  // copied out and called after it is released.
  std::shared_mutex hooks_mu;
  std::function<bool()> readiness_check;
  std::function<ValueMap()> health_detail;
  ExtraHandler extra_handler;

  // Null when the port could not be bound.
  std::unique_ptr<metrics_http::HttpServer> server;

  // Sets the uptime gauge every 15 seconds.
  PeriodicTask uptime_task;

  // Turned-away clients are logged at most once a minute per address.
  KeyedTokenBuckets unauthorizedLog{1.0 / 60, 1, 1024};

  std::string Render() const;
  // Whether `req` needs the password, and whether checking it takes a
  // password hash (a slow request) rather than a look-up.
  bool Guarded(const metrics_http::HttpRequest& req) const;
  bool NeedsPasswordCheck(const metrics_http::HttpRequest& req) const;
  metrics_http::HttpResponse Unauthorized(const metrics_http::HttpRequest& req);
  metrics_http::HttpResponse Handle(const metrics_http::HttpRequest& req);
  metrics_http::HttpResponse HandleMetrics(const metrics_http::HttpRequest& req);
  metrics_http::HttpResponse HandleHealth();
  metrics_http::HttpResponse HandleReady();
};

// Collects afresh on each call, joins the families of the collectables into one list and
// serializes it as text. The sort is stable, so families with equal names keep the order of
// `collectables`. Exceptions are left to HandleMetrics.
std::string Metrics::Impl::Render() const {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : collectables) {
    std::vector<prometheus::MetricFamily> part = c->Collect();
    // `part` is a temporary list, so its families are moved instead of copying their strings and
    // samples.
    families.insert(families.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  // Families by name, as scrapers and people expect to read them.
  std::stable_sort(
      families.begin(), families.end(),
      [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) { return a.name < b.name; });
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The metrics path is tested before the two probe paths, so AuthMetrics decides even if Path is
// set to "/health". With AuthMetrics false, "/metrics" is open while "/" and unknown paths still
// need the password.
bool Metrics::Impl::Guarded(const metrics_http::HttpRequest& req) const {
  if (!settings.Auth) return false;
  if (req.path == settings.Path) return settings.AuthMetrics;
  return req.path != "/health" && req.path != "/ready";
}

// The server asks this through options.slow before the request is handled. A request without
// credentials counts as quick: it has no password to hash. Credentials that Known recognises are
// quick too.
bool Metrics::Impl::NeedsPasswordCheck(const metrics_http::HttpRequest& req) const {
  if (!Guarded(req)) return false;
  const std::string authorization = req.Header("Authorization");
  return !authorization.empty() && !settings.Auth->Known(authorization);
}

metrics_http::HttpResponse Metrics::Impl::Unauthorized(const metrics_http::HttpRequest& req) {
  // The limit applies to the log line alone; a client over its limit still gets its 401. The
  // credentials are kept out of the log.
  if (unauthorizedLog.Allow(req.client)) {
    logger->Warn("Unauthorized request to the metrics port", {{"client", req.client}, {"path", req.path}});
  }
  metrics_http::HttpResponse res;
  res.status = 401;
  // HTTP requires this header on a 401; it is also what makes a browser ask for a user and
  // password.
  res.headers.emplace_back("WWW-Authenticate", metrics_http::BasicAuth::kChallenge);
  res.body = "401 unauthorized\n";
  return res;
}

// The password check comes first, so a client without credentials gets 401 for an unknown path
// too, not 404. The built-in paths are matched before the extra handler, which therefore cannot
// replace them.
metrics_http::HttpResponse Metrics::Impl::Handle(const metrics_http::HttpRequest& req) {
  if (Guarded(req) && !settings.Auth->Check(req.Header("Authorization"))) return Unauthorized(req);
  if (req.path == settings.Path) return HandleMetrics(req);
  if (req.path == "/health") return HandleHealth();
  if (req.path == "/ready") return HandleReady();
  ExtraHandler extra;
  {
    // Copying under the lock keeps the callable alive for this request even if SetExtraHandler
    // replaces it meanwhile, and lets the handler itself call a setter without deadlock.
    std::shared_lock lock(hooks_mu);
    extra = extra_handler;
  }
  if (extra) {
    try {
      // An empty optional means the handler does not know the path either, and control falls
      // through to the 404 below.
      if (std::optional<metrics_http::HttpResponse> answer = extra(req)) return std::move(*answer);
    } catch (const std::exception& e) {
      // The exception text goes to the log while the client gets a fixed body, unlike
      // HandleMetrics, which sends the text along.
      logger->Error("Failed to answer request", {{"path", req.path}, {"error", e.what()}});
      metrics_http::HttpResponse res;
      res.status = 500;
      res.body = "500 internal server error\n";
      return res;
    }
  }
  metrics_http::HttpResponse res;
  res.status = 404;
  res.body = "404 page not found\n";
  return res;
}

// Builds the whole page in `body` before touching the response, so a failure while collecting or
// serializing gives a clean 500 instead of a truncated page.
metrics_http::HttpResponse Metrics::Impl::HandleMetrics(const metrics_http::HttpRequest& req) {
  metrics_http::HttpResponse res;
  std::string body;
  try {
    body = Render();
  } catch (const std::exception& e) {
    res.status = 500;
    res.body = std::string("An error has occurred while serializing metrics: ") + e.what() + "\n";
    return res;
  }
  // Set for the gzip case as well: the content type describes the text after unpacking, and
  // Content-Encoding tells how it was packed.
  res.content_type = kTextFormat;
  if (metrics_http::AcceptsGzip(req.Header("Accept-Encoding"))) {
    Result<std::string> packed = metrics_http::Gzip(body);
    // The header is added only once packing has succeeded, so it always matches the body. If Gzip
    // fails, the page goes out unpacked, which costs bandwidth but loses no scrape.
    if (packed.ok()) {
      res.headers.emplace_back("Content-Encoding", "gzip");
      res.body = std::move(packed.value());
      return res;
    }
  }
  res.body = std::move(body);
  return res;
}

// Answers "ok" whenever the object can be built and encoded; the detail callback adds fields but
// does not change the status code unless it throws.
metrics_http::HttpResponse Metrics::Impl::HandleHealth() {
  std::function<ValueMap()> detail;
  {
    std::shared_lock lock(hooks_mu);
    detail = health_detail;
  }
  metrics_http::HttpResponse res;
  res.content_type = kJson;
  // Covers both the callback and the JSON encoding, so an exception from either becomes a 500 and
  // does not reach the server.
  try {
    ValueMap object{{"status", "ok"}, {"timestamp", Timestamp::Now().ToRFC3339()}};
    if (detail) {
      ValueMap extra = detail();
      for (const auto& [key, value] : extra) object.Set(key, value);
    }
    res.body = ToJson(DynamicValue(std::move(object)));
    res.body.push_back('\n');
  } catch (const std::exception& e) {
    logger->Error("Failed to encode health response", {{"error", e.what()}});
    res.status = 500;
    // A literal, so the error answer does not depend on the encoding that may just have failed.
    res.body = "{\"status\":\"error\"}\n";
  }
  return res;
}

// Without a callback the answer is ready, 200. With one, false or an exception gives 503, the
// status by which load balancers and supervisors hold traffic back.
metrics_http::HttpResponse Metrics::Impl::HandleReady() {
  std::function<bool()> check;
  {
    std::shared_lock lock(hooks_mu);
    check = readiness_check;
  }
  bool ready = true;
  if (check) {
    try {
      ready = check();
    } catch (const std::exception&) {
      ready = false;  // a readiness test that cannot answer does not report ready
    }
  }
  metrics_http::HttpResponse res;
  res.content_type = kJson;
  res.status = ready ? 200 : 503;
  res.body = ready ? "{\"status\":\"ready\"}\n" : "{\"status\":\"not_ready\"}\n";
  return res;
}

// Has three outcomes: an error for a port of 0 or less, a null pointer when disabled, and
// otherwise an object, even if its server could not start. For example, port 0 is an error, while
// port 70000 yields an object that counts but serves nothing.
Result<std::shared_ptr<Metrics>> Metrics::NewMetrics(MetricsSettings settings, std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::Discard();
  if (!settings.Enabled) {
    logger->Info("Metrics collection disabled");
    // This is a success that holds a null pointer, so callers must test the pointer as well as the
    // result.
    return std::shared_ptr<Metrics>();
  }
  if (settings.Port <= 0) {
    return Error::New("invalid metrics port: " + std::to_string(settings.Port));
  }
  if (settings.Path.empty()) settings.Path = "/metrics";

  auto impl = std::make_unique<Impl>();
  impl->logger = logger;
  // Copied after the empty path has been replaced, because Guarded and Handle compare requests
  // with this stored Path.
  impl->settings = settings;
  Impl& m = *impl;
  prometheus::Registry& reg = *m.registry;

  // The empty label set creates the one unlabelled series at once, so it is on the page from the
  // first scrape, before anything has happened.
  m.uptime = &prometheus::BuildGauge()
                  .Name("vantrel_uptime_seconds")
                  .Help("The uptime of the vantrel service in seconds")
                  .Register(reg)
                  .Add({});
  m.messages_received = &prometheus::BuildCounter()
                             .Name("vantrel_messages_received_total")
                             .Help("The total number of syslog messages received")
                             .Register(reg)
                             .Add({});
  m.messages_processed = &prometheus::BuildCounter()
                              .Name("vantrel_messages_processed_total")
                              .Help("The total number of messages successfully processed")
                              .Register(reg)
                              .Add({});
  m.messages_failed = &prometheus::BuildCounter()
                           .Name("vantrel_messages_failed_total")
                           .Help("The total number of messages that failed processing")
                           .Register(reg)
                           .Add({});
  {
    auto& family = prometheus::BuildCounter()
                       .Name("vantrel_messages_by_transport_total")
                       .Help("The total number of parsed messages by transport (tcp, udp, tls) and format")
                       .Register(reg);
    // The order of both lists must follow the enumerators of Transport and Format, since
    // MessageParsed and Add use those values as indexes. kTLS with kRFC3164 is [2][1], labelled
    // "tls" and "rfc3164".
    const char* const transports[] = {"tcp", "udp", "tls"};
    const char* const formats[] = {"rfc5424", "rfc3164"};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) m.by_transport[i][j] = &family.Add({{"transport", transports[i]}, {"format", formats[j]}});
    }
  }
  // The label names here and in the caches below stand in the same order as the values passed to
  // Get in RuleMatched, Notified, Silenced and LinkEvent. Change both together, or values end up
  // under the wrong label.
  m.rule_matches = std::make_unique<CounterCache<2>>(&prometheus::BuildCounter()
                                                          .Name("vantrel_rule_matches_total")
                                                          .Help("The total number of messages each rule matched")
                                                          .Register(reg),
                                                      std::array<std::string, 2>{"plugin", "rule"});
  m.notifications = std::make_unique<CounterCache<3>>(
      &prometheus::BuildCounter()
           .Name("vantrel_notifications_total")
           .Help("The total number of notifications handed to the outputs, per channel")
           .Register(reg),
      std::array<std::string, 3>{"plugin", "channel", "severity"});
  m.silenced = std::make_unique<CounterCache<2>>(
      &prometheus::BuildCounter()
           .Name("vantrel_notifications_silenced_total")
           .Help("The total number of notifications held back by a silence, per channel")
           .Register(reg),
      std::array<std::string, 2>{"plugin", "channel"});
  m.link_events = std::make_unique<CounterCache<3>>(
      &prometheus::BuildCounter()
           .Name("vantrel_link_events_total")
           .Help("The total number of interface up/down reports recognised")
           .Register(reg),
      std::array<std::string, 3>{"plugin", "vendor", "status"});
  m.storms_active = &prometheus::BuildGauge()
                         .Name("vantrel_storms_active")
                         .Help("The number of notification storms being aggregated")
                         .Register(reg)
                         .Add({});
  m.storm_suppressed = &prometheus::BuildCounter()
                            .Name("vantrel_storm_suppressed_total")
                            .Help("The total number of notifications folded into storm summaries")
                            .Register(reg)
                            .Add({});
  m.reload_successful = &prometheus::BuildGauge()
                             .Name("vantrel_config_last_reload_successful")
                             .Help("Whether the last configuration reload attempt was successful")
                             .Register(reg)
                             .Add({});
  m.reload_success_time = &prometheus::BuildGauge()
                               .Name("vantrel_config_last_reload_success_timestamp_seconds")
                               .Help("Timestamp of the last successful configuration reload")
                               .Register(reg)
                               .Add({});
  // A new gauge reads 0, which here would mean a failed reload, so it is set to 1 before the first
  // scrape can see it.
  m.reload_successful->Set(1);
  m.reload_success_time->SetToCurrentTime();
  m.udp_receive_errors = &prometheus::BuildCounter()
                              .Name("vantrel_udp_receive_errors_total")
                              .Help("The total number of UDP datagrams dropped by the kernel before they were read")
                              .Register(reg)
                              .Add({});
  // Uses the same bounds as IntakeTally::ObserveProcessingTime, so buckets counted locally can be
  // added to this histogram one for one.
  m.processing_time = &prometheus::BuildHistogram()
                           .Name("vantrel_message_processing_seconds")
                           .Help("The time taken to process messages")
                           .Register(reg)
                           .Add({}, prometheus::Histogram::BucketBoundaries(kProcessingTimeBounds.begin(),
                                                                            kProcessingTimeBounds.end()));
  m.plugin_errors_total = &prometheus::BuildCounter()
                               .Name("vantrel_plugin_errors_total")
                               .Help("The total number of plugin errors")
                               .Register(reg);
  m.plugin_processing_time = &prometheus::BuildHistogram()
                                  .Name("vantrel_plugin_processing_seconds")
                                  .Help("The time taken by each plugin to process messages")
                                  .Register(reg);

  // Must be complete before the server starts below, since a request may call Render from then on.
  m.collectables = {std::make_shared<RuntimeCollector>(settings.Version), std::make_shared<ProcessCollector>(),
                    m.registry, SharedMetricsCollectable()};

  // Stays valid after `impl` is moved into the Metrics object, because the move passes on
  // ownership and leaves the Impl where it is.
  Impl* self = impl.get();
  logger->Info("Starting metrics server", {{"address", settings.ListenAddress},
                                          {"port", settings.Port},
                                          {"path", settings.Path},
                                          {"basic_auth", settings.Auth != nullptr}});
  // Tested on the 64-bit value before the cast to int below, so a huge number cannot wrap into a
  // valid port. It is logged like a failed bind, and the object is still returned.
  if (settings.Port > 65535) {
    logger->Error("Metrics server error",
                  {{"error", "listen tcp :" + std::to_string(settings.Port) + ": invalid port"}});
  } else {
    metrics_http::HttpServerOptions options;
    options.host = settings.ListenAddress;
    options.port = static_cast<int>(settings.Port);
    // A password is hashed on a thread of its own, so that a wrong one (or a
    // first scrape) costs the other clients nothing.
    options.slow = [self](const metrics_http::HttpRequest& req) { return self->NeedsPasswordCheck(req); };
    // Every path and every method goes through one handler, so a POST to
    // "/ready" is answered like a GET.
    options.handler = [self](const metrics_http::HttpRequest& req) { return self->Handle(req); };
    // Readers of the page and scrapers wait when the CPU is short; a syslog
    // message the intake does not read in time is lost for good.
    options.nice = kLowestNice;
    options.logger = logger;
    auto started = metrics_http::HttpServer::Start(std::move(options));
    if (!started.ok()) {
      logger->Error("Metrics server error",
                    {{"error", "listen tcp :" + std::to_string(settings.Port) + ": " + started.error().message()}});
    } else {
      // Left null on both failure paths, which BoundPort reports as 0 and Shutdown as success.
      m.server = std::move(started).value();
    }
  }

  // The gauge changes only on a tick, so a scrape may read an uptime that is up to an interval
  // old.
  m.uptime_task.Start(
      kUptimeInterval, [self] { self->uptime->Set(Seconds(std::chrono::steady_clock::now() - self->start_time)); });
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Metrics>(new Metrics(std::move(impl)));
}

Metrics::Metrics(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the two users of the raw Impl pointer while its fields still exist. Left to the default
// order, unauthorizedLog would be destroyed before the server, although Unauthorized may still be
// using it for a request.
Metrics::~Metrics() {
  impl_->uptime_task.Stop();
  impl_->server.reset();
}

void Metrics::MessageReceived() { impl_->messages_received->Increment(); }
// The enumerators serve directly as indexes into the 3 by 2 table, so a new transport or format
// needs a larger table here and in IntakeTally.
void Metrics::MessageParsed(Transport transport, Format format) {
  impl_->by_transport[static_cast<int>(transport)][static_cast<int>(format)]->Increment();
}
void Metrics::MessageProcessed() { impl_->messages_processed->Increment(); }
void Metrics::MessageFailed() { impl_->messages_failed->Increment(); }
void Metrics::UDPReceiveErrors(uint64_t n) { impl_->udp_receive_errors->Increment(static_cast<double>(n)); }

void Metrics::ObserveProcessingTime(std::chrono::nanoseconds d) { impl_->processing_time->Observe(Seconds(d)); }

// Finds the first bound not below the value. 5 ms is 0.005 and lands in bucket 1, 7 ms in bucket 2
// (up to 0.01), and 12 s, above the last bound of 10, in bucket 12, the +Inf one.
void Metrics::IntakeTally::ObserveProcessingTime(std::chrono::nanoseconds d) {
  const double seconds = Seconds(d);
  // The histogram's rule: a value on a bound belongs to that bound's bucket.
  const auto bucket = std::lower_bound(kProcessingTimeBounds.begin(), kProcessingTimeBounds.end(), seconds) -
                      kProcessingTimeBounds.begin();
  ++buckets_[static_cast<size_t>(bucket)];
  sum_ += seconds;
  // Counted separately so that Add can tell from one number whether there is anything to merge
  // into the histogram.
  ++observed_;
}

// Skips zero counts, so a run of messages touches just the shared counters it changed. The
// counters are updated one after another, so a scrape in between can see the received count ahead
// of the processed one.
void Metrics::Add(IntakeTally& t) {
  if (t.received_ != 0) impl_->messages_received->Increment(static_cast<double>(t.received_));
  if (t.failed_ != 0) impl_->messages_failed->Increment(static_cast<double>(t.failed_));
  if (t.processed_ != 0) impl_->messages_processed->Increment(static_cast<double>(t.processed_));
  for (int transport = 0; transport < 3; ++transport) {
    for (int format = 0; format < 2; ++format) {
      const int64_t n = t.parsed_[transport][format];
      if (n != 0) impl_->by_transport[transport][format]->Increment(static_cast<double>(n));
    }
  }
  if (t.observed_ != 0) {
    // Reused by later calls on the same thread, which saves an allocation per merge; assign also
    // converts the counts to the doubles that ObserveMultiple takes. It needs exactly one entry
    // per histogram bucket, +Inf included, and not cumulative.
    thread_local std::vector<double> increments;
    increments.assign(t.buckets_.begin(), t.buckets_.end());
    impl_->processing_time->ObserveMultiple(increments, t.sum_);
  }
  // Without this reset the next Add of the same tally would count these messages again.
  t = IntakeTally();
}

void Metrics::RuleMatched(std::string_view plugin, std::string_view rule) {
  impl_->rule_matches->Get({plugin, rule}).Increment();
}

void Metrics::Notified(std::string_view plugin, std::string_view channel, std::string_view severity) {
  impl_->notifications->Get({plugin, channel, severity}).Increment();
}

void Metrics::Silenced(std::string_view plugin, std::string_view channel) {
  impl_->silenced->Get({plugin, channel}).Increment();
}

void Metrics::LinkEvent(std::string_view plugin, std::string_view vendor, std::string_view status) {
  impl_->link_events->Get({plugin, vendor, status}).Increment();
}

void Metrics::StormSuppressed() { impl_->storm_suppressed->Increment(); }
// Sets the gauge to the given total; it is not a change to add, so callers pass the number of
// storms now active.
void Metrics::StormsActive(int64_t count) { impl_->storms_active->Set(static_cast<double>(count)); }

// A failed reload clears the success flag but keeps the old timestamp, so the page still tells how
// old the running configuration is.
void Metrics::ConfigReloaded(bool ok) {
  impl_->reload_successful->Set(ok ? 1 : 0);
  if (ok) impl_->reload_success_time->SetToCurrentTime();
}

// Add creates the series at 0 or returns the one already there, so tracking a plugin again, for
// instance after a reload, does not reset its count.
void Metrics::TrackPlugin(const std::string& plugin_id) {
  impl_->plugin_errors_total->Add({{"plugin", plugin_id}});
}

// Works for a plugin that was not tracked too: its series is then created here and first appears
// at 1.
void Metrics::PluginError(const std::string& plugin_id) {
  impl_->plugin_errors_total->Add({{"plugin", plugin_id}}).Increment();
}

// Looks the series up by label on each call. The bounds matter only when a plugin's histogram is
// first created; they end at 1 second, so a 3 second run is counted in +Inf.
void Metrics::ObservePluginProcessingTime(const std::string& plugin_id, std::chrono::nanoseconds d) {
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
  impl_->plugin_processing_time->Add({{"plugin", plugin_id}}, kBuckets).Observe(Seconds(d));
}

// This and the next method write to the shared metrics instead of this object's registry, so two
// Metrics objects would set the same gauges.
void Metrics::SetBufferSize(int64_t bytes) { SetBufferedBytes(bytes); }
void Metrics::SetMessagesBuffered(int64_t count) { SetBufferedMessages(count); }

// Waits for readers that are copying, not for a call in progress: a request that has already
// copied the old callback may still run it after this returns. What the old one refers to must
// outlive that call. The same holds for the two setters below.
void Metrics::SetReadinessCheck(std::function<bool()> check) {
  std::unique_lock lock(impl_->hooks_mu);
  impl_->readiness_check = std::move(check);
}

void Metrics::SetHealthDetail(std::function<ValueMap()> detail) {
  std::unique_lock lock(impl_->hooks_mu);
  impl_->health_detail = std::move(detail);
}

void Metrics::SetExtraHandler(ExtraHandler handler) {
  std::unique_lock lock(impl_->hooks_mu);
  impl_->extra_handler = std::move(handler);
}

// The counter holds a double, which is exact for whole numbers up to 2^53, so the cast loses
// nothing below that.
int64_t Metrics::MessagesReceived() const { return static_cast<int64_t>(impl_->messages_received->Value()); }
double Metrics::LastReloadSuccessTime() const { return impl_->reload_success_time->Value(); }
bool Metrics::LastReloadSuccessful() const { return impl_->reload_successful->Value() != 0; }

Error Metrics::Shutdown(const CallContext& ctx) {
  if (!impl_->server) return Error();
  impl_->logger->Info("Shutting down metrics server");
  // The server object is kept, and the uptime task and the counters carry on until destruction, so
  // other threads may still count during and after a shutdown.
  return impl_->server->Shutdown(ctx);
}

int Metrics::BoundPort() const { return impl_->server ? impl_->server->port() : 0; }

}  // namespace vantrel
