// What a plugin type is to the rest of the service: its descriptor. Each
// plugin folder (plugins/<folder>/descriptor.h) declares one; the factory
// (plugins/factory.cc) keeps the one list of them, and a test checks that
// every folder's descriptor is in it. Plain constant data, thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/warnings.h"
#include "core/activity.h"
#include "core/error.h"
#include "plugins/alert_book.h"
#include "plugins/plugin.h"

namespace vantrel {

// What the factory hands every plugin it creates. No plugin gets the output
// manager: plugins return their notifications (plugin.h).
struct PluginServices {
  std::shared_ptr<Activity> activity;  // null: nothing is counted
  // The replay tool's clock (nanoseconds since the epoch) in place of the
  // system's; null: the system clock.
  std::function<int64_t()> clock;
  // The replay tool's mode: plugins keep no files (no state read or written).
  bool ephemeral = false;
  // Where alerts that can be answered are kept until answered; null: every
  // notification stands alone.
  std::shared_ptr<AlertBook> alerts;
  // The service's state directory (state_directory), where a plugin keeps its
  // state file unless its settings name another.
  std::string stateDirectory;
};

// Looks at one setting's value, at `path`; `settings` is the plugin's whole
// map. Adds a warning for a value the plugin replaces by a fallback.
using SettingCheck = void (*)(const DynamicValue& value, const ValueMap& settings, const std::string& path,
                              std::vector<ConfigWarning>& out);

// One settings key a plugin type reads (the configuration check's table).
struct SettingKey {
  std::string_view name;
  // The keys read from a map value, or from each map item of a list value.
  std::span<const SettingKey> keys = {};
  // Run on a present, non-null value.
  SettingCheck check = nullptr;
};

struct PluginDescriptor {
  // The `type` of configuration entries, exact (case counts).
  std::string_view type;
  // The folder under src/plugins/ that holds the plugin.
  std::string_view folder;
  // A new plugin, not yet initialised; never reads the settings.
  std::shared_ptr<Plugin> (*create)(const PluginConfig& config, const PluginServices& services);
  // The check run before a reload: the shape of the settings and, without side
  // effects, everything Initialize could refuse, so that a reload never shuts a
  // working plugin down for an entry that cannot be built.
  Error (*validate)(const PluginConfig& config);
  // Every settings key the type reads; a key not here gets a warning.
  std::span<const SettingKey> (*settings)();
};

}  // namespace vantrel
