/*
 * Maps a SilenceConfig to and from a JSON object through one table of key names and member
 * pointers, so that both directions agree on the names. Days is a list and is handled beside the
 * table. An empty field is left out on writing and an absent key stays empty on reading, so a
 * written definition reads back the same.
 */
#include "output/silence/silence_json.h"

#include <string>
#include <utility>

namespace vantrel {
namespace {

struct Field {
  const char* key;
  std::string SilenceConfig::*member;
};

// A string member without a row here would be dropped on writing, and its key refused on reading.
constexpr Field kFields[] = {
    {"id", &SilenceConfig::ID},           {"comment", &SilenceConfig::Comment}, {"host", &SilenceConfig::Host},
    {"plugin", &SilenceConfig::Plugin},   {"rule", &SilenceConfig::Rule},       {"channel", &SilenceConfig::Channel},
    {"text", &SilenceConfig::Text},       {"start", &SilenceConfig::Start},     {"end", &SilenceConfig::End},
    {"from", &SilenceConfig::From},       {"to", &SilenceConfig::To},           {"time_zone", &SilenceConfig::TimeZone},
};

}  // namespace

nlohmann::json SilenceToJson(const SilenceConfig& def) {
  nlohmann::json j = nlohmann::json::object();
  for (const Field& f : kFields) {
    if (!(def.*f.member).empty()) j[f.key] = def.*f.member;
  }
  if (!def.Days.empty()) j["days"] = def.Days;
  return j;
}

Result<SilenceConfig> SilenceFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("silence is not a JSON object");
  SilenceConfig def;
  for (const auto& [key, value] : j.items()) {
    if (key == "days") {
      if (!value.is_array()) return Error::New("silence key \"days\" is not a list");
      for (const auto& d : value) {
        if (!d.is_string()) return Error::New("silence key \"days\" holds a non-string");
        def.Days.push_back(d.get<std::string>());
      }
      continue;
    }
    const Field* field = nullptr;
    for (const Field& f : kFields) {
      if (key == f.key) field = &f;
    }
    if (field == nullptr) return Error::New("unknown silence key \"" + key + "\"");
    if (!value.is_string()) return Error::New("silence key \"" + key + "\" is not a string");
    // -> binds tighter than .*, so this assigns to def.*(field->member).
    def.*field->member = value.get<std::string>();
  }
  return def;
}

}  // namespace vantrel
