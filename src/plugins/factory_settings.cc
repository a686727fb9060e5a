#include "plugins/factory_settings.h"

#include <span>
#include <string>
#include <string_view>

#include "plugins/rule/severity.h"

namespace vantrel {
namespace {

// Looks at one setting's value, at `path`; `settings` is the plugin's whole map.
using ValueCheck = void (*)(const DynamicValue& value, const ValueMap& settings, const std::string& path,
                            std::vector<ConfigWarning>& out);

// One settings key a plugin type reads.
struct Setting {
  std::string_view name;
  // The keys read from a map value, or from each map item of a list value.
  std::span<const Setting> keys = {};
  // Run on a present, non-null value.
  ValueCheck check = nullptr;
};

// ---- rule-based ----

// The rule plugin's channel for notifications of rules without channels.
std::string RuleDefaultChannel(const ValueMap& settings) {
  const DynamicValue* v = settings.Find("notification_channel");
  if (v != nullptr && v->is_string()) return std::string(*v->AsString());
  return "#system-log-alerts";
}

// A severity that parseSeverity does not know falls back to info (the label
// as written is still sent, but the rule is ranked as info).
void CheckRuleSeverity(const DynamicValue& value, const ValueMap&, const std::string& path,
                       std::vector<ConfigWarning>& out) {
  if (!rule::parseSeverity(value)) out.push_back(InvalidValueWarning(path, value.ToText(), "info"));
}

// An unknown plugin-wide message gate sets no gate.
void CheckPluginGate(const DynamicValue& value, const ValueMap&, const std::string& path,
                     std::vector<ConfigWarning>& out) {
  if (!rule::parseSeverity(value)) out.push_back(InvalidValueWarning(path, value.ToText(), "none"));
}

// An unknown gate of one rule leaves the rule under the plugin-wide gate.
void CheckPatternGate(const DynamicValue& value, const ValueMap& settings, const std::string& path,
                      std::vector<ConfigWarning>& out) {
  if (rule::parseSeverity(value)) return;
  std::string fallback = "none";
  if (const DynamicValue* plugin_gate = settings.Find("message_min_severity")) {
    if (auto parsed = rule::parseSeverity(*plugin_gate)) fallback = parsed->label;
  }
  out.push_back(InvalidValueWarning(path, value.ToText(), fallback));
}

// A list setting given as anything but a list (typically one string) is not read.
void CheckList(const DynamicValue& value, const ValueMap&, const std::string& path, std::vector<ConfigWarning>& out) {
  if (!value.is_list()) out.push_back(InvalidValueWarning(path, value.ToText(), "[]"));
}

// Channels that are not a list leave the rule on the plugin's channel.
void CheckChannels(const DynamicValue& value, const ValueMap& settings, const std::string& path,
                   std::vector<ConfigWarning>& out) {
  if (!value.is_list()) out.push_back(InvalidValueWarning(path, value.ToText(), RuleDefaultChannel(settings)));
}

constexpr Setting kRulePatternSettings[] = {
    {"name"},
    {"regex"},
    {"match"},
    {"format"},
    {"severity", {}, &CheckRuleSeverity},
    {"channels", {}, &CheckChannels},
    {"drop"},
    {"message_min_severity", {}, &CheckPatternGate},
    {"key"},
    {"resolve"},
    {"resolve_format"},
};

constexpr Setting kRuleSettings[] = {
    {"match_hosts", {}, &CheckList},
    {"hostname_patterns", {}, &CheckList},
    {"ignore_patterns", {}, &CheckList},
    {"min_severity", {}, &CheckRuleSeverity},
    {"message_min_severity", {}, &CheckPluginGate},
    {"first_match_only"},
    {"notification_service"},
    {"notification_channel"},
    {"patterns", kRulePatternSettings},
};

// ---- linkstates ----

constexpr Setting kFlapWindowSettings[] = {{"hours"}, {"threshold"}};

constexpr Setting kLinkStatesSettings[] = {
    {"flap_threshold"},
    {"max_events_per_interface"},
    {"max_age_hours"},
    {"snapshot_interval_seconds"},
    {"notify_uplinks_only"},
    {"flap_notifications"},
    {"flap_windows", kFlapWindowSettings},
    {"state_file"},
    {"notification_service"},
    {"notification_channel"},
    {"redis"},  // read only to refuse it (the factory's check)
};

// The plugin types of the factory's table, by exact name. A type missing here
// gets no settings check.
struct TypeSettings {
  std::string_view type;
  std::span<const Setting> settings;
};

constexpr TypeSettings kTypeSettings[] = {
    {"rule-based", kRuleSettings},
    {"linkstates", kLinkStatesSettings},
};

void CheckMap(const ValueMap& map, std::span<const Setting> known, const ValueMap& settings, const std::string& path,
              std::vector<ConfigWarning>& out) {
  std::vector<std::string_view> names;
  names.reserve(known.size());
  for (const Setting& s : known) names.push_back(s.name);
  for (const auto& [key, value] : map) {
    const Setting* setting = nullptr;
    for (const Setting& s : known) {
      if (s.name == key) setting = &s;
    }
    if (setting == nullptr) {
      out.push_back(UnknownKeyWarning(path, key, names));
      continue;
    }
    const std::string child = KeyPath(path, key);
    if (setting->check != nullptr && !value.is_null()) setting->check(value, settings, child, out);
    if (setting->keys.empty()) continue;
    if (const ValueMap* m = value.AsMap()) {
      CheckMap(*m, setting->keys, settings, child, out);
    } else if (const DynamicValue::List* list = value.AsList()) {
      for (size_t i = 0; i < list->size(); ++i) {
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
    for (const TypeSettings& t : kTypeSettings) {
      if (t.type == plugin.Type) CheckMap(plugin.Config, t.settings, plugin.Config, ItemPath("plugins", i) + ".config", out);
    }
  }
  return out;
}

}  // namespace vantrel
