// The Alertmanager output, registered as "alertmanager": every notification
// becomes an alert (alert_form.h) posted to "/api/v2/alerts" of each
// configured peer of one Alertmanager cluster, as Prometheus sends to all of
// them; the cluster de-duplicates, groups, routes and notifies. Two vantrel
// instances with one configuration therefore make one notification.
//
// Lifecycle: an alert that can be answered (a link down, a rule with a
// resolve expression; Notification::AlertKey) fires until its answer comes,
// which sends the same labels with `endsAt` (Alertmanager then notifies
// "resolved"); meanwhile it is sent again every `resendInterval`, also after
// a restart (FiringAlerts keeps them in the state directory). Firing alerts
// carry `endsAt` = now + 4 resend intervals, as Prometheus does, so that
// Alertmanager resolves them by itself if both instances of a pair are gone
// for good. Any other notification is a one-shot event: `endsAt` = start +
// `eventTTL` (measured from its post when that comes later, so that an event
// held back while Alertmanager was down still shows).
//
// Delivery: each peer has its own DeliveryQueue (output id
// "alertmanager:<host:port>" in logs and metrics): back-off, disk buffer in a
// directory of its own, replay, refusals (400, 413, 422) kept in the peer's
// rejected_alerts.json. A peer that is down or behind is not sent resends:
// its backlog goes first, and the next resend after it catches up. A peer
// that comes back is sent a firing post that another peer took and that has
// been resolved since with its end (AlertEpisodes), so that the cluster does
// not notify that episode a second time.
//
// Threads: Send from any thread (never waits on a peer or the disk); Drain
// and Close from the thread that shuts down; the resend task is a thread of
// this output. Owns its peers, their queues and the FiringAlerts. Lock order:
// `mu` (Send reads, Close writes) before the queues' and the store's locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/periodic_task.h"
#include "core/rw_mutex.h"
#include "logging/logger.h"
#include "output/alert_log.h"
#include "output/alertmanager/alert_form.h"
#include "output/alertmanager/firing_alerts.h"
#include "output/delivery/delivery_queue.h"
#include "output/output.h"

namespace vantrel {

struct AlertmanagerOutputConfig {
  std::vector<std::string> URLs;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(10)};
  std::chrono::seconds ResendInterval{60};
  std::chrono::seconds EventTTL{300};
  LabelSet ExternalLabels;
  std::string Username;
  std::string Password;
  std::string BearerToken;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  bool BufferEnabled = true;
  std::string BufferDirectory;  // each peer gets a directory below it
  int64_t BufferFlushSeconds = 5;  // 0 or less: 5
  std::chrono::seconds FlushInterval{30};
  size_t MaxInFlight = 4;
  size_t QueueSize = 10000;
  int64_t QueueMaxBytes = kDefaultQueueMaxBytes;  // 0 or less: the default
  std::string StateFile;  // the firing alerts; "" keeps none
  // The status page's address ("http://host:port/"), for generatorURL; "" none.
  std::string GeneratorURL;
  // The channel label: where the chat output would post; null: the
  // notification's own channel.
  std::function<std::string(const Notification&)> ChannelOf;
};

// The output's settings from the configuration: durations from seconds, the
// buffer directory under the state directory unless given, the state file in
// the state directory.
AlertmanagerOutputConfig AlertmanagerOutputConfigFrom(const Config& config);

class AlertmanagerPeer;
class AlertEpisodes;

class AlertmanagerOutput : public Output {
 public:
  ~AlertmanagerOutput() override;
  std::string ID() const override { return "alertmanager"; }
  Error Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) override;
  void Drain(const CallContext& ctx) override;
  Error Close() override;
  // Where the first peer's queue reports what became of each notification;
  // set it only when no other output does. Before the first Send.
  void SetAlertLog(std::shared_ptr<AlertLog> log);

  struct PeerState {
    std::string id;  // "alertmanager:<host:port>"
    bool reachable = true;
    DeliveryQueue::State queue;
  };
  std::vector<PeerState> Peers() const;

 private:
  friend Result<std::shared_ptr<AlertmanagerOutput>> NewAlertmanagerOutput(const AlertmanagerOutputConfig& settings,
                                                                           std::shared_ptr<Logger> logger);
  AlertmanagerOutput() = default;
  void deliver(const std::shared_ptr<const Notification>& n);
  void tick();  // the task: resends when due, writes the store

  std::shared_ptr<Logger> logger;
  std::chrono::seconds resendInterval{60};
  std::unique_ptr<FiringAlerts> firing;
  std::shared_ptr<AlertEpisodes> episodes;  // shared with the peers
  std::vector<std::unique_ptr<AlertmanagerPeer>> peers;
  mutable WriterPreferringSharedMutex mu;
  bool closed = false;  // guarded by mu
  std::chrono::steady_clock::time_point lastResend{};  // the task's own
  PeriodicTask task;
};

// What Send hands the peers for `n`, the firing alerts changed as Send
// changes them: `n` itself (a one-shot event), `n` with its start (a firing
// alert), the alert it answers with "ends_at" (a resolution); null when it
// answers nothing firing here.
std::shared_ptr<const Notification> AlertToSend(FiringAlerts& firing, std::shared_ptr<const Notification> n,
                                                int64_t nowNanos);
// The body a peer would post for `toSend` at `nowNanos` (for --test).
std::string AlertPreview(const AlertmanagerOutputConfig& settings, const Notification& toSend, int64_t nowNanos);

// Checks what a configuration can break (addresses, two addresses of one
// peer, TLS files readable) without contacting a peer: for --check-config
// and start-up.
Error CheckAlertmanagerOutputConfig(const AlertmanagerOutputConfig& settings);

// Builds the output, loads the firing alerts and starts the queues and the
// task. Errors: "invalid alertmanager url %q: %w", "failed to create disk
// buffer: %w".
Result<std::shared_ptr<AlertmanagerOutput>> NewAlertmanagerOutput(const AlertmanagerOutputConfig& settings,
                                                                  std::shared_ptr<Logger> logger);

}  // namespace vantrel
