// The composition root of vantrel: the command line, the start-up order of the
// components, the signal wait, and the orderly shutdown. Nothing below this
// file knows the start-up order. The main thread does command handling,
// start-up, waiting and shutdown; background threads started here are the
// signal thread, the profiling listener (optional), the plugin-metrics task,
// the reload task, the serving task and the UDP receive threads (optional).
// Every one of them has its owner here and is stopped and joined in the
// shutdown sequence.
#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/error.h"
#include "core/thread_entry.h"
#include "intake/parser.h"
#include "intake/tcp_server.h"
#include "intake/tls.h"
#include "intake/udp_server.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "metrics/profiling.h"
#include "output/aggregator.h"
#include "output/manager.h"
#include "output/rocketchat/rocketchat_output.h"
#include "plugins/factory.h"
#include "plugins/factory_settings.h"
#include "plugins/registry.h"
#include "runtime/config_holder.h"
#include "runtime/config_warnings.h"
#include "runtime/health.h"
#include "runtime/mailbox.h"
#include "runtime/reload.h"
#include "runtime/signals.h"
#include "tools/check_config.h"
#include "tools/replay.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION ""
#endif

namespace vantrel {
namespace {

constexpr char kLongDescription[] =
    "A TCP server that receives RFC5424 formatted syslog messages and posts alerts to Rocket.Chat.";

constexpr auto kShutdownPeriod = std::chrono::seconds(30);
constexpr auto kStopPeriod = std::chrono::seconds(10);
constexpr auto kPluginPeriod = std::chrono::seconds(5);
constexpr auto kMetricsPeriod = std::chrono::seconds(5);
// Kept free at the end of the shutdown period for closing the outputs (the
// disk buffer's final write) after the last storm summaries were tried.
constexpr auto kCloseReserve = std::chrono::seconds(3);
constexpr auto kPluginMetricsInterval = std::chrono::seconds(300);

struct Options {
  std::string config_path;
  bool init_config = false;
  std::string log_level;
  bool check_config = false;
  std::string test_input;  // --test FILE ("-": standard input)
  std::string test_format = "text";
};

// Set once by a serving task when Start has returned.
class DoneSignal {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when set within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }

 private:
  std::mutex mu_;  // guards done_; a leaf lock
  std::condition_variable cv_;
  bool done_ = false;
};

// A stream listener's serving thread: runs Start until Stop, and puts a
// failure into `errors` so that the service shuts down.
struct ServingTask {
  std::shared_ptr<TCPServer> server;
  std::thread thread;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
};

ServingTask StartServing(std::shared_ptr<TCPServer> server, std::string name, const ServerConfig& config,
                         int64_t port, std::shared_ptr<Mailbox<Error>> errors, std::shared_ptr<Logger> logger) {
  ServingTask task;
  task.server = server;
  task.thread = std::thread([server, name, listen = config.ListenAddress, port, errors, done = task.done, logger] {
    logger->Info("Starting " + name + " server", {{"listen_address", listen}, {"port", port}});
    Error e;
    RunGuarded([&] { e = server->Start(); }, [&](std::string_view what) { e = Error::New(std::string(what)); });
    if (e) {
      logger->Error(name + " server error", {{"error", e.message()}});
      errors->TryPut(e);
    }
    done->Set();
  });
  return task;
}

// Parses the command line. Returns the exit status when the process should end
// here (help, version, parser error), or -1 to go on.
int ParseCommandLine(int argc, char** argv, const std::string& version, Options& opts) {
  CLI::App app{kLongDescription, "vantrel"};
  app.set_help_flag("-h,--help", "help for vantrel");
  app.set_version_flag("-v,--version", "vantrel version " + version, "version for vantrel");
  app.add_option("-c,--config", opts.config_path, "Path to config file");
  app.add_flag("--init-config", opts.init_config, "Create default config file");
  app.add_option("-l,--log-level", opts.log_level, "Set log level (debug, info, warn, error)");
  app.add_flag("--check-config", opts.check_config,
               "Check the configuration as start-up would, print a summary and exit (0: it would start)");
  app.add_option("--test", opts.test_input,
                 "Replay captured syslog (one message per line or octet-counted; - for standard input) through "
                 "the configured plugins and print what would be posted, without posting");
  app.add_option("--format", opts.test_format, "Output of --test: text or json")
      ->check(CLI::IsMember({"text", "json"}));
  // Positional arguments are accepted and ignored.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser's error and the usage on standard error, then the error's
    // text on a line of its own on standard output.
    const std::string help = app.help();
    const size_t usage = help.find("Usage:");
    std::cerr << "Error: " << e.what() << "\n" << (usage == std::string::npos ? help : help.substr(usage));
    std::cerr.flush();
    std::cout << e.what() << std::endl;
    return 1;
  }
  return -1;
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

std::shared_ptr<LoggingSettings> LoggingSettingsFrom(const LoggingConfig& c) {
  auto s = std::make_shared<LoggingSettings>();
  s->level = c.Level;
  s->format = c.Format;
  s->output = c.Output;
  s->file_path = c.FilePath;
  s->component_levels = c.ComponentLevels;
  return s;
}

int Run(const Options& opts, const std::string& version) {
  // 1-3. Configuration, the --log-level override, the holder.
  std::vector<ConfigWarning> configWarnings;
  auto loaded = LoadConfig(opts.config_path, &configWarnings);
  if (!loaded.ok()) {
    std::cout << "Error loading config: " << loaded.error().message() << std::endl;
    return 1;
  }
  Config cfg = std::move(loaded).value();
  if (!opts.log_level.empty()) cfg.Logging.Level = opts.log_level;
  auto holder = std::make_shared<ConfigHolder>(cfg);

  // 4-5. Loggers.
  std::shared_ptr<Logger> logger = Logger::NewWithConfig(LoggingSettingsFrom(cfg.Logging));
  logger->Info("Starting vantrel", {{"version", version},
                                    {"config_path", opts.config_path},
                                    {"log_level", cfg.Logging.Level},
                                    {"log_format", cfg.Logging.Format},
                                    {"log_output", cfg.Logging.Output}});
  for (ConfigWarning& w : CheckPluginSettings(cfg.Plugins)) configWarnings.push_back(std::move(w));
  LogConfigWarnings(*logger, configWarnings);
  RaiseOpenFileLimit(*logger);
  std::shared_ptr<Logger> syslogLogger = logger->ForComponent("syslog");
  std::shared_ptr<Logger> serverLogger = logger->ForComponent("server");
  std::shared_ptr<Logger> pluginLogger = logger->ForComponent("plugin");

  // 6. Profiling listener: ends with the process.
  std::unique_ptr<ProfilingListener> profiling;
  if (!cfg.Metrics.ProfilingListen.empty()) {
    profiling = StartProfilingListener(cfg.Metrics.ProfilingListen, logger);
  }

  // 7. Metrics.
  std::shared_ptr<Metrics> metrics;
  if (cfg.Metrics.Enabled) {
    std::shared_ptr<Logger> metricsLogger = logger->ForComponent("metrics");
    MetricsSettings settings;
    settings.Enabled = cfg.Metrics.Enabled;
    settings.Port = cfg.Metrics.Port;
    settings.Path = cfg.Metrics.Path;
    settings.Version = version;
    auto created = Metrics::NewMetrics(settings, metricsLogger);
    if (!created.ok()) {
      logger->Error("Failed to initialize metrics", {{"error", created.error().message()}});
    } else {
      metrics = std::move(created).value();
    }
  }

  // 8. Output manager; closed at the very end of shutdown.
  std::shared_ptr<Logger> outputLogger = logger->ForComponent("output");
  std::shared_ptr<Manager> manager = NewManager(outputLogger);
  if (metrics) manager->SetActivity(metrics);

  // 9. Chat output.
  if (cfg.RocketChat.Enabled) {
    const RocketChatOutputConfig settings = RocketChatOutputConfigFrom(cfg.RocketChat);
    auto chat = NewRocketChatOutput(&settings, outputLogger);
    if (!chat.ok()) logger->Fatal("Failed to initialize RocketChat output", {{"error", chat.error().message()}});
    if (Error e = manager->RegisterOutput(std::move(chat).value())) {
      logger->Error("Failed to register RocketChat output", {{"error", e.message()}});
    } else {
      logger->Info("RocketChat output initialized", {{"url", cfg.RocketChat.URL},
                                                      {"webhook", !cfg.RocketChat.WebhookURL.empty()},
                                                      {"default_channel", cfg.RocketChat.DefaultChannel}});
    }
  }

  // 11. Storm aggregation; shut down at the end of shutdown, before the manager is closed.
  std::shared_ptr<Aggregator> aggregator;
  if (const AggregationConfig& ac = cfg.RocketChat.Aggregation; ac.Enabled) {
    // Storm notices and summaries bypass the aggregator. The callback holds the
    // manager weakly: the manager holds the aggregator.
    std::weak_ptr<Manager> weakManager = manager;
    aggregator = NewAggregator(ac, outputLogger, [weakManager, outputLogger](const CallContext& ctx,
                                                                           std::shared_ptr<const Notification> n) {
      auto m = weakManager.lock();
      if (!m) return;
      if (Error e = m->SendDirect(ctx, std::move(n))) {
        outputLogger->Error("Failed to send storm summary", {{"error", e.message()}});
      }
    });
    if (metrics) aggregator->SetActivity(metrics);
    aggregator->Start();
    manager->SetAggregator(aggregator);
    logger->Info("Notification storm aggregation enabled",
                 {{"threshold_per_window", ac.Threshold},
                  {"window_seconds", ac.WindowSeconds},
                  {"summary_interval_s", ac.SummaryIntervalSeconds},
                  {"quiet_seconds", ac.QuietSeconds}});
  }

  // 12. Syslog parser.
  std::shared_ptr<Parser> parser = NewParser(syslogLogger, cfg.Server.SyslogFormat);
  if (!parser) logger->Fatal("Failed to initialize syslog parser");

  // 13. Registry and factory, linked both ways.
  auto registry = std::make_shared<Registry>(pluginLogger);
  auto factory = std::make_unique<Factory>(registry.get(), pluginLogger, PluginServices{manager, metrics, nullptr, false});
  registry->SetFactory(factory.get());

  // 14. Start-up context: cancelled in shutdown step 5 and at the end.
  CallContext startCtx = CallContext::WithCancel(CallContext::Background());

  // 15. Plugins.
  if (Error e = factory->LoadPlugins(startCtx, cfg.Plugins)) {
    logger->Fatal("Failed to load plugins", {{"error", e.message()}});
  }

  // 16. Plugin-metrics task.
  std::thread pluginMetricsTask([startCtx, registry, logger] {
    while (startCtx.SleepFor(kPluginMetricsInterval)) {
      RunGuarded([&] { registry->LogPluginMetrics(); },
                 [&](std::string_view what) { logger->Error("Failed to log plugin metrics", {{"error", what}}); });
    }
  });

  // 17. TCP server.
  std::shared_ptr<TCPServer> server = NewTCPServerWithMetrics(cfg.Server, serverLogger, parser, registry, metrics);
  server->SetOutputManager(manager);

  // 17b. TLS server, when configured; its certificate is read again on SIGHUP.
  std::shared_ptr<TLSContext> tlsContext;
  std::shared_ptr<TCPServer> tlsServer;
  if (cfg.Server.TLS.Port > 0) {
    auto tls = TLSContext::Load(cfg.Server.TLS);
    if (!tls.ok()) logger->Fatal("Failed to load TLS certificate", {{"error", tls.error().message()}});
    tlsContext = std::move(tls).value();
    tlsServer = std::make_shared<TCPServer>(cfg.Server, serverLogger, parser, registry, metrics, tlsContext);
  }

  // 18. Signal queues.
  auto waitNotifier = std::make_shared<Notifier>();
  auto termQueue = std::make_shared<Mailbox<int>>(waitNotifier);
  auto reloadQueue = std::make_shared<Mailbox<int>>();
  auto serverErrors = std::make_shared<Mailbox<Error>>(waitNotifier);
  auto signals = SignalDispatcher::Start({{SIGINT, termQueue}, {SIGTERM, termQueue}, {SIGHUP, reloadQueue}});
  if (!signals.ok()) {
    logger->Fatal("Failed to subscribe to signals", {{"error", signals.error().message()}});
  }

  // 19. Reload task.
  PluginReloadHooks hooks;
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
  ReloadTask reloadTask(startCtx, reloadQueue, logger, holder, opts.config_path, hooks);

  // 20. Readiness and health.
  registerHealthCheck(metrics, manager, server, registry, version);

  // 21. Serving tasks: plain TCP, and TLS when configured.
  std::vector<ServingTask> serving;
  serving.push_back(StartServing(server, "TCP", cfg.Server, cfg.Server.Port, serverErrors, logger));
  if (tlsServer) {
    serving.push_back(StartServing(tlsServer, "TLS", cfg.Server, cfg.Server.TLS.Port, serverErrors, logger));
  }

  // 21b. UDP server, when configured: its own receive threads; stopped right
  // after the TCP server. Failing to bind ends the service like a TCP failure.
  std::unique_ptr<UDPServer> udpServer;
  if (cfg.Server.UDPPort > 0) {
    udpServer = std::make_unique<UDPServer>(cfg.Server, serverLogger, parser, registry, metrics);
    if (Error e = udpServer->Start()) {
      logger->Error("UDP server error", {{"error", e.message()}});
      serverErrors->TryPut(e);
    }
  }

  // 22. Wait for a termination signal or a server failure. A shutdown caused
  // by a failure ends with status 1, so that a supervisor restarts the service.
  int exitStatus = 0;
  for (;;) {
    const uint64_t seen = waitNotifier->Generation();
    if (auto signo = termQueue->TryTake()) {
      logger->Info("Received signal, shutting down", {{"signal", SignalDescription(*signo)}});
      break;
    }
    if (auto err = serverErrors->TryTake()) {
      logger->Error("Server failed, shutting down", {{"error", err->message()}});
      exitStatus = 1;
      break;
    }
    waitNotifier->WaitChange(seen, std::chrono::seconds(1));
  }

  // Shutdown.
  const auto shutdownDeadline = CallContext::Clock::now() + kShutdownPeriod;
  CallContext shutdownCtx = CallContext::WithDeadline(CallContext::Background(), shutdownDeadline);
  CallContext stopCtx = CallContext::WithTimeout(shutdownCtx, kStopPeriod);
  for (ServingTask& task : serving) {
    if (Error e = task.server->Stop()) logger->Error("Error stopping server", {{"error", e.message()}});
  }
  if (udpServer) udpServer->Stop();
  bool served = true;
  for (ServingTask& task : serving) {
    if (task.done->WaitFor(stopCtx.Remaining().value_or(std::chrono::seconds(0)))) {
      task.thread.join();
    } else {
      served = false;
    }
  }
  if (!served) logger->Warn("Server stop timed out");

  startCtx.Cancel();
  reloadTask.Join();
  pluginMetricsTask.join();
  registry->LogPluginMetrics();

  CallContext pluginCtx = CallContext::WithTimeout(shutdownCtx, kPluginPeriod);
  logger->Info("Shutting down plugins");
  if (Error e = registry->ShutdownAllPlugins(pluginCtx)) {
    logger->Error("Error shutting down plugins", {{"error", e.message()}});
  }

  CallContext metricsCtx = CallContext::WithTimeout(shutdownCtx, kMetricsPeriod);
  if (metrics) {
    if (Error e = metrics->Shutdown(metricsCtx)) {
      logger->Error("Error shutting down metrics", {{"error", e.message()}});
    }
  }

  logger->Info("Vantrel shutdown complete");

  metricsCtx.Cancel();
  pluginCtx.Cancel();
  stopCtx.Cancel();
  shutdownCtx.Cancel();
  startCtx.Cancel();
  // The final storm summaries still reach the open outputs, and the outputs
  // deliver what they hold, within the shutdown period: what cannot be
  // posted in time is kept in the disk buffer by the outputs' close.
  const CallContext closingCtx = CallContext::WithDeadline(CallContext::Background(), shutdownDeadline - kCloseReserve);
  if (aggregator) aggregator->Shutdown(closingCtx);
  manager->Drain(closingCtx);
  if (Error e = manager->Close()) logger->Error("Error closing outputs", {{"error", e.message()}});
  (*signals)->Stop();

  if (!served) {
    // The serving task is still waiting for connections that would not end;
    // they are abandoned with the process rather than joined.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(exitStatus);
  }
  return exitStatus;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the blocked mask, and only
  // the signal thread receives SIGINT, SIGTERM and SIGHUP.
  vantrel::BlockServiceSignals();

  std::string version = VANTREL_VERSION;
  if (version.empty()) version = "dev";

  vantrel::Options opts;
  if (int status = vantrel::ParseCommandLine(argc, argv, version, opts); status >= 0) return status;

  if (opts.check_config) return vantrel::RunCheckConfig(opts.config_path, std::cout, std::cerr);
  if (!opts.test_input.empty()) {
    vantrel::ReplayOptions replay;
    replay.input = opts.test_input;
    replay.configPath = opts.config_path;
    replay.json = opts.test_format == "json";
    return vantrel::RunReplay(replay, std::cout, std::cerr);
  }
  if (opts.init_config) {
    const std::string path = opts.config_path.empty() ? "config.yaml" : opts.config_path;
    if (vantrel::Error e = vantrel::CreateDefaultConfig(path)) {
      std::cout << "Error creating default config: " << e.message() << std::endl;
      return 1;
    }
    std::cout << "Default config created at " << path << std::endl;
    return 0;
  }
  return vantrel::Run(opts, version);
}
