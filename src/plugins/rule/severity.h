// The rule plugin's severity scale: "debug" 0 up to "emergency" 7 (the reverse
// of syslog's numbering), with the aliases "warn", "err", "crit" and "emerg",
// and the parsing of severity settings and of a message's severity field.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dynamic_value.h"

namespace vantrel::rule {

// Level names in level order: "debug" ... "emergency".
inline constexpr std::array<std::string_view, 8> kSeverityNames = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

struct ParsedSeverity {
  int level = 0;
  std::string label;
};

// The level of a name or alias in any letter case; nullopt when unknown.
std::optional<int> severityLevel(std::string_view name);

// An integer from an integer, a float (truncated toward zero) or a string
// holding a decimal integer (surrounding white space allowed); nullopt otherwise.
std::optional<int64_t> coerceInt(const DynamicValue& value);

// A severity setting: a known name (label = the string as written) or a number
// 0..7 (label = the name of that level); nullopt otherwise.
std::optional<ParsedSeverity> parseSeverity(const DynamicValue& value);

// A message's severity field: a string is read on the rule scale as by
// parseSeverity; a number n in 0..7 is a syslog severity and gives level 7 - n.
std::optional<ParsedSeverity> parseMessageSeverity(const DynamicValue& value);
// As parseMessageSeverity, the level only (no label is built).
std::optional<int> messageSeverityLevel(const DynamicValue& value);

}  // namespace vantrel::rule
