/*
 * Looks up a key and converts its value, treating a missing key and a value of the wrong kind
 * alike. The static helpers hold the conversion rules, so a keyed read and a read on a list item
 * give the same answer. Strings are copied out, whereas maps are handed out as pointers into the
 * settings.
 */
#include "plugins/settings.h"

#include <cmath>

namespace vantrel {

std::optional<int64_t> SettingsReader::NumberOf(const DynamicValue* v) {
  if (v == nullptr) return std::nullopt;
  if (auto i = v->AsInt()) return *i;
  // A numeric string such as "5" is absent here, unlike in the rule plugin's coerceInt.
  if (!v->is_double()) return std::nullopt;
  const double d = std::trunc(*v->AsDouble());
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<std::string> SettingsReader::NonEmptyStringOf(const DynamicValue* v) {
  if (v == nullptr) return std::nullopt;
  auto s = v->AsString();
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

std::optional<int64_t> SettingsReader::Number(std::string_view key) const { return NumberOf(Find(key)); }

std::optional<bool> SettingsReader::Boolean(std::string_view key) const {
  const DynamicValue* v = Find(key);
  return v == nullptr ? std::nullopt : v->AsBool();
}

std::optional<std::string> SettingsReader::String(std::string_view key) const {
  const DynamicValue* v = Find(key);
  // The null test comes first, so both kinds of absence meet in the single check below.
  auto s = v == nullptr ? std::nullopt : v->AsString();
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::optional<std::string> SettingsReader::NonEmptyString(std::string_view key) const {
  return NonEmptyStringOf(Find(key));
}

std::optional<std::vector<std::string>> SettingsReader::StringList(std::string_view key) const {
  const DynamicValue* v = Find(key);
  if (v == nullptr || !v->is_list()) return std::nullopt;
  // A list without strings yields an empty vector, not nullopt, so callers can tell it from a
  // missing setting.
  std::vector<std::string> out;
  for (const auto& item : *v->AsList()) {
    if (auto s = item.AsString()) out.emplace_back(*s);
  }
  return out;
}

std::optional<std::vector<const ValueMap*>> SettingsReader::ListOfMaps(std::string_view key) const {
  const DynamicValue* v = Find(key);
  if (v == nullptr || !v->is_list()) return std::nullopt;
  std::vector<const ValueMap*> out;
  for (const auto& item : *v->AsList()) {
    if (const ValueMap* m = item.AsMap()) out.push_back(m);
  }
  return out;
}

}  // namespace vantrel
