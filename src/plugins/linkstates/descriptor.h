// The link-state plugin's descriptor (plugins/descriptor.h): type
// "linkstates", folder plugins/linkstates/. Listed in the factory's table.
#pragma once

#include "plugins/descriptor.h"

namespace vantrel::linkstates {

std::shared_ptr<Plugin> Create(const PluginConfig& config, const PluginServices& services);
// A `state_file` that is not a string, and any `redis` setting (no longer supported).
Error Validate(const PluginConfig& config);
std::span<const SettingKey> Settings();

inline constexpr PluginDescriptor kDescriptor{"linkstates", "linkstates", &Create, &Validate, &Settings};

}  // namespace vantrel::linkstates
