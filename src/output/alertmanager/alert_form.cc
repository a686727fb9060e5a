/*
 * Turns a notification into the JSON object of one alert. AlertName picks the name from the
 * metadata, AlertLabels builds the label set around it, and AlertJson writes a finished label set
 * together with annotations and times. Metadata that is present but empty counts as missing
 * throughout.
 */
#include "output/alertmanager/alert_form.h"

#include "core/json.h"
#include "core/timestamp.h"

namespace vantrel {

namespace {

// The result points into the metadata of n, so it is valid only while n lives and that entry stays
// unchanged.
const std::string* MetadataValue(const Notification& n, const char* key) {
  auto it = n.Metadata.find(key);
  return it == n.Metadata.end() || it->second.empty() ? nullptr : &it->second;
}

std::string TimeText(int64_t unixNanos) { return Timestamp{unixNanos, 0}.ToRFC3339Millis(); }

}  // namespace

std::string AlertName(const Notification& n) {
  if (const std::string* rule = MetadataValue(n, "rule")) return *rule;
  // A status names the alert only when an interface is given too; a status other than these three
  // falls through to the general name.
  if (const std::string* status = MetadataValue(n, "status"); status && MetadataValue(n, "interface")) {
    if (*status == "down") return "LinkDown";
    if (*status == "up") return "LinkUp";
    if (*status == "flapping") return "InterfaceFlapping";
  }
  return "VantrelNotice";
}

LabelSet AlertLabels(const Notification& n, const std::string& channel, const LabelSet& external) {
  LabelSet labels;
  labels["alertname"] = AlertName(n);
  auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) labels[name] = value;
  };
  put("plugin", n.PluginID);
  if (const std::string* rule = MetadataValue(n, "rule")) put("rule", *rule);
  put("host", n.Hostname);
  if (const std::string* ifName = MetadataValue(n, "interface")) put("interface", *ifName);
  put("severity", n.Severity);
  put("channel", channel);
  put("alert_key", n.AlertKey);
  // The alert's own labels win: an external label cannot rename an alert.
  for (const auto& [name, value] : external) labels.emplace(name, value);
  return labels;
}

std::string AlertJson(const LabelSet& labels, const Notification& n, const AlertTimes& times,
                      const std::string& generatorURL) {
  LabelSet annotations;
  annotations["summary"] = n.Text;
  // Plugin "bgp", host "r1" and resolved_by "session up" give "Raised by vantrel (bgp) for r1;
  // resolved: session up"; each part is left out when its value is empty.
  std::string description = "Raised by vantrel";
  if (!n.PluginID.empty()) description += " (" + n.PluginID + ")";
  if (!n.Hostname.empty()) description += " for " + n.Hostname;
  if (const std::string* resolvedBy = MetadataValue(n, "resolved_by")) description += "; resolved: " + *resolvedBy;
  annotations["description"] = description;
  std::string out = "{\"labels\":";
  out.reserve(256 + n.Text.size() * 2);
  AppendJsonObject(out, labels);
  out += ",\"annotations\":";
  AppendJsonObject(out, annotations);
  out += ",\"startsAt\":";
  AppendJsonString(out, TimeText(times.startsAt));
  if (times.endsAt) {
    out += ",\"endsAt\":";
    AppendJsonString(out, TimeText(*times.endsAt));
  }
  if (!generatorURL.empty()) {
    out += ",\"generatorURL\":";
    AppendJsonString(out, generatorURL);
  }
  out.push_back('}');
  return out;
}

}  // namespace vantrel
