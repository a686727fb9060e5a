// The plugin Factory: turns the plugin entries of the configuration into live
// plugins. At start-up the runtime calls LoadPlugins once with every entry; a
// reload creates and checks plugins through the PluginCreator interface (the
// factory links itself to the registry at construction). The plugin types are
// one explicit list of descriptors (plugins/descriptor.h) in factory.cc.
//
// Threads: LoadPlugins runs once on the main thread before any message
// arrives; CreatePlugin and ValidateConfig run on the reload task. The factory
// holds no lock of its own and no state that changes after construction.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "plugins/descriptor.h"
#include "plugins/plugin.h"
#include "plugins/registry.h"

namespace vantrel {

// Every plugin type, in list order (tests, the settings check).
std::span<const PluginDescriptor> PluginDescriptors();
// The descriptor of `type` (exact, case counts), or nullptr.
const PluginDescriptor* FindPluginDescriptor(std::string_view type);
// The check of one enabled entry before a reload: "missing type", "unknown
// type '<type>'", or the type's own check (PluginDescriptor::validate).
Error ValidatePluginEntry(const PluginConfig& config);

class Factory : public PluginCreator {
 public:
  // `registry` is not owned and must outlive the factory; the factory links
  // itself to it (Registry::SetFactory). `logger` is the "plugin" component
  // logger, handed to every plugin's Initialize; `services` to every plugin
  // at creation.
  Factory(Registry* registry, std::shared_ptr<Logger> logger, PluginServices services = {});

  // Creates, initialises and registers every enabled entry in list order and
  // stores its entry in the registry; disabled entries are skipped with a log
  // record. The first failure ends the loading with "failed to create plugin
  // <id>: ...", "failed to initialize plugin <id>: ..." or "failed to register
  // plugin <id>: ..."; plugins registered before it stay registered.
  Error LoadPlugins(const CallContext& ctx, const std::vector<PluginConfig>& configs);

  // A new, not yet initialised plugin for the entry's type (exact, case
  // counts); "unknown plugin type: <type>" otherwise. Never reads the settings.
  Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig& config) override;
  // ValidatePluginEntry.
  Error ValidateConfig(const PluginConfig& config) const override;

 private:
  Registry* registry_;
  std::shared_ptr<Logger> logger_;
  PluginServices services_;
};

}  // namespace vantrel
