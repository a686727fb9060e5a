#include "runtime/reload.h"

namespace vantrel {

ReloadTask::ReloadTask(CallContext ctx, std::shared_ptr<Mailbox<int>> queue, std::shared_ptr<Logger> logger,
                       std::shared_ptr<ConfigHolder> holder, std::string path, PluginReloadHooks hooks) {
  thread_ = std::thread([ctx = std::move(ctx), queue = std::move(queue), logger = std::move(logger),
                         holder = std::move(holder), path = std::move(path), hooks = std::move(hooks)] {
    while (queue->Take(ctx)) {
      ReloadOnce(*logger, *holder, path, hooks);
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
  auto loaded = ReloadConfig(path);
  if (!loaded.ok()) {
    logger.Error("Failed to reload configuration", {{"error", loaded.error().message()}});
    return;
  }
  Config next = std::move(loaded).value();
  const std::shared_ptr<const Config> current = holder.Get();
  if (next.Logging.Level != current->Logging.Level) {
    logger.SetGlobalLevel(next.Logging.Level);
    logger.Info("Updated logging level", {{"level", next.Logging.Level}});
  }
  if (hooks.validate) {
    if (Error e = hooks.validate(next.Plugins)) {
      logger.Error("Failed to validate plugin configurations, skipping reload", {{"error", e.message()}});
      return;
    }
  }
  if (hooks.reload) {
    if (Error e = hooks.reload(CallContext::Background(), next.Plugins)) {
      logger.Error("Failed to reload plugins", {{"error", e.message()}});
    }
  }
  holder.Set(std::move(next));
  logger.Info("Configuration reload complete");
}

}  // namespace vantrel
