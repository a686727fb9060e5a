// The one JSON writer of the system. Every JSON text vantrel writes (log lines,
// notifications, buffer files, health replies, chat posts) escapes strings the
// same way: standard JSON escapes, plus "<", ">", "&" as \u003c, \u003e,
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that is not
// part of valid UTF-8 as \ufffd. Output is compact (no white space).
// Pure functions, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/dynamic_value.h"

namespace vantrel {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

// Appends a map of strings as a JSON object, keys in the map's (byte) order.
void AppendJsonObject(std::string& out, const std::map<std::string, std::string>& entries);

// Appends `v` as JSON: maps as objects with keys in byte order, lists as
// arrays, timestamps as RFC 3339 strings with nanoseconds, non-finite doubles
// as null.
void AppendJson(std::string& out, const DynamicValue& v);
std::string ToJson(const DynamicValue& v);

}  // namespace vantrel
