/*
 * Converts the saved state of the silences to JSON text and back. Decoding walks the parsed tree
 * and stops at the first thing it does not accept, so a caller gets either the complete state or
 * an error, not a part of it. Silence definitions go through the shared JSON functions in both
 * directions and are compiled on reading to prove that they work.
 */
#include "output/silence/silence_file.h"

#include <nlohmann/json.hpp>

#include "output/silence/silence.h"
#include "output/silence/silence_json.h"

namespace vantrel {
namespace {

constexpr int kVersion = 1;

Error CheckKeys(const nlohmann::json& obj, std::initializer_list<std::string_view> known, std::string_view what) {
  for (const auto& [key, value] : obj.items()) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || key == k;
    if (!ok) return Error::New("unknown key \"" + key + "\" in " + std::string(what));
  }
  return Error();
}

Result<HeldCounts> DecodeCounts(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("held counts are not an object");
  HeldCounts counts;
  for (const auto& [channel, hosts] : j.items()) {
    if (!hosts.is_object()) return Error::New("held counts of channel " + channel + " are not an object");
    for (const auto& [host, n] : hosts.items()) {
      // A fraction such as 3.0 is no integer to the library and is refused. An unsigned value
      // above the int64_t maximum turns negative in the conversion and is refused too.
      if (!n.is_number_integer() || n.get<int64_t>() < 0) {
        return Error::New("held count of " + channel + "/" + host + " is not a count");
      }
      counts[channel][host] = n.get<int64_t>();
    }
  }
  return counts;
}

Result<SilenceState> Decode(const nlohmann::json& root) {
  if (!root.is_object()) return Error::New("not a JSON object");
  if (Error e = CheckKeys(root, {"version", "silences", "held", "alerts"}, "the silence file")) return e;
  // contains() comes first because operator[] on a const object must not be given a missing key;
  // the lookups below follow the same rule.
  if (!root.contains("version") || root["version"] != kVersion) return Error::New("unsupported version");
  SilenceState state;
  // Const, like root, so that the conditional below yields a reference and not a copy of the list.
  const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json& silences = root.contains("silences") ? root["silences"] : empty;
  if (!silences.is_array()) return Error::New("\"silences\" is not a list");
  for (size_t i = 0; i < silences.size(); ++i) {
    auto def = SilenceFromJson(silences[i]);
    if (!def.ok()) return Error::Wrap("silences[" + std::to_string(i) + "]", def.error());
    if (def->ID.empty()) return Error::New("silences[" + std::to_string(i) + "] has no id");
    // The compiled form is only a check and is thrown away; Silencer::Load compiles the definition
    // again. One definition that fails makes the whole file fail.
    auto compiled = Silence::Compile(*def, def->ID);
    if (!compiled.ok()) return compiled.error();
    state.silences.push_back(std::move(def).value());
  }
  if (root.contains("held")) {
    const nlohmann::json& held = root["held"];
    if (!held.is_object()) return Error::New("\"held\" is not an object");
    for (const auto& [id, counts] : held.items()) {
      auto decoded = DecodeCounts(counts);
      if (!decoded.ok()) return decoded.error();
      state.held[id] = std::move(decoded).value();
    }
  }
  if (root.contains("alerts")) {
    const nlohmann::json& alerts = root["alerts"];
    if (!alerts.is_array()) return Error::New("\"alerts\" is not a list");
    for (const auto& a : alerts) {
      if (!a.is_array() || a.size() != 2 || !a[0].is_string() || !a[1].is_string()) {
        return Error::New("an alert entry is not a [key, silence id] pair");
      }
      state.alerts.emplace_back(a[0].get<std::string>(), a[1].get<std::string>());
    }
  }
  return state;
}

}  // namespace

std::string EncodeSilenceState(const SilenceState& state) {
  nlohmann::json root = nlohmann::json::object();
  root["version"] = kVersion;
  root["silences"] = nlohmann::json::array();
  for (const SilenceConfig& s : state.silences) root["silences"].push_back(SilenceToJson(s));
  root["held"] = nlohmann::json::object();
  // Nested maps become nested objects, the shape DecodeCounts reads: 3 held for host web1 in
  // channel ops is stored under the id as {"ops": {"web1": 3}}.
  for (const auto& [id, counts] : state.held) root["held"][id] = counts;
  // A list of pairs keeps the entries oldest first; an object would sort them by key.
  root["alerts"] = nlohmann::json::array();
  for (const auto& [key, id] : state.alerts) root["alerts"].push_back({key, id});
  // Replace invalid UTF-8 (a host name from the wire) rather than throw.
  return root.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<SilenceState> DecodeSilenceState(std::string_view text) {
  try {
    return Decode(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    return Error::Wrap("invalid JSON", Error::New(e.what()));
  }
}

}  // namespace vantrel
