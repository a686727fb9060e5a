/*
 * Converts device maps to compact JSON text and back, and offers two small tests on interface
 * names and status histories. Writing appends straight to one growing string, from device through
 * interface to event, without building a JSON tree. Reading parses the whole text into a tree
 * first; each reader then fills a fresh target, and the first error climbs unchanged through its
 * callers. The caller receives a map only when the whole walk succeeded, so a half-read file has
 * no effect.
 */
#include "plugins/linkstates/state.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace vantrel {
namespace {

using Json = nlohmann::json;

// ---- Writing ----

void AppendKey(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out.push_back(':');
}

void AppendInt(std::string& out, std::string_view key, int64_t v) {
  AppendKey(out, key);
  out.append(std::to_string(v));
}

// An event with TS 100, Status 117 and no note becomes `{"ts":100,"s":117}`. Status is widened to
// int64_t on the way, so it appears as a number, not a character.
void AppendEvent(std::string& out, const StateEvent& e) {
  out.push_back('{');
  AppendInt(out, "ts", e.TS);
  out.push_back(',');
  AppendInt(out, "s", e.Status);
  if (!e.Note.empty()) {
    out.push_back(',');
    AppendKey(out, "n");
    AppendJsonString(out, e.Note);
  }
  out.push_back('}');
}

// The name is written unconditionally and first, so each optional member can bring its own leading
// comma without knowing what came before it.
void AppendInterface(std::string& out, const Interface& ifc) {
  out.push_back('{');
  AppendKey(out, "name");
  AppendJsonString(out, ifc.Name);
  if (!ifc.Description.empty()) {
    out.push_back(',');
    AppendKey(out, "description");
    AppendJsonString(out, ifc.Description);
  }
  if (!ifc.StateEvents.empty()) {
    out.push_back(',');
    AppendKey(out, "state_events");
    out.push_back('[');
    for (size_t i = 0; i < ifc.StateEvents.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendEvent(out, ifc.StateEvents[i]);
    }
    out.push_back(']');
  }
  out.push_back(',');
  AppendInt(out, "flap_count", ifc.FlapCount);
  out.push_back(',');
  AppendKey(out, "last_status");
  AppendJsonString(out, ifc.LastStatus);
  out.push_back(',');
  AppendInt(out, "last_updated", ifc.LastUpdated);
  if (!ifc.LastFlapAlerts.empty()) {
    out.append(",");
    AppendKey(out, "last_flap_alerts");
    out.push_back('{');
    bool first = true;
    for (const auto& [label, ts] : ifc.LastFlapAlerts) {
      if (!first) out.push_back(',');
      first = false;
      AppendInt(out, label, ts);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void AppendDevice(std::string& out, const Device& d) {
  out.push_back('{');
  AppendKey(out, "hostname");
  AppendJsonString(out, d.Hostname);
  if (!d.Interfaces.empty()) {
    out.push_back(',');
    AppendKey(out, "interfaces");
    out.push_back('{');
    bool first = true;
    for (const auto& [name, ifc] : d.Interfaces) {
      if (!first) out.push_back(',');
      first = false;
      AppendKey(out, name);
      AppendInterface(out, ifc);
    }
    out.push_back('}');
  }
  out.push_back(',');
  AppendInt(out, "last_updated", d.LastUpdated);
  out.push_back('}');
}

// ---- Reading ----
//
// Each reader takes the member's value (null leaves the target at its zero
// value) and answers an error naming the member.

Error TypeError(std::string_view member, std::string_view want) {
  return Error::New("invalid state file: \"" + std::string(member) + "\" must be " + std::string(want));
}

// A null value or an error leaves `out` as it was. `max` must not be negative, because it is cast
// to unsigned below, and `min` must not be above zero, because the unsigned branch does not test
// it. Fractions, and 5.0 as well, are stored as floating point and fall through to the last error.
Error ReadInt(const Json& v, std::string_view member, int64_t min, int64_t max, int64_t& out) {
  if (v.is_null()) return Error::Ok();
  // is_number_integer() is also true for unsigned values, so they are excluded here. The parser
  // stores integers without a minus sign as unsigned, which leaves the negative ones to this
  // branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t i = v.get<int64_t>();
    if (i < min || i > max) return TypeError(member, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    out = i;
    return Error::Ok();
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: 9223372036854775808 is one above the int64_t maximum and is
    // refused here, whereas casting first would turn it negative.
    if (u > static_cast<uint64_t>(max)) {
      return TypeError(member, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    out = static_cast<int64_t>(u);
    return Error::Ok();
  }
  return TypeError(member, "an integer");
}

Error ReadInt64(const Json& v, std::string_view member, int64_t& out) {
  return ReadInt(v, member, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

Error ReadString(const Json& v, std::string_view member, std::string& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_string()) return TypeError(member, "a string");
  out = v.get<std::string>();
  return Error::Ok();
}

// Calls `fn(value)` when `obj` has `key`.
template <typename Fn>
Error Member(const Json& obj, const char* key, Fn&& fn) {
  // A missing key counts as success and `fn` is not run, so the target keeps its default. A key
  // that holds null does reach `fn`, which decides what null means.
  auto it = obj.find(key);
  if (it == obj.end()) return Error::Ok();
  return fn(*it);
}

Error ReadEvent(const Json& v, StateEvent& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_object()) return TypeError("state_events", "an array of objects");
  if (Error err = Member(v, "ts", [&](const Json& m) { return ReadInt64(m, "ts", out.TS); })) return err;
  int64_t status = 0;
  if (Error err = Member(v, "s", [&](const Json& m) { return ReadInt(m, "s", 0, 255, status); })) return err;
  // The range 0 to 255 was checked just above, so the cast loses nothing: 256 has already been
  // refused. The value need not be one of the two status constants.
  out.Status = static_cast<uint8_t>(status);
  return Member(v, "n", [&](const Json& m) { return ReadString(m, "n", out.Note); });
}

Error ReadEvents(const Json& v, std::vector<StateEvent>& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_array()) return TypeError("state_events", "an array");
  // Sized up front so that each element is read in place. A null element keeps its slot as a
  // default event: `[null]` gives one event with TS 0 and Status 0.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error err = ReadEvent(v[i], out[i])) return err;
  }
  return Error::Ok();
}

Error ReadAlerts(const Json& v, std::map<std::string, int64_t>& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_object()) return TypeError("last_flap_alerts", "an object");
  for (const auto& [label, ts] : v.items()) {
    // out[label] creates the entry before its value is read, so a null time still leaves the label
    // in the map, with time 0.
    if (Error err = ReadInt64(ts, "last_flap_alerts", out[label])) return err;
  }
  return Error::Ok();
}

Error ReadInterface(const Json& v, Interface& out) {
  if (!v.is_object()) return TypeError("interfaces", "an object of objects");
  if (Error err = Member(v, "name", [&](const Json& m) { return ReadString(m, "name", out.Name); })) return err;
  if (Error err = Member(v, "description", [&](const Json& m) { return ReadString(m, "description", out.Description); })) {
    return err;
  }
  if (Error err = Member(v, "state_events", [&](const Json& m) { return ReadEvents(m, out.StateEvents); })) return err;
  if (Error err = Member(v, "flap_count", [&](const Json& m) { return ReadInt64(m, "flap_count", out.FlapCount); })) {
    return err;
  }
  if (Error err = Member(v, "last_status", [&](const Json& m) { return ReadString(m, "last_status", out.LastStatus); })) {
    return err;
  }
  if (Error err = Member(v, "last_updated", [&](const Json& m) { return ReadInt64(m, "last_updated", out.LastUpdated); })) {
    return err;
  }
  return Member(v, "last_flap_alerts", [&](const Json& m) { return ReadAlerts(m, out.LastFlapAlerts); });
}

Error ReadInterfaces(const Json& v, std::map<std::string, Interface>& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_object()) return TypeError("interfaces", "an object");
  for (const auto& [name, entry] : v.items()) {
    if (entry.is_null()) continue;
    // A new object for each entry keeps members that this entry leaves out from inheriting the
    // previous one's values. A failed read discards it.
    Interface ifc;
    if (Error err = ReadInterface(entry, ifc)) return err;
    out.insert_or_assign(name, std::move(ifc));
  }
  return Error::Ok();
}

Error ReadDevice(const std::string& key, const Json& v, Device& out) {
  if (!v.is_object()) return TypeError("devices", "an object of objects");
  if (Error err = Member(v, "hostname", [&](const Json& m) { return ReadString(m, "hostname", out.Hostname); })) {
    return err;
  }
  if (Error err = Member(v, "interfaces", [&](const Json& m) { return ReadInterfaces(m, out.Interfaces); })) return err;
  if (Error err = Member(v, "last_updated", [&](const Json& m) { return ReadInt64(m, "last_updated", out.LastUpdated); })) {
    return err;
  }
  // Runs after the members are read, so a hostname that is absent, null or empty is replaced
  // alike: `"r1":{}` gives Hostname r1.
  if (out.Hostname.empty()) out.Hostname = key;
  return Error::Ok();
}

Result<std::optional<DeviceMap>> ReadDevices(const Json& v) {
  // An empty optional means no device map at all. An empty object, or one with only null entries,
  // yields a map with no devices instead, and callers can tell the two apart.
  if (v.is_null()) return std::optional<DeviceMap>();
  if (!v.is_object()) return TypeError("devices", "an object");
  DeviceMap devices;
  for (const auto& [key, entry] : v.items()) {
    if (entry.is_null()) continue;
    Device d;
    if (Error err = ReadDevice(key, entry, d)) return err;
    devices.insert_or_assign(key, std::move(d));
  }
  return std::optional<DeviceMap>(std::move(devices));
}

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  // The prefix test keeps a "] " elsewhere in an untagged message from cutting it. The 2 skips the
  // bracket and the blank.
  if (const size_t tag = text.find("] "); text.starts_with("[json.exception.") && tag != std::string_view::npos) {
    text.remove_prefix(tag + 2);
  }
  return std::string(text);
}

}  // namespace

bool IsUplink(std::string_view ifName) {
  return ifName.size() >= 3 && (ifName.starts_with("xe-") || ifName.starts_with("et-"));
}

// Each event is compared with the one before it inside the range: statuses 117, 100, 100, 117 give
// 2. One event gives 0, and a change from the event just before `first` is not counted.
int64_t CountTransitions(std::vector<StateEvent>::const_iterator first,
                         std::vector<StateEvent>::const_iterator last) {
  int64_t count = 0;
  // Needed before the loop, whose first step advances `first`; on an empty range that would move
  // past `last`.
  if (first == last) return 0;
  for (auto prev = first++; first != last; prev = first++) {
    if (prev->Status != first->Status) ++count;
  }
  return count;
}

std::string EncodeStateFile(int64_t savedAt, const DeviceMap& devices) {
  std::string out;
  out.append("{");
  AppendInt(out, "saved_at", savedAt);
  out.push_back(',');
  AppendKey(out, "devices");
  out.push_back('{');
  bool first = true;
  for (const auto& [host, device] : devices) {
    if (!first) out.push_back(',');
    first = false;
    AppendKey(out, host);
    AppendDevice(out, device);
  }
  out.append("}}");
  return out;
}

Result<std::optional<DeviceMap>> DecodeStateFile(std::string_view content) {
  Json doc;
  try {
    // The parse throws on malformed, empty or cut-off text; the exception ends here and becomes an
    // Error, so callers need no try block for it.
    doc = Json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return Error::New("invalid state file: " + ParseErrorText(e));
  }
  if (doc.is_null()) return std::optional<DeviceMap>();
  if (!doc.is_object()) return Error::New("invalid state file: not a JSON object");
  int64_t savedAt = 0;  // checked, not used
  if (Error err = Member(doc, "saved_at", [&](const Json& m) { return ReadInt64(m, "saved_at", savedAt); })) return err;
  auto devices = doc.find("devices");
  if (devices == doc.end()) return std::optional<DeviceMap>();
  return ReadDevices(*devices);
}

}  // namespace vantrel
