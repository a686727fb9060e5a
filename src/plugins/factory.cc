/*
 * Looks plugin types up by exact name in one compile-time table, then builds and checks plugins
 * through the function pointers found there. LoadPlugins takes an enabled entry through creation,
 * Initialize, registration and storing of its entry, in that order, and returns at the first
 * error. Validation uses the same lookup but creates no plugin here.
 */
#include "plugins/factory.h"

#include <array>
#include <string_view>
#include <utility>

#include "plugins/linkstates/descriptor.h"
#include "plugins/rule/descriptor.h"

namespace vantrel {
namespace {

// The plugin types. A new type is its folder and one line here; a test checks
// that every folder's descriptor is listed.
constexpr std::array kPluginTypes = {
    rule::kDescriptor,
    linkstates::kDescriptor,
};

// Compares each pair of entries once, at compile time. Two entries with the same type would leave
// the later one unreachable, since FindPluginDescriptor returns the first match.
constexpr bool NamesAreUnique() {
  for (size_t i = 0; i < kPluginTypes.size(); ++i) {
    for (size_t j = i + 1; j < kPluginTypes.size(); ++j) {
      if (kPluginTypes[i].type == kPluginTypes[j].type) return false;
      if (kPluginTypes[i].folder == kPluginTypes[j].folder) return false;
    }
  }
  return true;
}
static_assert(NamesAreUnique(), "plugin type names and folders must be unique");

}  // namespace

std::span<const PluginDescriptor> PluginDescriptors() { return kPluginTypes; }

// The pointer leads into the static table, so it stays valid for the life of the process and the
// caller does not own it.
const PluginDescriptor* FindPluginDescriptor(std::string_view type) {
  for (const auto& t : kPluginTypes) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// A null logger becomes the discarding one, so LoadPlugins can log without a check. A null
// registry is accepted here and refused by LoadPlugins once there is a plugin to register.
Factory::Factory(Registry* registry, std::shared_ptr<Logger> logger, PluginServices services)
    : registry_(registry), logger_(logger ? std::move(logger) : Logger::Discard()), services_(std::move(services)) {
  if (registry_ != nullptr) registry_->SetFactory(this);
}

Result<std::shared_ptr<Plugin>> Factory::CreatePlugin(const PluginConfig& config) {
  const PluginDescriptor* type = FindPluginDescriptor(config.Type);
  if (type == nullptr) return Error::New("unknown plugin type: " + config.Type);
  return type->create(config, services_);
}

Error Factory::ValidateConfig(const PluginConfig& config) const { return ValidatePluginEntry(config); }

Error ValidatePluginEntry(const PluginConfig& config) {
  // Without this test an empty type would be reported as "unknown type ''".
  if (config.Type.empty()) return Error::New("missing type");
  const PluginDescriptor* type = FindPluginDescriptor(config.Type);
  if (type == nullptr) return Error::New("unknown type '" + config.Type + "'");
  return type->validate(config);
}

Error Factory::LoadPlugins(const CallContext& ctx, const std::vector<PluginConfig>& configs) {
  for (const auto& config : configs) {
    if (!config.Enabled) {
      logger_->Info("Skipping disabled plugin", {{"plugin_id", config.ID}, {"type", config.Type}});
      continue;
    }
    auto plugin = CreatePlugin(config);
    if (!plugin.ok()) return Error::Wrap("failed to create plugin " + config.ID, plugin.error());
    // Initialize comes before registration, so a plugin that fails here never reaches the
    // registry.
    if (Error err = (*plugin)->Initialize(ctx, config, logger_)) {
      return Error::Wrap("failed to initialize plugin " + config.ID, err);
    }
    if (registry_ == nullptr) return Error::New("failed to register plugin " + config.ID + ": no registry");
    if (Error err = registry_->RegisterPlugin(*plugin)) {
      return Error::Wrap("failed to register plugin " + config.ID, err);
    }
    // Stored only after RegisterPlugin succeeded, so a refused plugin leaves no entry behind from
    // this loop.
    registry_->StorePluginConfig(config.ID, config);
    logger_->Info("Plugin loaded and initialized", {{"plugin_id", config.ID}, {"type", config.Type}});
  }
  return Error::Ok();
}

}  // namespace vantrel
