// The running service: Start brings vantrel's components up in order
// (logging, the state directory's lock, profiling listener, metrics, output
// manager with the chat and Alertmanager outputs, storm aggregator, silences,
// syslog parser, plugin registry and factory, plugins, plugin-metrics task,
// TCP and TLS servers, signal mailboxes, reload task, control socket, health,
// status page, serving tasks, UDP server); Wait blocks until a termination
// signal or a server failure; Shutdown stops them in reverse within the
// shutdown period. Driven by main on the main thread, one call after the other; not
// thread-safe. Owns every component and every background thread it starts
// (signal thread, profiling listener, plugin-metrics task, reload task,
// serving tasks, UDP receive threads) and stops and joins them in Shutdown,
// which must be called before the Service is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/error.h"
#include "intake/parser.h"
#include "intake/tcp_server.h"
#include "intake/tls.h"
#include "intake/udp_server.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "metrics/profiling.h"
#include "output/aggregator.h"
#include "output/alert_log.h"
#include "output/manager.h"
#include "control/control_socket.h"
#include "output/open_alerts.h"
#include "output/silence/silencer.h"
#include "plugins/factory.h"
#include "plugins/registry.h"
#include "runtime/config_holder.h"
#include "runtime/mailbox.h"
#include "runtime/reload.h"
#include "runtime/serving.h"
#include "runtime/signals.h"
#include "runtime/state_lock.h"

namespace vantrel {

struct ServiceSettings {
  Config config;                        // as loaded, with the --log-level override applied
  std::vector<ConfigWarning> warnings;  // the mistakes loading tolerated, logged at start
  std::string configPath;               // the --config value, read again on every reload
  std::string version;
};

class Service {
 public:
  // Starts every component. What the service cannot run without (its state
  // directory, the chat output, the parser, the plugins, the TLS certificate,
  // the signal thread) ends the process with status 1 through Logger::Fatal; metrics that fail
  // are logged and left out. A server that fails to serve is reported to Wait.
  static std::unique_ptr<Service> Start(ServiceSettings settings);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Blocks until SIGINT or SIGTERM (returns 0) or a server failure (returns 1,
  // so that a supervisor restarts the service), and logs which it was.
  int Wait();

  // Stops everything in reverse start order and returns `exitStatus`. When a
  // serving task does not end within the stop period, the process ends here
  // with `exitStatus` (_exit) and its connections are abandoned.
  int Shutdown(int exitStatus);

 private:
  Service(Config cfg, std::string configPath, std::string version);

  void StartLogging(std::vector<ConfigWarning> warnings);
  void LockStateDirectory();
  void StartMetrics();
  void StartOutputs();
  void StartChatOutput();
  void StartAlertmanagerOutput();
  void StartAggregator();
  void StartSilences();
  void StartControlSocket();
  void StartParser();
  void StartPlugins();
  void StartStatusPage();
  void MakeListeners();
  void StartSignals();
  void StartReloadTask();
  void StartServers();

  bool StopServers(const CallContext& stopCtx);
  void StopTasks();
  void StopPlugins(const CallContext& pluginCtx);
  void StopMetrics(const CallContext& metricsCtx);
  void CloseOutputs(CallContext::Clock::time_point deadline);

  // Members in start order: destroyed in reverse.
  const Config cfg_;
  const std::string configPath_;
  const std::string version_;
  std::shared_ptr<ConfigHolder> holder_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> syslogLogger_;
  std::shared_ptr<Logger> serverLogger_;
  std::shared_ptr<Logger> pluginLogger_;
  std::unique_ptr<StateLock> stateLock_;  // released when the process ends
  std::unique_ptr<ProfilingListener> profiling_;  // ends with the process
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<Logger> outputLogger_;
  std::shared_ptr<Manager> manager_;  // closed at the very end of shutdown
  std::shared_ptr<OpenAlerts> openAlerts_;  // shared by the plugins and the chat output
  std::shared_ptr<Aggregator> aggregator_;  // shut down just before the manager is closed
  std::shared_ptr<Silencer> silencer_;  // stopped before the aggregator
  std::shared_ptr<AlertLog> alertLog_;  // null when the status page is off
  // Where the chat output posts a notification, for the alert log, the
  // silences and the Alertmanager channel label; null without the chat output.
  std::function<std::string(const Notification&)> chatRouting_;
  std::shared_ptr<Parser> parser_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Factory> factory_;
  CallContext startCtx_;  // cancelled in shutdown once the servers have stopped, and at the end
  std::thread pluginMetricsTask_;
  std::shared_ptr<TCPServer> server_;
  std::shared_ptr<TLSContext> tlsContext_;  // read again on SIGHUP
  std::shared_ptr<TCPServer> tlsServer_;
  std::shared_ptr<Notifier> waitNotifier_;
  std::shared_ptr<Mailbox<int>> termQueue_;
  std::shared_ptr<Mailbox<int>> reloadQueue_;
  std::shared_ptr<Mailbox<Error>> serverErrors_;
  std::unique_ptr<ControlSocket> control_;  // stopped with the reload task
  std::unique_ptr<SignalDispatcher> signals_;
  std::optional<ReloadTask> reloadTask_;
  std::vector<ServingTask> serving_;
  std::unique_ptr<UDPServer> udpServer_;
};

}  // namespace vantrel
