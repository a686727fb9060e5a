// The settings keys each plugin type reads, for the configuration check that
// the runtime runs at start-up and on every reload beside the loader's own: a
// misspelt key in a plugin's `config` map is otherwise silently ignored, and so
// is a value that the plugin replaces by a fallback. Pure functions,
// thread-safe.
#pragma once

#include <vector>

#include "config/config.h"

namespace vantrel {

// Warnings for the `config` maps of `plugins` (enabled or not), with paths of
// the form "plugins[<index>].config.<key>": every key the entry's type does not
// read ("Unknown configuration key", did_you_mean naming a key of the same map
// one or two edits away), and every value that the type replaces by a fallback
// ("Invalid configuration value": an unknown rule severity, a list setting
// given as a single value). Entries of a type that no plugin has are skipped:
// the factory refuses them on its own.
std::vector<ConfigWarning> CheckPluginSettings(const std::vector<PluginConfig>& plugins);

}  // namespace vantrel
