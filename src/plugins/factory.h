// The plugin Factory: turns the plugin entries of the configuration into live
// plugins. At start-up the runtime calls LoadPlugins once with every entry; a
// reload creates plugins through CreatePlugin (the registry holds the factory
// as its PluginCreator). The plugin types are one explicit table in
// factory.cc, from type name to constructor and settings check.
//
// Threads: LoadPlugins runs once on the main thread before any message
// arrives; CreatePlugin runs on the reload task. The factory holds no lock of
// its own and no state that changes after construction.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/activity.h"
#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "output/manager.h"
#include "output/open_alerts.h"
#include "plugins/plugin.h"
#include "plugins/registry.h"

namespace vantrel {

// What the factory hands every plugin it creates.
struct PluginServices {
  std::shared_ptr<Manager> outputManager;
  std::shared_ptr<Activity> activity;  // null: nothing is counted
  // The replay tool's clock (nanoseconds since the epoch) in place of the
  // system's; null: the system clock.
  std::function<int64_t()> clock;
  // The replay tool's mode: plugins keep no files (no state read or written).
  bool ephemeral = false;
  // Where alerts that can be answered are kept until answered; null: every
  // notification stands alone.
  std::shared_ptr<OpenAlerts> openAlerts;
  // The service's state directory (state_directory), where a plugin keeps its
  // state file unless its settings name another.
  std::string stateDirectory;
};

class Factory : public PluginCreator {
 public:
  // `registry` is not owned and must outlive the factory; `logger` is the
  // "plugin" component logger, handed to every plugin's Initialize;
  // `outputManager` is handed to every plugin at creation.
  Factory(Registry* registry, std::shared_ptr<Logger> logger, std::shared_ptr<Manager> outputManager);
  Factory(Registry* registry, std::shared_ptr<Logger> logger, PluginServices services);

  // Creates, initialises and registers every enabled entry in list order and
  // stores its entry in the registry; disabled entries are skipped with a log
  // record. The first failure ends the loading with "failed to create plugin
  // <id>: ...", "failed to initialize plugin <id>: ..." or "failed to register
  // plugin <id>: ..."; plugins registered before it stay registered.
  Error LoadPlugins(const CallContext& ctx, const std::vector<PluginConfig>& configs);

  // A new, not yet initialised plugin for the entry's type (exact, case
  // counts); "unknown plugin type: <type>" otherwise. Never reads the settings.
  Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig& config) override;

 private:
  Registry* registry_;
  std::shared_ptr<Logger> logger_;
  PluginServices services_;
};

// Settings checks run before a reload (Registry::ValidatePluginConfigs). They
// check the shape of the settings and build, without side effects, everything
// the plugin's Initialize could refuse (the rule plugin compiles every
// expression), so that a reload never shuts a working plugin down for an
// entry that cannot be built.
Error validateRulePluginConfig(const PluginConfig& config);
Error validateLinkStatesPluginConfig(const PluginConfig& config);

}  // namespace vantrel
