#include "plugins/factory.h"

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "plugins/linkstates/linkstates.h"
#include "plugins/rule/rule.h"

namespace vantrel {
namespace {

using Constructor = std::shared_ptr<Plugin> (*)(const PluginConfig& config, const PluginServices& services);
using Validator = Error (*)(const PluginConfig& config);

struct PluginType {
  std::string_view name;
  Constructor create;
  Validator validate;
};

std::shared_ptr<Plugin> NewRulePlugin(const PluginConfig& config, const PluginServices& services) {
  return std::make_shared<RulePlugin>(config.ID, services.outputManager, services.activity,
                                      RulePlugin::Lifecycle{services.openAlerts, services.clock});
}

std::shared_ptr<Plugin> NewLinkStatesPlugin(const PluginConfig& config, const PluginServices& services) {
  return std::make_shared<LinkStatesPlugin>(
      config.ID, services.outputManager,
      LinkStatesPlugin::Options{services.clock, services.activity, services.ephemeral, services.openAlerts,
                                services.stateDirectory});
}

// The plugin types, by exact name. A new type is one line here.
constexpr std::array<PluginType, 2> kPluginTypes = {{
    {"rule-based", &NewRulePlugin, &validateRulePluginConfig},
    {"linkstates", &NewLinkStatesPlugin, &validateLinkStatesPluginConfig},
}};

constexpr bool TypeNamesAreUnique() {
  for (size_t i = 0; i < kPluginTypes.size(); ++i) {
    for (size_t j = i + 1; j < kPluginTypes.size(); ++j) {
      if (kPluginTypes[i].name == kPluginTypes[j].name) return false;
    }
  }
  return true;
}
static_assert(TypeNamesAreUnique(), "plugin type names must be unique");

const PluginType* FindType(std::string_view name) {
  for (const auto& t : kPluginTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace

Factory::Factory(Registry* registry, std::shared_ptr<Logger> logger, std::shared_ptr<Manager> outputManager)
    : Factory(registry, std::move(logger), PluginServices{std::move(outputManager), nullptr, nullptr, false, nullptr, ""}) {}

Factory::Factory(Registry* registry, std::shared_ptr<Logger> logger, PluginServices services)
    : registry_(registry), logger_(logger ? std::move(logger) : Logger::Discard()), services_(std::move(services)) {}

Result<std::shared_ptr<Plugin>> Factory::CreatePlugin(const PluginConfig& config) {
  const PluginType* type = FindType(config.Type);
  if (type == nullptr) return Error::New("unknown plugin type: " + config.Type);
  return type->create(config, services_);
}

Error Factory::LoadPlugins(const CallContext& ctx, const std::vector<PluginConfig>& configs) {
  for (const auto& config : configs) {
    if (!config.Enabled) {
      logger_->Info("Skipping disabled plugin", {{"plugin_id", config.ID}, {"type", config.Type}});
      continue;
    }
    auto plugin = CreatePlugin(config);
    if (!plugin.ok()) return Error::Wrap("failed to create plugin " + config.ID, plugin.error());
    if (Error err = (*plugin)->Initialize(ctx, config, logger_)) {
      return Error::Wrap("failed to initialize plugin " + config.ID, err);
    }
    if (registry_ == nullptr) return Error::New("failed to register plugin " + config.ID + ": no registry");
    if (Error err = registry_->RegisterPlugin(*plugin)) {
      return Error::Wrap("failed to register plugin " + config.ID, err);
    }
    registry_->StorePluginConfig(config.ID, config);
    logger_->Info("Plugin loaded and initialized", {{"plugin_id", config.ID}, {"type", config.Type}});
  }
  return Error::Ok();
}

Error Registry::ValidatePluginConfigs(const std::vector<PluginConfig>& configs) const {
  std::set<std::string> seen;
  for (const auto& config : configs) {
    if (!seen.insert(config.ID).second) return Error::New("duplicate plugin ID found: " + config.ID);
    if (!config.Enabled) continue;
    if (config.Type.empty()) return Error::New("plugin " + config.ID + ": missing type");
    const PluginType* type = FindType(config.Type);
    if (type == nullptr) return Error::New("plugin " + config.ID + ": unknown type '" + config.Type + "'");
    if (Error err = type->validate(config)) return Error::Wrap("plugin " + config.ID, err);
  }
  return Error::Ok();
}

Error validateRulePluginConfig(const PluginConfig& config) {
  const DynamicValue* patterns = config.Config.Find("patterns");
  if (patterns == nullptr) return Error::New("missing 'patterns' configuration");
  const auto* list = patterns->AsList();
  if (list == nullptr) return Error::New("'patterns' must be an array");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string index = std::to_string(i);
    const ValueMap* item = (*list)[i].AsMap();
    if (item == nullptr) return Error::New("pattern " + index + " is not a valid object");
    const DynamicValue* regex = item->Find("regex");
    if (regex == nullptr) return Error::New("pattern " + index + " is missing 'regex' field");
    if (!regex->is_string()) return Error::New("pattern " + index + ": 'regex' must be a string");
  }
  // Everything Initialize could still refuse (an expression that does not
  // compile, in a rule, a host filter or an ignore list) is refused here, before
  // a reload touches the running plugin.
  return RulePlugin::CheckSettings(config.Config);
}

Error validateLinkStatesPluginConfig(const PluginConfig& config) {
  if (const DynamicValue* stateFile = config.Config.Find("state_file"); stateFile != nullptr && !stateFile->is_string()) {
    return Error::New("'state_file' must be a string");
  }
  if (const DynamicValue* redis = config.Config.Find("redis"); redis != nullptr && !redis->is_null()) {
    return Error::New("'redis' is no longer supported by the linkstates plugin; use 'state_file' snapshot persistence");
  }
  return Error::Ok();
}

}  // namespace vantrel
