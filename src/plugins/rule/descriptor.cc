#include "plugins/rule/descriptor.h"

#include "plugins/rule/rule.h"
#include "plugins/rule/severity.h"

namespace vantrel::rule {
namespace {

// The rule plugin's channel for notifications of rules without channels.
std::string DefaultChannel(const ValueMap& settings) {
  const DynamicValue* v = settings.Find("notification_channel");
  if (v != nullptr && v->is_string()) return std::string(*v->AsString());
  return "#system-log-alerts";
}

// A severity that parseSeverity does not know falls back to info (the label
// as written is still sent, but the rule is ranked as info).
void CheckRuleSeverity(const DynamicValue& value, const ValueMap&, const std::string& path,
                       std::vector<ConfigWarning>& out) {
  if (!parseSeverity(value)) out.push_back(InvalidValueWarning(path, value.ToText(), "info"));
}

// An unknown plugin-wide message gate sets no gate.
void CheckPluginGate(const DynamicValue& value, const ValueMap&, const std::string& path,
                     std::vector<ConfigWarning>& out) {
  if (!parseSeverity(value)) out.push_back(InvalidValueWarning(path, value.ToText(), "none"));
}

// An unknown gate of one rule leaves the rule under the plugin-wide gate.
void CheckPatternGate(const DynamicValue& value, const ValueMap& settings, const std::string& path,
                      std::vector<ConfigWarning>& out) {
  if (parseSeverity(value)) return;
  std::string fallback = "none";
  if (const DynamicValue* plugin_gate = settings.Find("message_min_severity")) {
    if (auto parsed = parseSeverity(*plugin_gate)) fallback = parsed->label;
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
  if (!value.is_list()) out.push_back(InvalidValueWarning(path, value.ToText(), DefaultChannel(settings)));
}

constexpr SettingKey kPatternSettings[] = {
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

constexpr SettingKey kSettings[] = {
    {"match_hosts", {}, &CheckList},
    {"hostname_patterns", {}, &CheckList},
    {"ignore_patterns", {}, &CheckList},
    {"min_severity", {}, &CheckRuleSeverity},
    {"message_min_severity", {}, &CheckPluginGate},
    {"first_match_only"},
    {"notification_service"},
    {"notification_channel"},
    {"patterns", kPatternSettings},
};

}  // namespace

std::shared_ptr<Plugin> Create(const PluginConfig& config, const PluginServices& services) {
  return std::make_shared<RulePlugin>(config.ID, services.activity, RulePlugin::Lifecycle{services.alerts, services.clock});
}

Error Validate(const PluginConfig& config) {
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

std::span<const SettingKey> Settings() { return kSettings; }

}  // namespace vantrel::rule
