// What a notification becomes for Prometheus Alertmanager: one alert of
// "POST /api/v2/alerts", identified there by its label set.
//
// Labels: `alertname` (the rule's name; LinkDown, LinkUp or InterfaceFlapping
// for the link-state plugins; VantrelNotice for what no plugin raised),
// `plugin`, `rule`, `host`, `interface` where there is one, `severity`,
// `channel` (after the chat output's mappings), `alert_key` for an alert that
// can be resolved (two BGP sessions of one router are two alerts), and the
// configured external labels, which never override the alert's own. Empty
// values are left out, as Alertmanager drops them anyway. Annotations:
// `summary` (the notification's text) and `description`.
//
// Pure functions of their arguments: the two instances of a pair, given the
// same message and configuration, make the same labels, so the cluster
// notifies once. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "output/notification.h"

namespace vantrel {

using LabelSet = std::map<std::string, std::string>;

// The alert's name: see above.
std::string AlertName(const Notification& n);

// The labels of the alert `n` raises; `channel` is where the chat output
// would post it.
LabelSet AlertLabels(const Notification& n, const std::string& channel, const LabelSet& external);

struct AlertTimes {
  int64_t startsAt = 0;                 // Unix ns
  std::optional<int64_t> endsAt;        // Unix ns; absent: firing until told otherwise
};

// One alert as Alertmanager's API takes it:
// {"labels":{...},"annotations":{...},"startsAt":"...","endsAt":"...","generatorURL":"..."},
// endsAt and generatorURL only when given.
std::string AlertJson(const LabelSet& labels, const Notification& n, const AlertTimes& times,
                      const std::string& generatorURL);

}  // namespace vantrel
