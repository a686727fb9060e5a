// Configuration mistakes that loading tolerates: a key the service does not
// know (a misspelt one is otherwise silently ignored), and a value outside its
// set that is replaced by a default. The loader and each plugin type's
// settings check return them as values; the runtime logs each one once at
// warning level, at start-up and on every reload. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct ConfigWarning {
  enum class Kind { kUnknownKey, kInvalidValue };
  Kind kind = Kind::kUnknownKey;
  // Full path of the key: "rocketchta", "server.prot",
  // "plugins[0].config.patterns[2].chanels".
  std::string key;
  // kUnknownKey: full path of the known key one or two edits away, or "".
  std::string did_you_mean;
  // kInvalidValue: the value as given, and the one used instead.
  std::string value;
  std::string using_value;

  // The log record's message: "Unknown configuration key" or
  // "Invalid configuration value".
  std::string_view Message() const;
  // One line for a terminal: "Unknown configuration key server.prot (did you
  // mean server.port?)", "Invalid configuration value server.framing: \"lines\",
  // using \"octet-counted\"".
  std::string Text() const;

  bool operator==(const ConfigWarning&) const = default;
};

// An unknown key at `path`: did_you_mean is the closest of `known` (keys of the
// same mapping) within two edits, on the same path; ties go to the earlier one.
ConfigWarning UnknownKeyWarning(const std::string& path, std::string_view key,
                                const std::vector<std::string_view>& known);
ConfigWarning InvalidValueWarning(std::string key, std::string value, std::string using_value);

// `path` + "." + `key`, or `key` alone at the top; `path` + "[i]" for a list item.
std::string KeyPath(const std::string& path, std::string_view key);
std::string ItemPath(const std::string& path, size_t index);

// The closest of `known` to `key` within `max_edits` single-byte insertions,
// deletions or substitutions; the earlier one on a tie; "" when none is.
std::string_view ClosestKey(std::string_view key, const std::vector<std::string_view>& known, size_t max_edits = 2);

}  // namespace vantrel
