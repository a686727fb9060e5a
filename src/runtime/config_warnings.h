// Logs the configuration mistakes that loading tolerated (config/warnings.h):
// one warning record per mistake, at start-up and after every reload.
#pragma once

#include <vector>

#include "config/warnings.h"
#include "logging/logger.h"

namespace vantrel {

// One Warn record each: "Unknown configuration key" with `key` and, when there
// is one, `did_you_mean`; "Invalid configuration value" with `key`, `value`
// and `using`.
void LogConfigWarnings(const Logger& logger, const std::vector<ConfigWarning>& warnings);

}  // namespace vantrel
