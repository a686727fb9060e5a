/*
 * Builds notifications and converts them to and from JSON. NewNotification creates the record, and
 * the chained builders fill it in place before it is shared as const. ToJson leaves out optional
 * fields that hold their default, and FromJson starts from a default record, so a key left out
 * reads back as that default. The reader is more lenient than the writer: it accepts any key order
 * and letter case, but stops at the first value of a wrong type.
 */
#include "output/notification.h"

#include <cctype>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace vantrel {

Notification& Notification::WithSeverity(std::string severity) {
  Severity = std::move(severity);
  return *this;
}

Notification& Notification::WithPluginID(std::string id) {
  PluginID = std::move(id);
  return *this;
}

Notification& Notification::WithHostname(std::string hostname) {
  Hostname = std::move(hostname);
  return *this;
}

// A key set twice keeps the later value.
Notification& Notification::WithMetadata(std::string key, std::string value) {
  Metadata.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

// Sets both fields together, so calling it again without the second argument turns Resolves back
// to false.
Notification& Notification::WithAlertKey(std::string key, bool resolves) {
  AlertKey = std::move(key);
  Resolves = resolves;
  return *this;
}

Notification& Notification::InThreadOf(std::string key) {
  ThreadKey = std::move(key);
  return *this;
}

// Compares bytes, so "Ops" and "ops" count as two channels. The order of first addition is kept,
// which OwnChannel relies on.
Notification& Notification::AddChannel(std::string channel) {
  for (const auto& c : Channels) {
    if (c == channel) return *this;
  }
  Channels.push_back(std::move(channel));
  return *this;
}

// Only the first list entry is considered: Channels {"", "b"} with Channel "c" gives "c", not "b".
// The reference points into this record and must not outlive it or a change to its channels.
const std::string& Notification::OwnChannel() const {
  return !Channels.empty() && !Channels.front().empty() ? Channels.front() : Channel;
}

int Notification::SeverityLevel() const {
  static constexpr std::string_view kNames[] = {"emergency", "alert",  "critical", "error",
                                                "warning",   "notice", "info",     "debug"};
  // The position in kNames is the level: "warning" gives 4. "Warning" and an empty severity match
  // nothing and fall through to 6, the level of "info".
  for (int i = 0; i < 8; ++i) {
    if (Severity == kNames[i]) return i;
  }
  return 6;
}

std::string Notification::ToJson() const {
  std::string out;
  // Only a first guess to save reallocations; the string grows past it when escapes, metadata or a
  // channel list need more.
  out.reserve(64 + Channel.size() + Text.size() + Hostname.size());
  out += "{\"channel\":";
  AppendJsonString(out, Channel);
  if (!Channels.empty()) {
    out += ",\"channels\":[";
    for (size_t i = 0; i < Channels.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, Channels[i]);
    }
    out.push_back(']');
  }
  out += ",\"text\":";
  AppendJsonString(out, Text);
  if (!Severity.empty()) {
    out += ",\"severity\":";
    AppendJsonString(out, Severity);
  }
  if (!PluginID.empty()) {
    out += ",\"plugin_id\":";
    AppendJsonString(out, PluginID);
  }
  if (!Hostname.empty()) {
    out += ",\"hostname\":";
    AppendJsonString(out, Hostname);
  }
  // Zero stands for "not set", so a timestamp of exactly 0 is left out too and reads back as 0.
  if (Timestamp != 0) {
    out += ",\"timestamp\":";
    out += std::to_string(Timestamp);
  }
  if (!Metadata.empty()) {
    out += ",\"metadata\":";
    AppendJsonObject(out, Metadata);  // std::map: ascending byte order
  }
  if (!AlertKey.empty()) {
    out += ",\"alert_key\":";
    AppendJsonString(out, AlertKey);
  }
  if (Resolves) out += ",\"resolves\":true";
  if (!ThreadKey.empty()) {
    out += ",\"thread_key\":";
    AppendJsonString(out, ThreadKey);
  }
  out.push_back('}');
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

// Gives, for a number under "text": notification field "text": cannot read number as string. The
// key is shown as the document spelled it.
Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return Error::New("notification field \"" + std::string(key) + "\": cannot read " + got.type_name() + " as " +
                    std::string(want));
}

// Reads a JSON string into `out`; null leaves `out` as it is.
Error ReadString(std::string_view key, const Json& v, std::string& out) {
  if (v.is_null()) return Error::Ok();
  if (!v.is_string()) return TypeError(key, "string", v);
  out = v.get_ref<const std::string&>();
  return Error::Ok();
}

}  // namespace

Result<Notification> Notification::FromJson(std::string_view json) {
  // Parse errors come back as a discarded value instead of an exception. The ordered JSON type
  // matters for the loop below: the default one sorts its keys, and document order would be lost.
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("notification: invalid JSON");
  if (!doc.is_object()) return Error::New(std::string("notification: expected a JSON object, got ") + doc.type_name());

  Notification n;
  // Keys are applied in document order, so of two keys that differ only in
  // letter case the later one wins.
  for (const auto& [key, v] : doc.items()) {
    Error err;
    if (EqualFoldAscii(key, "channel")) {
      err = ReadString(key, v, n.Channel);
    } else if (EqualFoldAscii(key, "text")) {
      err = ReadString(key, v, n.Text);
    } else if (EqualFoldAscii(key, "severity")) {
      err = ReadString(key, v, n.Severity);
    } else if (EqualFoldAscii(key, "plugin_id")) {
      err = ReadString(key, v, n.PluginID);
    } else if (EqualFoldAscii(key, "hostname")) {
      err = ReadString(key, v, n.Hostname);
    } else if (EqualFoldAscii(key, "alert_key")) {
      err = ReadString(key, v, n.AlertKey);
    } else if (EqualFoldAscii(key, "thread_key")) {
      err = ReadString(key, v, n.ThreadKey);
    } else if (EqualFoldAscii(key, "resolves")) {
      if (v.is_boolean()) {
        n.Resolves = v.get<bool>();
      } else if (!v.is_null()) {
        err = TypeError(key, "boolean", v);
      }
    } else if (EqualFoldAscii(key, "channels")) {
      // Unlike a null string, which keeps an earlier value, null here empties the list:
      // "Channels":["a"] followed by "channels":null ends with no channels.
      if (v.is_null()) {
        n.Channels.clear();
      } else if (!v.is_array()) {
        err = TypeError(key, "list of strings", v);
      } else {
        std::vector<std::string> channels;
        channels.reserve(v.size());
        for (const auto& item : v) {
          // Starts empty for each item, so a null item becomes "" and keeps its place in the list.
          std::string s;
          if (Error e = ReadString(key, item, s)) {
            err = e;
            break;
          }
          channels.push_back(std::move(s));
        }
        // Replaces the list instead of appending, so a second key such as "Channels" does not
        // merge with the first.
        if (err.ok()) n.Channels = std::move(channels);
      }
    } else if (EqualFoldAscii(key, "timestamp")) {
      if (v.is_null()) continue;
      // The parser stores negative integers as signed and the others as unsigned, so -5 comes
      // through here and 5 through the next branch.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        n.Timestamp = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        n.Timestamp = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        err = TypeError(key, "64-bit integer", v);
      }
    } else if (EqualFoldAscii(key, "metadata")) {
      if (v.is_null()) {
        n.Metadata.clear();
      } else if (!v.is_object()) {
        err = TypeError(key, "map of strings", v);
      } else {
        std::map<std::string, std::string> metadata;
        for (const auto& [mk, mv] : v.items()) {
          std::string s;
          // The error names the "metadata" field, not the inner key. A null value is stored as an
          // empty string under its key.
          if (Error e = ReadString(key, mv, s)) {
            err = e;
            break;
          }
          metadata.insert_or_assign(mk, std::move(s));
        }
        if (err.ok()) n.Metadata = std::move(metadata);
      }
    }
    // The first bad field ends the read, and the partly filled record is discarded.
    if (err) return err;
  }
  return n;
}

std::shared_ptr<Notification> NewNotification(std::string channel, std::string text) {
  auto n = std::make_shared<Notification>();
  // Copied before the move on the next line, which leaves channel unspecified. An empty channel
  // still gives a list with one empty entry, so ToJson writes the "channels" key.
  n->Channels.push_back(channel);
  n->Channel = std::move(channel);
  n->Text = std::move(text);
  return n;
}

}  // namespace vantrel
