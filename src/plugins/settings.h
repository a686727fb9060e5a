// SettingsReader: typed reads of a plugin's settings map (the `Config` map of
// its PluginConfig entry, keys lower-cased by the loader). Each read answers
// "absent" (nullopt or empty) when the key is missing or its value is of
// another kind than the read accepts, so a plugin keeps its default for it.
// Used by every plugin's Initialize and settings check. Reads only; the map
// must outlive the reader. Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dynamic_value.h"

namespace vantrel {

class SettingsReader {
 public:
  explicit SettingsReader(const ValueMap& settings) : settings_(settings) {}

  // The raw value, or nullptr.
  const DynamicValue* Find(std::string_view key) const { return settings_.Find(key); }

  // An integer, or a floating-point number cut toward zero. A floating-point
  // value that is not finite or lies outside the 64-bit range is absent.
  std::optional<int64_t> Number(std::string_view key) const;
  // A boolean.
  std::optional<bool> Boolean(std::string_view key) const;
  // Any string, the empty one included.
  std::optional<std::string> String(std::string_view key) const;
  // A string that is not empty.
  std::optional<std::string> NonEmptyString(std::string_view key) const;
  // The string items of a list, in order; items of other kinds are skipped.
  // Absent when the value is not a list.
  std::optional<std::vector<std::string>> StringList(std::string_view key) const;
  // The map items of a list, in order; items of other kinds are skipped.
  // Absent when the value is not a list. The pointers live as long as the map.
  std::optional<std::vector<const ValueMap*>> ListOfMaps(std::string_view key) const;

  // The same reads on a value already found (an item of a list of maps).
  static std::optional<int64_t> NumberOf(const DynamicValue* v);
  static std::optional<std::string> NonEmptyStringOf(const DynamicValue* v);

 private:
  const ValueMap& settings_;
};

}  // namespace vantrel
