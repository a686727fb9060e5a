// Activity: the events operators count per rule, channel, device family and
// storm. The rule and link-state plugins, the output manager and the storm
// aggregator report them; the metrics count them for Prometheus and the
// replay tool (`vantrel --test`) for its closing table.
//
// Called from every thread that processes messages or sends notifications:
// implementations must be thread-safe and cheap. Label values come from the
// configuration (plugin ids, rule names, channels) or from small fixed sets
// (severities, device families, up/down), so the series stay bounded.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel {

class Activity {
 public:
  virtual ~Activity() = default;

  // A rule of a rule plugin matched a message (before any severity gate).
  virtual void RuleMatched(std::string_view plugin, std::string_view rule) = 0;
  // A rule produced a notification.
  virtual void RuleNotified(std::string_view plugin, std::string_view rule) = 0;
  // A notification was handed to the outputs, once per channel it names.
  virtual void Notified(std::string_view plugin, std::string_view channel, std::string_view severity) = 0;
  // The link-state plugin recognised an interface report.
  virtual void LinkEvent(std::string_view plugin, std::string_view vendor, std::string_view status) = 0;
  // The link-state plugin alerted a flapping interface.
  virtual void FlapAlert(std::string_view plugin) = 0;
  // The storm aggregator started holding back notifications of a shape
  // (`shape` is its notice text), held one back, or changed its storm count.
  virtual void StormStarted(std::string_view shape) = 0;
  virtual void StormSuppressed() = 0;
  virtual void StormsActive(int64_t count) = 0;
  // A silence held a notification back, once per channel it names.
  virtual void Silenced(std::string_view /*plugin*/, std::string_view /*channel*/) {}
};

// An Activity that counts nothing, for callers that have no counters.
Activity& NoActivity();

}  // namespace vantrel
