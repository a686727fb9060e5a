#include "runtime/reload.h"

#include "core/thread_entry.h"

#include "runtime/config_warnings.h"

namespace vantrel {

ReloadTask::ReloadTask(CallContext ctx, std::shared_ptr<Mailbox<int>> queue, std::shared_ptr<Logger> logger,
                       std::shared_ptr<ConfigHolder> holder, std::string path, PluginReloadHooks hooks) {
  thread_ = std::thread([ctx = std::move(ctx), queue = std::move(queue), logger = std::move(logger),
                         holder = std::move(holder), path = std::move(path), hooks = std::move(hooks)] {
    while (queue->Take(ctx)) {
      RunGuarded([&] { ReloadOnce(*logger, *holder, path, hooks); },
                 [&](std::string_view what) { logger->Error("Failed to reload configuration", {{"error", what}}); });
    }
  });
}

ReloadTask::~ReloadTask() { Join(); }

void ReloadTask::Join() {
  if (thread_.joinable()) thread_.join();
}

void ReloadTask::ReloadOnce(Logger& logger, ConfigHolder& holder, const std::string& path,
                            const PluginReloadHooks& hooks) {
  logger.Info("Received SIGHUP, reloading configuration");
  std::vector<ConfigWarning> warnings;
  auto loaded = ReloadConfig(path, &warnings);
  auto report = [&](bool ok) {
    if (hooks.outcome) hooks.outcome(ok);
  };
  if (!loaded.ok()) {
    logger.Error("Failed to reload configuration", {{"error", loaded.error().message()}});
    report(false);
    return;
  }
  Config next = std::move(loaded).value();
  if (hooks.checkSettings) {
    for (ConfigWarning& w : hooks.checkSettings(next.Plugins)) warnings.push_back(std::move(w));
  }
  LogConfigWarnings(logger, warnings);
  // The plugin entries are checked before anything changes: a configuration
  // that a plugin would refuse is refused as a whole and the running plugins
  // go on as they are.
  if (hooks.validate) {
    if (Error e = hooks.validate(next.Plugins)) {
      logger.Error("Failed to validate plugin configurations, skipping reload", {{"error", e.message()}});
      report(false);
      return;
    }
  }
  if (hooks.checkSilences) {
    if (Error e = hooks.checkSilences(next)) {
      logger.Error("Failed to validate silences, skipping reload", {{"error", e.message()}});
      report(false);
      return;
    }
  }
  const std::shared_ptr<const Config> current = holder.Get();
  if (next.Logging.Level != current->Logging.Level) {
    logger.SetGlobalLevel(next.Logging.Level);
    logger.Info("Updated logging level", {{"level", next.Logging.Level}});
  }
  Error pluginFailure;
  if (hooks.reload) {
    if ((pluginFailure = hooks.reload(CallContext::Background(), next.Plugins))) {
      logger.Error("Failed to reload plugins", {{"error", pluginFailure.message()}});
    }
  }
  if (hooks.applySilences) hooks.applySilences(next);
  Error certificateFailure;
  if (hooks.certificates) {
    if ((certificateFailure = hooks.certificates(next))) {
      logger.Error("Failed to reload TLS certificate, keeping the current one",
                   {{"error", certificateFailure.message()}});
    } else {
      logger.Info("Reloaded TLS certificate", {{"cert_file", next.Server.TLS.CertFile}});
    }
  }
  holder.Set(std::move(next));
  // A plugin that could not be rebuilt is not running, and a certificate
  // that could not be read is not in use: the reload did not complete (health
  // shows a failed plugin until a later reload builds it).
  const bool complete = !pluginFailure && !certificateFailure;
  if (complete) logger.Info("Configuration reload complete");
  report(complete);
}

}  // namespace vantrel
