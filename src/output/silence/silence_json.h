// The JSON form of a silence definition, shared by the silence file and the
// control protocol: {"id", "comment", "host", "plugin", "rule", "channel",
// "text", "start", "end", "days", "from", "to", "time_zone"}, empty fields
// left out. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/error.h"

namespace vantrel {

nlohmann::json SilenceToJson(const SilenceConfig& def);
// Strict: `j` must be an object whose known keys hold strings ("days": a list
// of strings); an unknown key is an error, so a typo never widens a silence.
Result<SilenceConfig> SilenceFromJson(const nlohmann::json& j);

}  // namespace vantrel
