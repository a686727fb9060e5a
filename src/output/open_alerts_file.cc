/*
 * Translates between the list of open alerts and its JSON text. EncodeOpenAlerts writes the
 * entries in the order given, and DecodeOpenAlerts returns them in that order, which carries the
 * order of use across a restart. Decoding is strict: it checks the version, then each entry
 * through DecodeAlert, and one bad entry makes the whole text an error, so a caller never gets a
 * partial list.
 */
#include "output/open_alerts_file.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/json.h"

namespace vantrel {

namespace {

// EncodeOpenAlerts writes the version as a literal 1, so the two must be changed together or the
// reader refuses what the writer produced.
constexpr int64_t kVersion = 1;
// More recoveries waiting for one alert than any queue holds.
constexpr uint64_t kMaxPending = 1000000;

using Json = nlohmann::json;

Error Bad(const std::string& what) { return Error::New("invalid open-alert file: " + what); }

// Requires "key" and "opened"; the other fields keep their defaults when missing, which matches
// what the encoder leaves out. The index serves only to locate errors, as in "alerts[3].key".
Result<OpenAlert> DecodeAlert(const Json& v, size_t index) {
  const std::string at = "alerts[" + std::to_string(index) + "]";
  if (!v.is_object()) return Bad(at + " is not an object");
  OpenAlert a;
  auto key = v.find("key");
  if (key == v.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    return Bad(at + ".key must be a non-empty string");
  }
  a.Key = key->get<std::string>();
  auto opened = v.find("opened");
  if (opened == v.end() || !opened->is_number_integer()) return Bad(at + ".opened must be an integer");
  // A non-negative integer is parsed as unsigned and may exceed the signed range; it is refused
  // here, since the conversion below would turn it negative.
  if (opened->is_number_unsigned() && opened->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Bad(at + ".opened out of range");
  }
  a.Opened = opened->get<int64_t>();
  if (auto s = v.find("summary"); s != v.end()) {
    if (!s->is_string()) return Bad(at + ".summary must be a string");
    a.Summary = s->get<std::string>();
  }
  if (auto posts = v.find("posts"); posts != v.end()) {
    if (!posts->is_object()) return Bad(at + ".posts must be an object");
    for (const auto& [channel, id] : posts->items()) {
      if (!id.is_string()) return Bad(at + ".posts values must be strings");
      a.Posts[channel] = id.get<std::string>();
    }
  }
  if (auto r = v.find("resolved"); r != v.end()) {
    if (!r->is_boolean()) return Bad(at + ".resolved must be a boolean");
    a.Resolved = r->get<bool>();
  }
  if (auto pending = v.find("pending"); pending != v.end()) {
    // The reader keeps every integer from 0 up as unsigned: a signed one is negative.
    const bool small = pending->is_number_unsigned() && pending->get<uint64_t>() <= kMaxPending;
    if (!small) return Bad(at + ".pending must be an integer from 0 to " + std::to_string(kMaxPending));
    a.Pending = pending->get<int64_t>();
  }
  return a;
}

}  // namespace

// An alert with key k, opened at 5 and otherwise default, gives
// {"version":1,"alerts":[{"key":"k","opened":5,"summary":""}]}. Posts, resolved and pending appear
// only when they are set.
std::string EncodeOpenAlerts(const std::vector<OpenAlert>& alerts) {
  std::string out = "{\"version\":1,\"alerts\":[";
  for (size_t i = 0; i < alerts.size(); ++i) {
    const OpenAlert& a = alerts[i];
    if (i > 0) out += ',';
    out += "{\"key\":";
    AppendJsonString(out, a.Key);
    out += ",\"opened\":" + std::to_string(a.Opened) + ",\"summary\":";
    AppendJsonString(out, a.Summary);
    if (!a.Posts.empty()) {
      out += ",\"posts\":{";
      bool first = true;
      for (const auto& [channel, id] : a.Posts) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, channel);
        out += ':';
        AppendJsonString(out, id);
      }
      out += '}';
    }
    if (a.Resolved) out += ",\"resolved\":true";
    if (a.Pending != 0) out += ",\"pending\":" + std::to_string(a.Pending);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<std::vector<OpenAlert>> DecodeOpenAlerts(std::string_view data) {
  Json doc;
  // This parse call throws on malformed text; the exception is turned into an error result here.
  try {
    doc = Json::parse(data.begin(), data.end());
  } catch (const std::exception& e) {
    return Bad(e.what());
  }
  if (!doc.is_object()) return Bad("not a JSON object");
  auto version = doc.find("version");
  // The type test must come before get, which throws on a value that is not a number, and this
  // line is outside the try block.
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kVersion) {
    return Bad("unknown version");
  }
  auto list = doc.find("alerts");
  if (list == doc.end() || !list->is_array()) return Bad("alerts must be a list");
  std::vector<OpenAlert> alerts;
  alerts.reserve(list->size());
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < list->size(); ++i) {
    Result<OpenAlert> a = DecodeAlert((*list)[i], i);
    if (!a.ok()) return a.error();
    // Keys must be unique because the store indexes by key: a second entry would silently
    // overwrite the first on loading. The set holds its own copy of the key, so the alert can be
    // moved right after.
    if (!seen.insert(a->Key).second) return Bad("key " + a->Key + " is listed twice");
    alerts.push_back(std::move(a).value());
  }
  return alerts;
}

}  // namespace vantrel
