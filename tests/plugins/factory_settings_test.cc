/*
 * Checks the warnings CheckPluginSettings gives for plugin entries, without running a plugin.
 * There are two kinds: a key the plugin type does not know, with a similar known key as a
 * suggestion, and a value that will be replaced, with the one used instead. Small builders make
 * the entries and the expected warnings. Whole lists are compared, so a missing, extra or
 * reordered warning fails a test.
 */
#include "plugins/factory_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using List = DynamicValue::List;

// The ID is the same for every entry, which does no harm because warnings name an entry by its
// position.
PluginConfig Entry(std::string type, ValueMap settings, bool enabled = true) {
  PluginConfig c;
  c.ID = "p";
  c.Type = std::move(type);
  c.Enabled = enabled;
  c.Config = std::move(settings);
  return c;
}

// An empty did_you_mean stands for "no known key is close enough".
ConfigWarning Unknown(std::string key, std::string did_you_mean = "") {
  ConfigWarning w;
  w.key = std::move(key);
  w.did_you_mean = std::move(did_you_mean);
  return w;
}

// Built with the program's own InvalidValueWarning, so the tests fix only the key, the rejected
// value and the replacement.
ConfigWarning Invalid(std::string key, std::string value, std::string using_value) {
  return InvalidValueWarning(std::move(key), std::move(value), std::move(using_value));
}

// Supplies the expression, so a row needs to name only the pattern settings it is about.
ValueMap Pattern(ValueMap extra) {
  ValueMap m = std::move(extra);
  m.Set("regex", "x");
  return m;
}

TEST(CheckPluginSettingsTest, KeysEachTypeDoesNotRead) {
  struct Case {
    std::string name;
    PluginConfig entry;
    std::vector<ConfigWarning> want;
  };
  // Warnings are expected sorted by key: completely_else comes first though the entry gives it
  // last but one. A suggestion needs a close match, so snapshot_interval gets none although
  // snapshot_interval_seconds exists. The two "is known" rows must give no warning at all; they
  // also show that a severity may be a number, even 2.9, or a name such as "ERR". A type that is
  // not recognised, including one in different case, gets no check.
  const std::vector<Case> cases = {
      {"rule plugin, top level",
       Entry("rule-based", {{"match_host", List{"h"}}, {"min_severty", "info"}, {"completely_else", 1},
                            {"patterns", List{}}}),
       {Unknown("plugins[0].config.completely_else"),
        Unknown("plugins[0].config.match_host", "plugins[0].config.match_hosts"),
        Unknown("plugins[0].config.min_severty", "plugins[0].config.min_severity")}},
      {"rule plugin, pattern items",
       Entry("rule-based",
             {{"patterns", List{Pattern({}), Pattern({{"chanels", List{"#a"}}, {"sevrity", "error"}}),
                                Pattern({{"nmae", "ssh"}})}}}),
       {Unknown("plugins[0].config.patterns[1].chanels", "plugins[0].config.patterns[1].channels"),
        Unknown("plugins[0].config.patterns[1].sevrity", "plugins[0].config.patterns[1].severity"),
        Unknown("plugins[0].config.patterns[2].nmae", "plugins[0].config.patterns[2].name")}},
      {"every rule setting is known",
       Entry("rule-based",
             {{"match_hosts", List{"h"}}, {"hostname_patterns", List{"^r"}}, {"ignore_patterns", List{"x"}},
              {"min_severity", "warn"}, {"message_min_severity", 3}, {"first_match_only", true},
              {"notification_service", "rc"}, {"notification_channel", "#c"},
              {"patterns", List{Pattern({{"name", "n"}, {"match", "(?P<a>x)"}, {"format", "{a}"}, {"severity", 2.9},
                                         {"channels", List{"#a"}}, {"drop", false},
                                         {"message_min_severity", "ERR"}})}}}),
       {}},
      {"link-state plugin",
       Entry("linkstates",
             {{"flap_treshold", 3}, {"flap_windows", List{ValueMap{{"hours", 6}, {"threshold", 10}},
                                                          ValueMap{{"hour", 24}, {"threshold", 50}}}},
              {"redis", nullptr}, {"state_file", "/tmp/s.json"}, {"snapshot_interval", 5}}),
       {Unknown("plugins[0].config.flap_treshold", "plugins[0].config.flap_threshold"),
        Unknown("plugins[0].config.flap_windows[1].hour", "plugins[0].config.flap_windows[1].hours"),
        Unknown("plugins[0].config.snapshot_interval")}},
      {"every link-state setting is known",
       Entry("linkstates",
             {{"flap_threshold", 3}, {"max_events_per_interface", 200}, {"max_age_hours", 720},
              {"snapshot_interval_seconds", 60}, {"notify_uplinks_only", true}, {"flap_notifications", false},
              {"flap_windows", List{ValueMap{{"hours", 6}, {"threshold", 10}}}}, {"state_file", "/s"},
              {"notification_service", "s"}, {"notification_channel", "#n"}}),
       {}},
      {"disabled entries are checked too", Entry("linkstates", {{"flap_treshold", 3}}, false),
       {Unknown("plugins[0].config.flap_treshold", "plugins[0].config.flap_threshold")}},
      {"unknown types are left alone", Entry("custom", {{"anything", 1}, {"patterns", List{ValueMap{{"x", 1}}}}}), {}},
      {"type names are exact", Entry("Rule-Based", {{"anything", 1}}), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The entry is checked alone, which is why the expected paths all begin with plugins[0].
    EXPECT_EQ(CheckPluginSettings({tc.entry}), tc.want);
  }
}

// The last part of each expected warning is the value that takes effect, so these rows also pin
// down the order of fallbacks.
TEST(CheckPluginSettingsTest, ValuesReplacedByAFallback) {
  struct Case {
    std::string name;
    ValueMap settings;
    std::vector<ConfigWarning> want;
  };
  const std::string p = "plugins[0].config";
  // In the severity row "WARN", "3" and null pass, while "critcal" and 9 become info. A rule's bad
  // message_min_severity falls back to the plugin's value, here error; a bad one at plugin level
  // becomes none. A string where a list of channels belongs is not split: "#ops,#noc" is reported
  // whole and replaced by the plugin's channel #net, or by #system-log-alerts if none is set. The
  // host and expression lists fall back to an empty list.
  const std::vector<Case> cases = {
      {"rule severities",
       {{"patterns", List{Pattern({{"severity", "critcal"}}), Pattern({{"severity", 9}}),
                          Pattern({{"severity", "WARN"}}), Pattern({{"severity", "3"}}), Pattern({{"severity", nullptr}})}}},
       {Invalid(p + ".patterns[0].severity", "critcal", "info"), Invalid(p + ".patterns[1].severity", "9", "info")}},
      {"plugin thresholds",
       {{"min_severity", "bogus"}, {"message_min_severity", "loud"}, {"patterns", List{}}},
       {Invalid(p + ".message_min_severity", "loud", "none"), Invalid(p + ".min_severity", "bogus", "info")}},
      {"a rule's own gate falls back to the plugin's",
       {{"message_min_severity", "error"}, {"patterns", List{Pattern({{"message_min_severity", "x"}})}}},
       {Invalid(p + ".patterns[0].message_min_severity", "x", "error")}},
      {"channels given as one string",
       {{"patterns", List{Pattern({{"channels", "#ops"}})}}},
       {Invalid(p + ".patterns[0].channels", "#ops", "#system-log-alerts")}},
      {"channels given as one string, plugin channel set",
       {{"notification_channel", "#net"}, {"patterns", List{Pattern({{"channels", "#ops,#noc"}})}}},
       {Invalid(p + ".patterns[0].channels", "#ops,#noc", "#net")}},
      {"host and expression lists given as one string",
       {{"hostname_patterns", "^core"}, {"ignore_patterns", "noise"}, {"match_hosts", "10.0.0.1"}},
       {Invalid(p + ".hostname_patterns", "^core", "[]"), Invalid(p + ".ignore_patterns", "noise", "[]"),
        Invalid(p + ".match_hosts", "10.0.0.1", "[]")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CheckPluginSettings({Entry("rule-based", tc.settings)}), tc.want);
  }
}

// Items without a warning still count. The custom entry takes index 0 and the two good patterns
// take 0 and 1, so the misspelt key is found at plugins[1] and patterns[2]. Its empty list does
// not spare it the warning.
TEST(CheckPluginSettingsTest, PathsCarryTheEntryIndex) {
  const std::vector<PluginConfig> entries = {
      Entry("custom", {{"x", 1}}),
      Entry("rule-based", {{"patterns", List{Pattern({}), Pattern({}), Pattern({{"chanels", List{}}})}}}),
  };
  EXPECT_EQ(CheckPluginSettings(entries),
            (std::vector<ConfigWarning>{
                Unknown("plugins[1].config.patterns[2].chanels", "plugins[1].config.patterns[2].channels")}));
}

}  // namespace
}  // namespace vantrel
