// Metrics holds the service's private metrics registry and serves it, with
// "/health" and "/ready", on its own HTTP port (every interface unless a
// listen address is set, every HTTP method alike, 404 elsewhere; the page
// behind a password when basic_auth.h's BasicAuth is set) through the
// event-driven server of
// http_server.h, so stray or slow clients cannot hold the probes up. Created
// once at start-up when metrics are enabled; counters and histograms are
// updated from many threads without a lock of ours. The readiness and health
// callbacks are guarded by hooksMu and called on the server's one thread with
// no lock held, so they must be safe to call at any time and return quickly
// (every other request waits meanwhile). Owns the HTTP server (stopped by
// Shutdown or destruction) and the uptime task (15 s ticks; stopped and
// joined by destruction). The metrics page also carries the shared metrics of
// shared_metrics.h and the collectors of process_collector.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/activity.h"
#include "core/call_context.h"
#include "core/dynamic_value.h"
#include "core/error.h"
#include "logging/logger.h"
#include "metrics/basic_auth.h"
#include "metrics/http_server.h"

namespace vantrel {

struct MetricsSettings {
  bool Enabled = true;
  // "" listens on every address; otherwise a host name or address literal.
  std::string ListenAddress;
  int64_t Port = 9090;
  std::string Path = "/metrics";  // empty means "/metrics"
  // When set, every page (the metrics page only unless AuthMetrics is
  // false) answers only requests with the right user and password; /health
  // and /ready stay open for supervisors.
  std::shared_ptr<metrics_http::BasicAuth> Auth;
  bool AuthMetrics = true;
  // The service's version, shown as the "version" label of vantrel_build_info
  // (empty: "dev").
  std::string Version;
};

class Metrics : public Activity {
 public:
  // Disabled: logs "Metrics collection disabled" and returns nullptr without
  // error. Port 0 or less: "invalid metrics port: %d". Otherwise logs
  // "Starting metrics server" and starts the HTTP server and the uptime task.
  // A port that cannot be bound is logged as "Metrics server error" and not
  // returned: the holder still counts, it just serves nothing. `logger` is the
  // "metrics" component logger.
  static Result<std::shared_ptr<Metrics>> NewMetrics(MetricsSettings settings, std::shared_ptr<Logger> logger);

  ~Metrics() override;

  // How a message arrived and how it was written, for the per-transport counts.
  enum class Transport { kTCP, kUDP, kTLS };
  enum class Format { kRFC5424, kRFC3164 };

  void MessageReceived();
  // Counts one parsed message in vantrel_messages_by_transport_total.
  void MessageParsed(Transport transport, Format format);
  void MessageProcessed();
  void MessageFailed();
  // Adds `n` datagrams that the kernel dropped before the UDP listener read them.
  void UDPReceiveErrors(uint64_t n);
  void ObserveProcessingTime(std::chrono::nanoseconds d);

  // The intake counts of a run of messages handled by one thread (one read's
  // worth), kept locally and added to the shared counters by Add: a busy
  // listener then touches the shared counters once per read, not four times
  // per message. Not thread-safe; one per thread.
  class IntakeTally {
   public:
    void Received() { ++received_; }
    void Failed() { ++failed_; }
    void Processed() { ++processed_; }
    void Parsed(Transport transport, Format format) {
      ++parsed_[static_cast<int>(transport)][static_cast<int>(format)];
    }
    // One message's processing time, into vantrel_message_processing_seconds.
    void ObserveProcessingTime(std::chrono::nanoseconds d);
    bool empty() const { return received_ == 0 && failed_ == 0 && processed_ == 0 && observed_ == 0; }
    // vantrel_message_processing_seconds: 12 bounds, then +Inf.
    static constexpr size_t kBuckets = 13;

   private:
    friend class Metrics;
    int64_t received_ = 0;
    int64_t failed_ = 0;
    int64_t processed_ = 0;
    int64_t parsed_[3][2] = {};
    int64_t observed_ = 0;
    double sum_ = 0;
    std::array<int64_t, kBuckets> buckets_{};  // not cumulative
  };
  // Adds `tally` to the shared counters and clears it.
  void Add(IntakeTally& tally);

  // A plugin's error counter, created at 0 when the plugin is loaded so that
  // its first error shows as an increase; PluginError adds one.
  void TrackPlugin(const std::string& plugin_id);
  void PluginError(const std::string& plugin_id);
  void ObservePluginProcessingTime(const std::string& plugin_id, std::chrono::nanoseconds d);
  // Set the shared buffered-bytes and buffered-messages gauges.
  void SetBufferSize(int64_t bytes);
  void SetMessagesBuffered(int64_t count);

  // Activity, counted in vantrel_rule_matches_total{plugin,rule},
  // vantrel_notifications_total{plugin,channel,severity},
  // vantrel_link_events_total{plugin,vendor,status}, vantrel_storms_active
  // and vantrel_storm_suppressed_total. Rule notifications and flap alerts
  // are in vantrel_notifications_total already.
  void RuleMatched(std::string_view plugin, std::string_view rule) override;
  void RuleNotified(std::string_view, std::string_view) override {}
  void Notified(std::string_view plugin, std::string_view channel, std::string_view severity) override;
  void LinkEvent(std::string_view plugin, std::string_view vendor, std::string_view status) override;
  void FlapAlert(std::string_view) override {}
  void StormStarted(std::string_view) override {}
  void StormSuppressed() override;
  void StormsActive(int64_t count) override;
  // vantrel_notifications_silenced_total{plugin,channel}.
  void Silenced(std::string_view plugin, std::string_view channel) override;

  // The outcome of a configuration reload: vantrel_config_last_reload_successful
  // (1 or 0) and, on success, vantrel_config_last_reload_success_timestamp_seconds.
  // Both start out as a success at the start time.
  void ConfigReloaded(bool ok);

  void SetReadinessCheck(std::function<bool()> check);
  void SetHealthDetail(std::function<ValueMap()> detail);
  // Answers the requests the metrics port does not know itself (the status
  // page at "/" and its API); nullopt: 404. Called on the server's one thread
  // with no lock of ours held, after the password check, so it must be quick.
  using ExtraHandler = std::function<std::optional<metrics_http::HttpResponse>(const metrics_http::HttpRequest&)>;
  void SetExtraHandler(ExtraHandler handler);

  // What the status page shows of the intake: vantrel_messages_received_total,
  // and the time of the last successful reload (Unix seconds; the start
  // time until one) and whether the last reload succeeded.
  int64_t MessagesReceived() const;
  double LastReloadSuccessTime() const;
  bool LastReloadSuccessful() const;

  // Logs "Shutting down metrics server" and stops the HTTP server: new
  // connections are refused at once, requests under way are waited for
  // until `ctx` ends (then its error is returned and destruction ends them),
  // then every connection is closed. Success at once when the server never
  // listened.
  Error Shutdown(const CallContext& ctx);

  // The port the server listens on (useful when tests ask for an ephemeral one); 0 before it binds.
  int BoundPort() const;

  struct Impl;

 private:
  explicit Metrics(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
