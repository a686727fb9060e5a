/*
 * Walks each plugin's settings map against the table of keys its type declares, and collects
 * warnings for unknown keys and from the checks attached to known ones. CheckPluginSettings finds
 * the table through the type's descriptor; CheckMap recurses into nested maps and lists of maps,
 * adding to the same result.
 */
#include "plugins/factory_settings.h"

#include <span>
#include <string>
#include <string_view>

#include "plugins/factory.h"

namespace vantrel {
namespace {

void CheckMap(const ValueMap& map, std::span<const SettingKey> known, const ValueMap& settings, const std::string& path,
              std::vector<ConfigWarning>& out) {
  std::vector<std::string_view> names;
  names.reserve(known.size());
  for (const SettingKey& s : known) names.push_back(s.name);
  for (const auto& [key, value] : map) {
    const SettingKey* setting = nullptr;
    for (const SettingKey& s : known) {
      if (s.name == key) setting = &s;
    }
    if (setting == nullptr) {
      out.push_back(UnknownKeyWarning(path, key, names));
      continue;
    }
    const std::string child = KeyPath(path, key);
    // `settings` stays the plugin's top-level map at every depth, so a nested key's check can
    // still consult settings outside its own map.
    if (setting->check != nullptr && !value.is_null()) setting->check(value, settings, child, out);
    if (setting->keys.empty()) continue;
    if (const ValueMap* m = value.AsMap()) {
      CheckMap(*m, setting->keys, settings, child, out);
    } else if (const DynamicValue::List* list = value.AsList()) {
      for (size_t i = 0; i < list->size(); ++i) {
        // List items that are not maps are passed over. An unknown key in the second map of
        // `flap_windows` of the first plugin is reported under
        // "plugins[0].config.flap_windows[1]".
        if (const ValueMap* item = (*list)[i].AsMap()) CheckMap(*item, setting->keys, settings, ItemPath(child, i), out);
      }
    }
  }
}

}  // namespace

std::vector<ConfigWarning> CheckPluginSettings(const std::vector<PluginConfig>& plugins) {
  std::vector<ConfigWarning> out;
  for (size_t i = 0; i < plugins.size(); ++i) {
    const PluginConfig& plugin = plugins[i];
    if (const PluginDescriptor* type = FindPluginDescriptor(plugin.Type)) {
      CheckMap(plugin.Config, type->settings(), plugin.Config, ItemPath("plugins", i) + ".config", out);
    }
  }
  return out;
}

}  // namespace vantrel
