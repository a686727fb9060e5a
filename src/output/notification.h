// Notification: one alert on its way from a plugin to the outputs. Producers
// build it with NewNotification and the chained builders, then hand it to the
// Manager as a shared, immutable record. Its JSON form is a stored format: the
// disk buffer keeps it across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

struct Notification {
  std::string Channel;
  std::vector<std::string> Channels;
  std::string Text;
  std::string Severity;
  std::string PluginID;
  std::string Hostname;
  int64_t Timestamp = 0;
  std::map<std::string, std::string> Metadata;  // empty: absent
  // The alert this notification opens or answers, e.g.
  // "linkstates/sw7/xe-0/0/1"; empty: a lone message that nothing answers.
  std::string AlertKey;
  // True: answers the open alert AlertKey (a recovery or a resolution).
  bool Resolves = false;
  // Posted into the chat thread of the open alert ThreadKey without answering
  // it (a change of an interface while its flap alert stands); empty: none.
  std::string ThreadKey;

  Notification& WithSeverity(std::string severity);
  Notification& WithPluginID(std::string id);
  Notification& WithHostname(std::string hostname);
  Notification& WithMetadata(std::string key, std::string value);
  Notification& WithAlertKey(std::string key, bool resolves = false);
  Notification& InThreadOf(std::string key);
  // Appends `channel` unless the same bytes are already listed.
  Notification& AddChannel(std::string channel);
  // The channel the producer chose: the first of Channels when it is not
  // empty, else Channel (empty when neither is set).
  const std::string& OwnChannel() const;
  // 0 "emergency" ... 7 "debug"; any other text (also upper case) gives 6.
  int SeverityLevel() const;

  // The compact JSON form, keys in field order, empty optional keys left out.
  std::string ToJson() const;
  // Reads any JSON object: keys match fields without regard to case, unknown
  // keys are ignored, null or missing leaves a field empty, a wrong JSON type
  // is an error.
  static Result<Notification> FromJson(std::string_view json);

  friend bool operator==(const Notification&, const Notification&) = default;
};

// A notification with Channel = channel, Channels = {channel}, Text = text.
std::shared_ptr<Notification> NewNotification(std::string channel, std::string text);

}  // namespace vantrel
