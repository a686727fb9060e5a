#include "runtime/service.h"


#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/json.h"
#include "core/thread_entry.h"
#include "core/timestamp.h"
#include "output/alertmanager/alertmanager_output.h"
#include "output/silence/control_protocol.h"
#include "output/rocketchat/rocketchat_output.h"
#include "plugins/factory_settings.h"
#include "runtime/config_warnings.h"
#include "runtime/health.h"
#include "status/status_api.h"

namespace vantrel {
namespace {

constexpr auto kShutdownPeriod = std::chrono::seconds(30);
constexpr auto kStopPeriod = std::chrono::seconds(10);
constexpr auto kPluginPeriod = std::chrono::seconds(5);
constexpr auto kMetricsPeriod = std::chrono::seconds(5);
// Kept free at the end of the shutdown period for closing the outputs (the
// disk buffer's final write) after the last storm summaries were tried.
constexpr auto kCloseReserve = std::chrono::seconds(3);
constexpr auto kPluginMetricsInterval = std::chrono::seconds(300);
// How often silences are checked for their end.
constexpr auto kSilenceTick = std::chrono::milliseconds(1000);

std::shared_ptr<LoggingSettings> LoggingSettingsFrom(const LoggingConfig& c) {
  auto s = std::make_shared<LoggingSettings>();
  s->level = c.Level;
  s->format = c.Format;
  s->output = c.Output;
  s->file_path = c.FilePath;
  s->component_levels = c.ComponentLevels;
  return s;
}

// Every syslog connection (1000 by default) and every connection to the
// metrics port and the profiling listener (up to 1024 each) takes a
// descriptor, more than the usual soft limit of 1024 allows: raise it to the
// hard limit.
void RaiseOpenFileLimit(const Logger& logger) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger.Warn("Cannot raise the open file limit",
                {{"limit", static_cast<int64_t>(before)}, {"error", SystemError("setrlimit", errno).message()}});
    return;
  }
  logger.Debug("Open file limit raised",
               {{"from", static_cast<int64_t>(before)}, {"to", static_cast<int64_t>(lim.rlim_cur)}});
}

// Where the aggregator sends storm notices and summaries: straight to the
// outputs, past the aggregator. Holds the manager weakly: the manager holds
// the aggregator.
Aggregator::EmitFn SummariesTo(std::weak_ptr<Manager> weakManager, std::shared_ptr<Logger> outputLogger) {
  return [weakManager, outputLogger](const CallContext& ctx, std::shared_ptr<const Notification> n) {
    auto m = weakManager.lock();
    if (!m) return;
    if (Error e = m->SendDirect(ctx, std::move(n))) {
      outputLogger->Error("Failed to send storm summary", {{"error", e.message()}});
    }
  };
}

// Where a silence posts its summary when it ends: straight to the outputs.
Silencer::EmitFn SilenceSummariesTo(std::weak_ptr<Manager> weakManager, std::shared_ptr<Logger> outputLogger) {
  return [weakManager, outputLogger](std::shared_ptr<const Notification> n) {
    auto m = weakManager.lock();
    if (!m) return;
    if (Error e = m->SendDirect(CallContext::Background(), std::move(n))) {
      outputLogger->Error("Failed to send silence summary", {{"error", e.message()}});
    }
  };
}

// The service's own state for the status page: health, intake count, delivery
// and the last reload.
nlohmann::json ServiceState(const std::weak_ptr<Metrics>& weakMetrics, const std::weak_ptr<Manager>& weakManager,
                            const std::weak_ptr<TCPServer>& weakServer, const std::weak_ptr<Registry>& weakRegistry,
                            const std::string& version) {
  auto metrics = weakMetrics.lock();
  auto manager = weakManager.lock();
  auto server = weakServer.lock();
  auto registry = weakRegistry.lock();
  nlohmann::json health = nlohmann::json::parse(
      ToJson(DynamicValue(BuildHealthDetail(version, manager.get(), server.get(), registry.get()))));
  nlohmann::json state{{"status", health.value("status", "")}, {"version", version}};
  if (health.contains("components")) state["delivery"] = health["components"].value("outputs", nlohmann::json::object());
  if (metrics) {
    state["messages_received"] = metrics->MessagesReceived();
    state["last_reload"] =
        Timestamp{static_cast<int64_t>(metrics->LastReloadSuccessTime()) * 1'000'000'000, 0}.ToRFC3339();
    state["last_reload_successful"] = metrics->LastReloadSuccessful();
  }
  return state;
}

// The channel the chat output posts a notification to, after its mappings,
// for the silences' channel matcher and the alert log; nullptr when the
// mappings do not compile
// (start-up of the chat output has refused them already).
std::function<std::string(const Notification&)> ChatRouting(const Config& config) {
  const RocketChatOutputConfig chat = RocketChatOutputConfigFrom(config);
  auto router = ChannelRouter::New(chat.ChannelMappings, chat.DefaultChannel, *Logger::Discard());
  if (!router.ok()) return nullptr;
  return [router = std::move(router).value()](const Notification& n) { return router.Resolve(n); };
}

PluginReloadHooks ReloadHooks(std::shared_ptr<Registry> registry, std::shared_ptr<Metrics> metrics,
                              std::shared_ptr<TLSContext> tlsContext, std::shared_ptr<Silencer> silencer) {
  PluginReloadHooks hooks;
  hooks.checkSilences = [](const Config& next) { return CompileConfiguredSilences(next.Silences).error(); };
  hooks.applySilences = [silencer](const Config& next) {
    auto compiled = CompileConfiguredSilences(next.Silences);
    if (compiled.ok()) silencer->SetConfigured(std::move(compiled).value());
  };
  hooks.validate = [registry](const std::vector<PluginConfig>& entries) {
    return registry->ValidatePluginConfigs(entries);
  };
  hooks.reload = [registry](const CallContext& ctx, const std::vector<PluginConfig>& entries) {
    return registry->ReloadPluginConfigurations(ctx, entries);
  };
  hooks.checkSettings = &CheckPluginSettings;
  if (metrics) hooks.outcome = [metrics](bool ok) { metrics->ConfigReloaded(ok); };
  if (tlsContext) {
    hooks.certificates = [tlsContext](const Config& next) { return tlsContext->Reload(next.Server.TLS); };
  }
  return hooks;
}

// A serving task is still waiting for connections that would not end; they
// are abandoned with the process rather than joined.
[[noreturn]] void AbandonProcess(int exitStatus) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(exitStatus);
}

}  // namespace

std::unique_ptr<Service> Service::Start(ServiceSettings settings) {
  std::unique_ptr<Service> s(
      new Service(std::move(settings.config), std::move(settings.configPath), std::move(settings.version)));
  s->StartLogging(std::move(settings.warnings));
  s->LockStateDirectory();
  s->StartMetrics();
  s->StartOutputs();
  s->StartAggregator();
  s->StartSilences();
  s->StartParser();
  s->StartPlugins();
  s->MakeListeners();
  s->StartSignals();
  s->StartReloadTask();
  s->StartControlSocket();
  registerHealthCheck(s->metrics_, s->manager_, s->server_, s->registry_, s->version_);
  s->StartStatusPage();
  s->StartServers();
  return s;
}

Service::Service(Config cfg, std::string configPath, std::string version)
    : cfg_(std::move(cfg)),
      configPath_(std::move(configPath)),
      version_(std::move(version)),
      holder_(std::make_shared<ConfigHolder>(cfg_)),
      startCtx_(CallContext::WithCancel(CallContext::Background())) {}

void Service::StartLogging(std::vector<ConfigWarning> warnings) {
  logger_ = Logger::NewWithConfig(LoggingSettingsFrom(cfg_.Logging));
  logger_->Info("Starting vantrel", {{"version", version_},
                                     {"config_path", configPath_},
                                     {"log_level", cfg_.Logging.Level},
                                     {"log_format", cfg_.Logging.Format},
                                     {"log_output", cfg_.Logging.Output}});
  for (ConfigWarning& w : CheckPluginSettings(cfg_.Plugins)) warnings.push_back(std::move(w));
  LogConfigWarnings(*logger_, warnings);
  RaiseOpenFileLimit(*logger_);
  syslogLogger_ = logger_->ForComponent("syslog");
  serverLogger_ = logger_->ForComponent("server");
  pluginLogger_ = logger_->ForComponent("plugin");
}

// Before anything in the state directory is read or created: one service
// process per state directory.
void Service::LockStateDirectory() {
  auto lock = StateLock::Acquire(cfg_.StateDirectory);
  if (!lock.ok()) logger_->Fatal("Cannot take the state directory", {{"error", lock.error().message()}});
  stateLock_ = std::move(lock).value();
}

// The profiling listener, when configured, and the metrics, when enabled.
void Service::StartMetrics() {
  if (!cfg_.Metrics.ProfilingListen.empty()) {
    profiling_ = StartProfilingListener(cfg_.Metrics.ProfilingListen, logger_);
  }
  if (!cfg_.Metrics.Enabled) return;
  std::shared_ptr<Logger> metricsLogger = logger_->ForComponent("metrics");
  MetricsSettings settings;
  settings.Enabled = cfg_.Metrics.Enabled;
  settings.ListenAddress = cfg_.Metrics.ListenAddress;
  settings.Port = cfg_.Metrics.Port;
  settings.Path = cfg_.Metrics.Path;
  settings.Version = version_;
  if (!cfg_.Metrics.BasicAuthUsername.empty()) {
    // A page meant to be guarded is never served open.
    auto auth = metrics_http::BasicAuth::New(cfg_.Metrics.BasicAuthUsername, cfg_.Metrics.BasicAuthPasswordHash);
    if (!auth.ok()) logger_->Fatal("Failed to initialize metrics", {{"error", auth.error().message()}});
    settings.Auth = std::move(auth).value();
    settings.AuthMetrics = cfg_.Metrics.BasicAuthMetrics;
  }
  auto created = Metrics::NewMetrics(settings, metricsLogger);
  if (!created.ok()) {
    logger_->Error("Failed to initialize metrics", {{"error", created.error().message()}});
    return;
  }
  metrics_ = std::move(created).value();
}

// The output manager and, when enabled, the chat and Alertmanager outputs.
void Service::StartOutputs() {
  outputLogger_ = logger_->ForComponent("output");
  manager_ = NewManager(outputLogger_);
  if (metrics_) manager_->SetActivity(metrics_);
  openAlerts_ = OpenAlerts::Load(JoinPath(cfg_.StateDirectory, OpenAlerts::kFileName), outputLogger_);
  if (cfg_.RocketChat.Enabled) chatRouting_ = ChatRouting(cfg_);
  if (metrics_ && cfg_.Metrics.StatusPage) {
    alertLog_ = std::make_shared<AlertLog>(AlertLog::kDefaultCapacity, chatRouting_);
    manager_->SetAlertLog(alertLog_);
  }
  StartChatOutput();
  StartAlertmanagerOutput();
}

void Service::StartChatOutput() {
  if (!cfg_.RocketChat.Enabled) return;
  const RocketChatOutputConfig settings = RocketChatOutputConfigFrom(cfg_);
  auto chat = NewRocketChatOutput(&settings, outputLogger_, openAlerts_);
  if (!chat.ok()) logger_->Fatal("Failed to initialize RocketChat output", {{"error", chat.error().message()}});
  chat.value()->SetAlertLog(alertLog_);
  if (Error e = manager_->RegisterOutput(std::move(chat).value())) {
    logger_->Error("Failed to register RocketChat output", {{"error", e.message()}});
    return;
  }
  logger_->Info("RocketChat output initialized", {{"url", cfg_.RocketChat.URL},
                                                   {"webhook", !cfg_.RocketChat.WebhookURL.empty()},
                                                   {"default_channel", cfg_.RocketChat.DefaultChannel}});
}

void Service::StartAlertmanagerOutput() {
  if (!cfg_.Alertmanager.Enabled) return;
  AlertmanagerOutputConfig settings = AlertmanagerOutputConfigFrom(cfg_);
  // The channel label names where the chat output posts the alert.
  settings.ChannelOf = chatRouting_;
  auto am = NewAlertmanagerOutput(settings, outputLogger_);
  if (!am.ok()) logger_->Fatal("Failed to initialize Alertmanager output", {{"error", am.error().message()}});
  // The alert log follows one output: the chat output when there is one.
  if (!cfg_.RocketChat.Enabled) am.value()->SetAlertLog(alertLog_);
  if (Error e = manager_->RegisterOutput(std::move(am).value())) {
    logger_->Error("Failed to register Alertmanager output", {{"error", e.message()}});
    return;
  }
  logger_->Info("Alertmanager output initialized", {{"peers", static_cast<int64_t>(settings.URLs.size())},
                                                     {"resend_interval_s", cfg_.Alertmanager.ResendInterval},
                                                     {"event_ttl_s", cfg_.Alertmanager.EventTTL}});
}

// Storm aggregation, when enabled.
void Service::StartAggregator() {
  const AggregationConfig& ac = cfg_.RocketChat.Aggregation;
  if (!ac.Enabled) return;
  aggregator_ = NewAggregator(ac, outputLogger_, SummariesTo(manager_, outputLogger_));
  if (metrics_) aggregator_->SetActivity(metrics_);
  aggregator_->Start();
  manager_->SetAggregator(aggregator_);
  logger_->Info("Notification storm aggregation enabled",
                {{"threshold_per_window", ac.Threshold},
                 {"window_seconds", ac.WindowSeconds},
                 {"summary_interval_s", ac.SummaryIntervalSeconds},
                 {"quiet_seconds", ac.QuietSeconds}});
}

// The configured and run-time silences, consulted by the manager before the
// storm aggregator. A configured silence that does not compile ends start-up;
// a corrupt silence file does not.
void Service::StartSilences() {
  auto configured = CompileConfiguredSilences(cfg_.Silences);
  if (!configured.ok()) logger_->Fatal("Failed to load silences", {{"error", configured.error().message()}});
  silencer_ = std::make_shared<Silencer>(
      outputLogger_, [] { return Timestamp::Now().unix_nanos; }, SilenceSummariesTo(manager_, outputLogger_),
      JoinPath(cfg_.StateDirectory, "silences.json"));
  if (metrics_) silencer_->SetActivity(metrics_);
  if (chatRouting_) silencer_->SetRouting(chatRouting_);
  silencer_->SetConfigured(std::move(configured).value());
  silencer_->Load();
  silencer_->Start(kSilenceTick);
  manager_->SetSilences(silencer_);
}

// The control socket of `vantrel silence`; without it the service runs on.
void Service::StartControlSocket() {
  const std::string path = ControlSocketPath(cfg_);
  auto control = ControlSocket::Start(
      path, [silencer = silencer_](std::string_view request) { return HandleControlRequest(*silencer, request); },
      &ControlErrorReply, logger_);
  if (!control.ok()) {
    logger_->Error("Failed to start control socket", {{"path", path}, {"error", control.error().message()}});
    return;
  }
  control_ = std::move(control).value();
}

// The status page and its API on the metrics port, unless turned off.
void Service::StartStatusPage() {
  if (!metrics_ || !alertLog_) return;
  StatusSources sources;
  sources.registry = registry_;
  sources.alerts = alertLog_;
  sources.aggregator = aggregator_;
  sources.silencer = silencer_;
  sources.service = [metrics = std::weak_ptr<Metrics>(metrics_), manager = std::weak_ptr<Manager>(manager_),
                     server = std::weak_ptr<TCPServer>(server_), registry = std::weak_ptr<Registry>(registry_),
                     version = version_] { return ServiceState(metrics, manager, server, registry, version); };
  metrics_->SetExtraHandler(
      [sources = std::move(sources)](const metrics_http::HttpRequest& req) { return HandleStatusRequest(sources, req); });
}

void Service::StartParser() {
  parser_ = NewParser(syslogLogger_, cfg_.Server.SyslogFormat);
  if (!parser_) logger_->Fatal("Failed to initialize syslog parser");
}

// The registry and factory, linked both ways; the plugins; the plugin-metrics task.
void Service::StartPlugins() {
  registry_ = std::make_shared<Registry>(pluginLogger_);
  if (metrics_) {
    // Plugin failures on the metrics page, for the "a plugin failed" alert.
    registry_->SetObserver({[m = metrics_](const std::string& id) { m->TrackPlugin(id); },
                            [m = metrics_](const std::string& id) { m->PluginError(id); }});
  }
  // The registry hands what the plugins return to the manager; the factory
  // links itself to the registry.
  registry_->SetOutput(manager_);
  factory_ = std::make_unique<Factory>(
      registry_.get(), pluginLogger_,
      PluginServices{metrics_, nullptr, false, AlertBook::Over(openAlerts_), cfg_.StateDirectory});
  if (Error e = factory_->LoadPlugins(startCtx_, cfg_.Plugins)) {
    logger_->Fatal("Failed to load plugins", {{"error", e.message()}});
  }
  pluginMetricsTask_ = std::thread([startCtx = startCtx_, registry = registry_, logger = logger_] {
    while (startCtx.SleepFor(kPluginMetricsInterval)) {
      RunGuarded([&] { registry->LogPluginMetrics(); },
                 [&](std::string_view what) { logger->Error("Failed to log plugin metrics", {{"error", what}}); });
    }
  });
}

// The TCP server and, when configured, the TLS server.
void Service::MakeListeners() {
  server_ = NewTCPServerWithMetrics(cfg_.Server, serverLogger_, parser_, registry_, metrics_);
  if (cfg_.Server.TLS.Port <= 0) return;
  auto tls = TLSContext::Load(cfg_.Server.TLS);
  if (!tls.ok()) logger_->Fatal("Failed to load TLS certificate", {{"error", tls.error().message()}});
  tlsContext_ = std::move(tls).value();
  tlsServer_ = std::make_shared<TCPServer>(cfg_.Server, serverLogger_, parser_, registry_, metrics_, tlsContext_);
}

void Service::StartSignals() {
  waitNotifier_ = std::make_shared<Notifier>();
  termQueue_ = std::make_shared<Mailbox<int>>(waitNotifier_);
  reloadQueue_ = std::make_shared<Mailbox<int>>();
  serverErrors_ = std::make_shared<Mailbox<Error>>(waitNotifier_);
  auto signals = SignalDispatcher::Start({{SIGINT, termQueue_}, {SIGTERM, termQueue_}, {SIGHUP, reloadQueue_}});
  if (!signals.ok()) {
    logger_->Fatal("Failed to subscribe to signals", {{"error", signals.error().message()}});
  }
  signals_ = std::move(signals).value();
}

void Service::StartReloadTask() {
  reloadTask_.emplace(startCtx_, reloadQueue_, logger_, holder_, configPath_,
                      ReloadHooks(registry_, metrics_, tlsContext_, silencer_));
}

// The serving tasks (plain TCP, and TLS when configured) and, when configured,
// the UDP server with its own receive threads. Failing to bind the UDP port
// ends the service like a TCP failure.
void Service::StartServers() {
  serving_.push_back(StartServing(server_, "TCP", cfg_.Server, cfg_.Server.Port, serverErrors_, logger_));
  if (tlsServer_) {
    serving_.push_back(StartServing(tlsServer_, "TLS", cfg_.Server, cfg_.Server.TLS.Port, serverErrors_, logger_));
  }
  if (cfg_.Server.UDPPort <= 0) return;
  udpServer_ = std::make_unique<UDPServer>(cfg_.Server, serverLogger_, parser_, registry_, metrics_);
  if (Error e = udpServer_->Start()) {
    logger_->Error("UDP server error", {{"error", e.message()}});
    serverErrors_->TryPut(e);
  }
}

int Service::Wait() {
  for (;;) {
    const uint64_t seen = waitNotifier_->Generation();
    if (auto signo = termQueue_->TryTake()) {
      logger_->Info("Received signal, shutting down", {{"signal", SignalDescription(*signo)}});
      return 0;
    }
    if (auto err = serverErrors_->TryTake()) {
      logger_->Error("Server failed, shutting down", {{"error", err->message()}});
      return 1;
    }
    waitNotifier_->WaitChange(seen, std::chrono::seconds(1));
  }
}

int Service::Shutdown(int exitStatus) {
  const auto shutdownDeadline = CallContext::Clock::now() + kShutdownPeriod;
  CallContext shutdownCtx = CallContext::WithDeadline(CallContext::Background(), shutdownDeadline);
  CallContext stopCtx = CallContext::WithTimeout(shutdownCtx, kStopPeriod);
  const bool served = StopServers(stopCtx);
  StopTasks();
  CallContext pluginCtx = CallContext::WithTimeout(shutdownCtx, kPluginPeriod);
  StopPlugins(pluginCtx);
  CallContext metricsCtx = CallContext::WithTimeout(shutdownCtx, kMetricsPeriod);
  StopMetrics(metricsCtx);
  logger_->Info("Vantrel shutdown complete");

  metricsCtx.Cancel();
  pluginCtx.Cancel();
  stopCtx.Cancel();
  shutdownCtx.Cancel();
  startCtx_.Cancel();
  CloseOutputs(shutdownDeadline - kCloseReserve);
  signals_->Stop();
  if (!served) AbandonProcess(exitStatus);
  return exitStatus;
}

// Stops the stream servers, then the UDP server, and waits for the serving
// tasks within the stop period. False when one of them did not end.
bool Service::StopServers(const CallContext& stopCtx) {
  for (ServingTask& task : serving_) {
    if (Error e = task.server->Stop()) logger_->Error("Error stopping server", {{"error", e.message()}});
  }
  if (udpServer_) udpServer_->Stop();
  bool served = true;
  for (ServingTask& task : serving_) {
    if (!JoinServing(task, stopCtx)) served = false;
  }
  if (!served) logger_->Warn("Server stop timed out");
  return served;
}

// Ends the reload and plugin-metrics tasks and logs the plugins' last figures.
void Service::StopTasks() {
  startCtx_.Cancel();
  reloadTask_->Join();
  if (control_) control_->Stop();
  pluginMetricsTask_.join();
  registry_->LogPluginMetrics();
}

void Service::StopPlugins(const CallContext& pluginCtx) {
  logger_->Info("Shutting down plugins");
  if (Error e = registry_->ShutdownAllPlugins(pluginCtx)) {
    logger_->Error("Error shutting down plugins", {{"error", e.message()}});
  }
}

void Service::StopMetrics(const CallContext& metricsCtx) {
  if (!metrics_) return;
  if (Error e = metrics_->Shutdown(metricsCtx)) {
    logger_->Error("Error shutting down metrics", {{"error", e.message()}});
  }
}

// The final storm summaries still reach the open outputs, and the outputs
// deliver what they hold, until `deadline`: what cannot be posted in time is
// kept in the disk buffer by the outputs' close.
void Service::CloseOutputs(CallContext::Clock::time_point deadline) {
  const CallContext closingCtx = CallContext::WithDeadline(CallContext::Background(), deadline);
  if (silencer_) silencer_->Stop();
  if (aggregator_) aggregator_->Shutdown(closingCtx);
  manager_->Drain(closingCtx);
  if (Error e = manager_->Close()) logger_->Error("Error closing outputs", {{"error", e.message()}});
}

}  // namespace vantrel
