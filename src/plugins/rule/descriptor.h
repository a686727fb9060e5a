// The rule plugin's descriptor (plugins/descriptor.h): type "rule-based",
// folder plugins/rule/. Listed in the factory's table.
#pragma once

#include "plugins/descriptor.h"

namespace vantrel::rule {

std::shared_ptr<Plugin> Create(const PluginConfig& config, const PluginServices& services);
// "missing 'patterns' configuration", a pattern that is not a map or has no
// string regex, then everything RulePlugin::CheckSettings refuses.
Error Validate(const PluginConfig& config);
std::span<const SettingKey> Settings();

inline constexpr PluginDescriptor kDescriptor{"rule-based", "rule", &Create, &Validate, &Settings};

}  // namespace vantrel::rule
