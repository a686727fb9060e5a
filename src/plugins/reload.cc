// Live reload of the plugin entries (Registry::ReloadPluginConfigurations) and
// the check run before it (Registry::ValidatePluginConfigs).
//
// The reload runs on the reload task while connection threads keep
// dispatching. It compares the new entries with the stored ones under the read
// lock, then works through removals, updates and additions one id at a time.
// Plugin Shutdown, creation and Initialize run without any registry lock;
// the lock is taken only for the look-ups (read) and for each table change
// (write). While a plugin is being replaced, dispatches for its id wait for
// the successor instead of reaching the plugin that was shut down, so no
// message is lost in a swap. A plugin that cannot be rebuilt stays registered
// but not running (failed_); messages skip it, health reports it, and the next
// reload builds it again. reloadLock_ is held only to test and set reloading_,
// and never while mutex_ is held (order: reloadLock_, then mutex_).
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/registry.h"

namespace vantrel {
namespace {

// True when `next` must replace the plugin built from `current`: the flag
// differs, or the settings differ deeply (an integer never equals a double).
// Id and type are not compared: a type alone changing keeps the plugin.
bool EntryChanged(const PluginConfig& current, const PluginConfig& next) {
  if (current.Enabled != next.Enabled) return true;
  if (current.Config.empty() && next.Config.empty()) return false;
  return !(current.Config == next.Config);
}

// Clears the reload flag on every way out of a reload.
class ReloadFlagReset {
 public:
  ReloadFlagReset(std::mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ReloadFlagReset(const ReloadFlagReset&) = delete;
  ReloadFlagReset& operator=(const ReloadFlagReset&) = delete;
  ~ReloadFlagReset() {
    std::lock_guard lock(mu_);
    flag_ = false;
  }

 private:
  std::mutex& mu_;
  bool& flag_;
};

// Builds one plugin through the linked factory; a missing factory or an empty
// answer is an error like any other creation failure.
Result<std::shared_ptr<Plugin>> CreateWith(PluginCreator* factory, const PluginConfig& config) {
  if (factory == nullptr) return Error::New("no plugin factory linked to the registry");
  auto plugin = factory->CreatePlugin(config);
  if (!plugin.ok()) return plugin.error();
  if (*plugin == nullptr) return Error::New("plugin factory returned no plugin for type " + config.Type);
  return plugin;
}

// Shuts `plugin` down; a failure is logged with `failureMessage`.
void ShutDownLogged(const CallContext& ctx, const Logger& logger, const std::string& id, Plugin& plugin,
                    const char* failureMessage) {
  if (Error err = plugin.Shutdown(ctx)) logger.Error(failureMessage, {{"plugin_id", id}, {"error", err.message()}});
}

}  // namespace

struct Registry::ReloadPlan {
  PluginCreator* factory = nullptr;
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, const PluginConfig*>> updates;
  std::vector<std::pair<std::string, const PluginConfig*>> additions;
};

struct Registry::ReloadTally {
  int64_t failures = 0;
  Error lastFailure;
};

Error Registry::ValidatePluginConfigs(const std::vector<PluginConfig>& configs) const {
  PluginCreator* factory = Factory();
  std::set<std::string> seen;
  for (const auto& config : configs) {
    if (!seen.insert(config.ID).second) return Error::New("duplicate plugin ID found: " + config.ID);
    if (!config.Enabled) continue;
    if (factory == nullptr) return Error::New("plugin " + config.ID + ": no plugin factory linked to the registry");
    if (Error err = factory->ValidateConfig(config)) return Error::Wrap("plugin " + config.ID, err);
  }
  return Error::Ok();
}

Error Registry::ReloadPluginConfigurations(const CallContext& ctx, const std::vector<PluginConfig>& configs) {
  if (Error err = ValidatePluginConfigs(configs)) {
    logger_->Error("Plugin configuration validation failed", {{"error", err.message()}});
    return Error::Wrap("plugin configuration validation failed", err);
  }
  {
    std::lock_guard lock(reloadLock_);
    if (reloading_) return Error::New("plugin reload already in progress");
    reloading_ = true;
  }
  ReloadFlagReset resetFlag(reloadLock_, reloading_);

  logger_->Info("Starting plugin reload");
  const ReloadPlan plan = planReload(configs);
  ReloadTally tally;
  removePlugins(ctx, plan);
  updatePlugins(ctx, plan, tally);
  addPlugins(ctx, plan, tally);
  return reportReload(plan, tally);
}

Registry::ReloadPlan Registry::planReload(const std::vector<PluginConfig>& configs) {
  // Validation has made the ids unique.
  std::map<std::string, const PluginConfig*> incoming;
  for (const auto& config : configs) incoming.emplace(config.ID, &config);

  ReloadPlan plan;
  {
    std::shared_lock lock(mutex_);
    plan.factory = factory_;
    for (const auto& [id, stored] : configs_) {
      auto it = incoming.find(id);
      if (it == incoming.end()) {
        plan.removals.push_back(id);
        continue;
      }
      // A plugin whose rebuild failed is rebuilt even when its entry is the
      // same as before: the entry may have been fine and the cause outside it.
      if (EntryChanged(stored, *it->second) || failed_.count(id) != 0) plan.updates.emplace_back(id, it->second);
      incoming.erase(it);
    }
  }
  {
    // A failed addition whose entry is gone or disabled is no longer wanted.
    std::unique_lock lock(mutex_);
    for (auto it = failed_.begin(); it != failed_.end();) {
      auto entry = incoming.find(it->first);
      const bool wanted = configs_.count(it->first) != 0 || (entry != incoming.end() && entry->second->Enabled);
      it = wanted ? std::next(it) : failed_.erase(it);
    }
  }
  for (const auto& [id, config] : incoming) {
    if (config->Enabled) plan.additions.emplace_back(id, config);
  }
  return plan;
}

std::shared_ptr<Plugin> Registry::livePlugin(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

void Registry::erasePlugin(const std::string& id) {
  std::unique_lock lock(mutex_);
  plugins_.erase(id);
  configs_.erase(id);
  metrics_.erase(id);
  failed_.erase(id);
  refreshDispatchTableLocked();
}

Result<std::shared_ptr<Plugin>> Registry::buildPlugin(const CallContext& ctx, PluginCreator* factory,
                                                      const std::string& id, const PluginConfig& config,
                                                      const char* createFailed, const char* initFailed,
                                                      ReloadTally& tally) {
  auto fail = [&](const char* message, const Error& err) {
    logger_->Error(message, {{"plugin_id", id}, {"error", err.message()}});
    ++tally.failures;
    tally.lastFailure = Error::Wrap("plugin " + id, err);
    return err;
  };
  auto created = CreateWith(factory, config);
  if (!created.ok()) return fail(createFailed, created.error());
  if (Error err = (*created)->Initialize(ctx, config, logger_)) return fail(initFailed, err);
  return created;
}

void Registry::removePlugins(const CallContext& ctx, const ReloadPlan& plan) {
  for (const std::string& id : plan.removals) {
    logger_->Info("Removing plugin", {{"plugin_id", id}});
    std::shared_ptr<Plugin> current = livePlugin(id);
    if (!current) continue;
    ShutDownLogged(ctx, *logger_, id, *current, "Error shutting down plugin during reload");
    erasePlugin(id);
  }
}

void Registry::updatePlugins(const CallContext& ctx, const ReloadPlan& plan, ReloadTally& tally) {
  for (const auto& [id, config] : plan.updates) {
    logger_->Info("Updating plugin", {{"plugin_id", id}});
    std::shared_ptr<Plugin> current = livePlugin(id);
    if (!current) continue;
    if (!config->Enabled) {
      ShutDownLogged(ctx, *logger_, id, *current, "Error shutting down plugin during reload");
      erasePlugin(id);
      continue;
    }
    // The old plugin goes first so that a plugin keeping state in a file
    // (the link-state snapshot) has written it before its successor reads it.
    // Messages for the id wait meanwhile and go to the successor. If it cannot
    // be built, the id stays registered but not running, with its old entry,
    // and the next reload builds it again.
    {
      std::unique_lock lock(mutex_);
      beginReplaceLocked(id);
    }
    ShutDownLogged(ctx, *logger_, id, *current, "Error shutting down plugin during update");
    auto built = buildPlugin(ctx, plan.factory, id, *config, "Error creating updated plugin",
                             "Error initializing updated plugin", tally);
    if (built.ok()) {
      endReplace(id, std::move(*built), config, Error::Ok());
    } else {
      endReplace(id, nullptr, config, built.error());
    }
  }
}

void Registry::addPlugins(const CallContext& ctx, const ReloadPlan& plan, ReloadTally& tally) {
  for (const auto& [id, config] : plan.additions) {
    logger_->Info("Adding new plugin", {{"plugin_id", id}});
    auto built = buildPlugin(ctx, plan.factory, id, *config, "Error creating new plugin",
                             "Error initializing new plugin", tally);
    std::unique_lock lock(mutex_);
    if (!built.ok()) {
      // Not in configs_, so the next reload tries the addition again.
      failed_[id] = built.error().message();
      continue;
    }
    plugins_[id] = std::move(*built);
    configs_[id] = *config;
    metrics_[id] = newStatsLocked(id);
    failed_.erase(id);
    refreshDispatchTableLocked();
  }
}

Error Registry::reportReload(const ReloadPlan& plan, const ReloadTally& tally) const {
  size_t total = 0;
  {
    std::shared_lock lock(mutex_);
    total = plugins_.size();
  }
  LogFields counts{{"plugins_added", plan.additions.size()},
                   {"plugins_updated", plan.updates.size()},
                   {"plugins_removed", plan.removals.size()},
                   {"plugins_total", total}};
  if (tally.failures > 0) {
    counts.push_back({"plugins_failed", tally.failures});
    logger_->Error("Plugin reload failed", std::move(counts));
    return Error::Wrap("failed to build " + std::to_string(tally.failures) + " plugin(s)", tally.lastFailure);
  }
  logger_->Info("Plugin reload complete", std::move(counts));
  return Error::Ok();
}

void Registry::beginReplaceLocked(const std::string& id) {
  replacing_.insert(id);
  refreshDispatchTableLocked();
}

void Registry::endReplace(const std::string& id, std::shared_ptr<Plugin> replacement, const PluginConfig* config,
                          const Error& failure) {
  {
    std::unique_lock lock(mutex_);
    if (replacement) {
      plugins_[id] = std::move(replacement);
      configs_[id] = *config;
      failed_.erase(id);
      // Statistics continue from where the old plugin left them.
      if (auto& record = metrics_[id]; !record) record = newStatsLocked(id);
    } else {
      failed_[id] = failure.message();
    }
    replacing_.erase(id);
    refreshDispatchTableLocked();
  }
  swapCv_.notify_all();
}

}  // namespace vantrel
