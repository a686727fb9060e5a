/*
 * Turns names, numbers and numeric strings into levels 0 to 7. A string is first looked up by
 * severityLevel and only then read as a number by coerceInt. Strings use the rule scale
 * everywhere, while a message's numbers are flipped as 7 - n. Input that fits neither form ends as
 * nullopt.
 */
#include "plugins/rule/severity.h"

#include <cmath>

namespace vantrel::rule {

std::optional<int> severityLevel(std::string_view name) {
  // Keeps the copy below inside buf; the longest known name has 9 characters, so no valid one is
  // lost.
  if (name.size() > 16) return std::nullopt;
  char buf[16];
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, name.size());
  if (lower == "warn") lower = "warning";
  else if (lower == "err") lower = "error";
  else if (lower == "crit") lower = "critical";
  else if (lower == "emerg") lower = "emergency";
  for (size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (kSeverityNames[i] == lower) return static_cast<int>(i);
  }
  return std::nullopt;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<int64_t> ParseDecimal(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication so that it cannot overflow: after the digits
    // 922337203685477580, an 8 still fits and gives INT64_MIN, while a 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is refused but
    // "-9223372036854775808" passes.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<ParsedSeverity> FromLevel(int64_t n) {
  if (n < 0 || n > 7) return std::nullopt;
  return ParsedSeverity{static_cast<int>(n), std::string(kSeverityNames[n])};
}

}  // namespace

std::optional<int64_t> coerceInt(const DynamicValue& value) {
  switch (value.kind()) {
    case DynamicValue::Kind::kInt:
      return value.AsInt();
    case DynamicValue::Kind::kDouble: {
      const double d = std::trunc(*value.AsDouble());
      // Outside this range (or NaN) the value has no integer form.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case DynamicValue::Kind::kString:
      return ParseDecimal(*value.AsString());
    default:
      return std::nullopt;
  }
}

std::optional<ParsedSeverity> parseSeverity(const DynamicValue& value) {
  if (auto s = value.AsString()) {
    // The label keeps the given spelling: "WARN" yields level 3 labelled "WARN", while "3" falls
    // through to FromLevel and is labelled "warning".
    if (auto level = severityLevel(*s)) return ParsedSeverity{*level, std::string(*s)};
  }
  if (auto n = coerceInt(value)) return FromLevel(*n);
  return std::nullopt;
}

std::optional<ParsedSeverity> parseMessageSeverity(const DynamicValue& value) {
  if (value.is_string()) return parseSeverity(value);
  // The range test must precede the subtraction, which could overflow for a very negative n. The
  // number 3 becomes level 4, "error".
  if (auto n = coerceInt(value); n && *n >= 0 && *n <= 7) return FromLevel(7 - *n);
  return std::nullopt;
}

std::optional<int> messageSeverityLevel(const DynamicValue& value) {
  if (value.is_int()) {
    const int64_t n = *value.AsInt();
    if (n >= 0 && n <= 7) return static_cast<int>(7 - n);
    return std::nullopt;
  }
  if (auto s = value.AsString()) {
    if (auto level = severityLevel(*s)) return level;
  }
  if (auto n = coerceInt(value); n && *n >= 0 && *n <= 7) {
    // Integers have returned above, so only a double is flipped here: 2.9 is cut to 2 and gives 5,
    // while the string "2" stays 2.
    return static_cast<int>(value.is_string() ? *n : 7 - *n);
  }
  return std::nullopt;
}

}  // namespace vantrel::rule
