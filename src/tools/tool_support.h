// What the command-line tools (--check-config, --test) share: loading the
// configuration as start-up does, with its warnings printed for a terminal,
// and a logger that only speaks up for warnings and errors. Called on the
// main thread before anything else runs.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "logging/logger.h"

namespace vantrel {

// Loads `path` ("" searches the default places) and prints to `err` every
// warning start-up would log, the plugin settings' included, one per line as
// "warning: ...". On failure prints "vantrel: <error>" and returns nothing.
std::optional<Config> LoadToolConfig(const std::string& path, std::ostream& err, int* warnings = nullptr);

// A logger writing warnings and errors as text to standard error.
std::shared_ptr<Logger> ToolLogger();

}  // namespace vantrel
