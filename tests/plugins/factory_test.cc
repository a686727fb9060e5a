/*
 * Loads plugins from configuration entries and checks which end up registered, which error a bad
 * entry gives, and what validation alone says about such entries. The factory turns entries into
 * plugins and puts them into a registry, which passes messages to them and their notifications on
 * to a manager with a recording output. That output has to be registered and handed over before a
 * message is processed. The last test compares the list of plugin descriptors with the source
 * folders on disk.
 */
#include "plugins/factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "output/log_capture.h"
#include "output/recording_output.h"
#include "plugins/rule/descriptor.h"

namespace vantrel {
namespace {

using testing::LogCapture;
using testing::RecordingOutput;
using List = DynamicValue::List;

// The named groups of match fill the placeholders of format. The host group is lazy and begins at
// the start of the text, so for "sshd[77]: Failed password for admin ..." it yields "sshd[77]:"
// and not the sending host.
ValueMap SshRule() {
  return ValueMap{
      {"match_hosts", List{"192.0.2.10", "192.0.2.11"}},
      {"patterns",
       List{ValueMap{
           {"regex", ".*Failed .*ssh2"},
           {"match",
            R"((?P<host>.*?) Failed password for (?P<user>.*?) from (?P<src>[0-9\.]+) port (?P<port>[0-9]+) ssh2)"},
           {"format", "SSH2 - Failed login! :: {user}@{host} - from {src}:{port}"},
           {"channels", List{"#quib-log"}},
           {"severity", "warning"},
       }}},
  };
}

PluginConfig Entry(std::string id, std::string type, bool enabled, ValueMap settings = {}) {
  return PluginConfig{std::move(id), std::move(type), enabled, std::move(settings)};
}

ValueMap OneRule(const char* regex = "x") { return ValueMap{{"patterns", List{ValueMap{{"regex", regex}}}}}; }

// Members are built in declaration order, and registry and factory take log.logger, so log has to
// stay above them. The manager gets a discarding logger, which keeps its records out of what the
// tests look up in log.
struct FactoryFixture : ::testing::Test {
  LogCapture log;
  std::shared_ptr<Manager> manager = NewManager(Logger::Discard());
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>("rocketchat");
  Registry registry{log.logger};
  Factory factory{&registry, log.logger};
  CallContext ctx = CallContext::Background();

  FactoryFixture() {
    EXPECT_TRUE(manager->RegisterOutput(out).ok());
    registry.SetOutput(manager);
  }
};

// The second entry has no settings and would fail to initialize if it were enabled, so the
// successful load also shows that skipping comes before initialization.
TEST_F(FactoryFixture, LoadsTheDefaultEntryAndItNotifiesThroughTheRegistry) {
  std::vector<PluginConfig> configs = {Entry("systemevents", "rule-based", true, SshRule()),
                                       Entry("off", "rule-based", false)};
  ASSERT_TRUE(factory.LoadPlugins(ctx, configs).ok());
  EXPECT_EQ(registry.PluginIDs(), (std::vector<std::string>{"systemevents"}));
  auto loaded = log.Record("Plugin loaded and initialized");
  EXPECT_EQ(loaded.value("plugin_id", ""), "systemevents");
  EXPECT_EQ(loaded.value("type", ""), "rule-based");
  auto skipped = log.Record("Skipping disabled plugin");
  EXPECT_EQ(skipped.value("plugin_id", ""), "off");
  EXPECT_EQ(skipped.value("type", ""), "rule-based");

  // The host web01 is not among the match_hosts of the rule, yet the pattern still leads to a
  // notification.
  MessageMap m{{"hostname", "web01"},
               {"message", "sshd[77]: Failed password for admin from 198.51.100.7 port 40000 ssh2"},
               {"severity", 6}};
  EXPECT_TRUE(registry.ProcessMessage(ctx, m).ok());
  ASSERT_EQ(out->SentCount(), 1u);
  const auto& n = *out->Sent()[0];
  EXPECT_EQ(n.Channel, "#quib-log");
  EXPECT_EQ(n.Text, "SSH2 - Failed login! :: admin@sshd[77]: - from 198.51.100.7:40000");
  // The severity is the pattern's own, not the 6 the message came with.
  EXPECT_EQ(n.Severity, "warning");
  EXPECT_EQ(n.Hostname, "web01");
  EXPECT_EQ(n.PluginID, "systemevents");
}

// An entry is created, initialized and then registered, and the error prefix names the step that
// failed. In the bad regex case a is registered, b fails to initialize, and c is not reached
// although it is valid, so the registry holds just a.
TEST_F(FactoryFixture, LoadFailuresStopAtTheFirstAndKeepEarlierPlugins) {
  struct Case {
    const char* name;
    std::vector<PluginConfig> configs;
    std::string error;
    std::vector<std::string> registered;
  } cases[] = {
      {"type letter case counts",
       {Entry("a", "rule-based", true, OneRule()), Entry("b", "Rule-Based", true, OneRule())},
       "failed to create plugin b: unknown plugin type: Rule-Based",
       {"a"}},
      {"empty type", {Entry("a", "", true)}, "failed to create plugin a: unknown plugin type: ", {}},
      {"bad regex",
       {Entry("a", "rule-based", true, OneRule()), Entry("b", "rule-based", true, OneRule("(x")),
        Entry("c", "rule-based", true, OneRule())},
       "failed to initialize plugin b: pattern 0: invalid regex: missing ): (x",
       {"a"}},
      {"no patterns", {Entry("a", "rule-based", true)}, "failed to initialize plugin a: no patterns defined", {}},
      {"duplicate id",
       {Entry("a", "rule-based", true, OneRule()), Entry("a", "rule-based", true, OneRule())},
       "failed to register plugin a: plugin a: plugin already registered",
       {"a"}},
  };
  for (const auto& c : cases) {
    // A loaded plugin keeps its id taken, and nearly the same ids come back in the next case, so
    // each case needs a registry of its own.
    Registry r(Logger::Discard());
    Factory f(&r, Logger::Discard());
    EXPECT_EQ(f.LoadPlugins(ctx, c.configs).message(), c.error) << c.name;
    EXPECT_EQ(r.PluginIDs(), c.registered) << c.name;
  }
}

TEST_F(FactoryFixture, LoadingAndValidationDifferWhereExpected) {
  // A disabled duplicate loads (it is skipped) but fails validation.
  std::vector<PluginConfig> dup = {Entry("a", "rule-based", true, OneRule()), Entry("a", "rule-based", false)};
  EXPECT_TRUE(factory.LoadPlugins(ctx, dup).ok());
  EXPECT_EQ(registry.ValidatePluginConfigs(dup).message(), "duplicate plugin ID found: a");

  // Hosts alone load, but validation asks for patterns.
  std::vector<PluginConfig> hostsOnly = {Entry("h", "rule-based", true, ValueMap{{"match_hosts", List{"core"}}})};
  Registry r(Logger::Discard());
  Factory f(&r, Logger::Discard());
  EXPECT_TRUE(f.LoadPlugins(ctx, hostsOnly).ok());
  EXPECT_EQ(r.ValidatePluginConfigs(hostsOnly).message(), "plugin h: missing 'patterns' configuration");
}

// A null redis setting counts as absent, while false is refused like a filled map, so the check is
// on presence and not on truth.
TEST(PluginValidation, EntryLevelChecks) {
  Registry registry(Logger::Discard());
  Factory factory(&registry, Logger::Discard());
  // An empty error stands for success. In "first failure only" a lacks patterns, b lacks a type
  // and the second a repeats an id. Entries are judged in order, so the first fault is the one
  // reported, and repeated ids are not looked for ahead of the rest.
  struct Case {
    const char* name;
    std::vector<PluginConfig> configs;
    std::string error;
  } cases[] = {
      {"valid", {Entry("a", "rule-based", true, OneRule()), Entry("b", "linkstates", true)}, ""},
      {"empty list", {}, ""},
      {"empty id counts as an id", {Entry("", "rule-based", false), Entry("", "x", false)},
       "duplicate plugin ID found: "},
      {"missing type", {Entry("a", "", true)}, "plugin a: missing type"},
      {"unknown type", {Entry("a", "Rule-Based", true, OneRule())}, "plugin a: unknown type 'Rule-Based'"},
      {"disabled entries are only checked for duplicates",
       {Entry("a", "", false), Entry("b", "bogus", false, ValueMap{{"patterns", 5}})}, ""},
      {"first failure only",
       {Entry("a", "rule-based", true), Entry("b", "", true), Entry("a", "x", false)},
       "plugin a: missing 'patterns' configuration"},
      {"redis null passes", {Entry("l", "linkstates", true, ValueMap{{"redis", nullptr}})}, ""},
      {"redis set fails", {Entry("l", "linkstates", true, ValueMap{{"redis", ValueMap{{"addr", "x"}}}})},
       "plugin l: 'redis' is no longer supported by the linkstates plugin; use 'state_file' snapshot persistence"},
      {"redis false fails", {Entry("l", "linkstates", true, ValueMap{{"redis", false}})},
       "plugin l: 'redis' is no longer supported by the linkstates plugin; use 'state_file' snapshot persistence"},
      {"state_file not a string", {Entry("l", "linkstates", true, ValueMap{{"state_file", 5}})},
       "plugin l: 'state_file' must be a string"},
      {"state_file string", {Entry("l", "linkstates", true, ValueMap{{"state_file", "/tmp/x.json"}})}, ""},
  };
  // One registry serves the whole table: validating registers nothing, so the id a can come back
  // in later cases without counting as a duplicate.
  for (const auto& c : cases) EXPECT_EQ(registry.ValidatePluginConfigs(c.configs).message(), c.error) << c.name;
}

// Calls the rule validator directly, so the errors lack the "plugin x: " prefix that
// ValidatePluginConfigs puts in front. An empty pattern list passes while a missing one fails.
// Positions start at 0: the bare string "b" in second place is pattern 1.
TEST(PluginValidation, RuleSettingsShape) {
  struct Case {
    ValueMap settings;
    std::string error;
  } cases[] = {
      {ValueMap{}, "missing 'patterns' configuration"},
      {ValueMap{{"patterns", nullptr}}, "'patterns' must be an array"},
      {ValueMap{{"patterns", ValueMap{}}}, "'patterns' must be an array"},
      {ValueMap{{"patterns", List{}}}, ""},
      {ValueMap{{"patterns", List{ValueMap{{"regex", "a"}}, "b"}}}, "pattern 1 is not a valid object"},
      {ValueMap{{"patterns", List{ValueMap{{"format", "f"}}}}}, "pattern 0 is missing 'regex' field"},
      {ValueMap{{"patterns", List{ValueMap{{"regex", List{}}}}}}, "pattern 0: 'regex' must be a string"},
      // Everything Initialize would refuse is refused before a reload touches a plugin.
      {ValueMap{{"patterns", List{ValueMap{{"regex", "(unclosed"}}}}}, "pattern 0: invalid regex: missing ): (unclosed"},
      {ValueMap{{"patterns", List{ValueMap{{"regex", "ok"}, {"match", "(?P<u>"}}}}},
       "pattern 0: invalid match pattern: missing ): (?P<u>"},
      {ValueMap{{"patterns", List{ValueMap{{"regex", "ok"}}}}, {"ignore_patterns", List{"[z-a]"}}},
       "ignore_patterns[0]: invalid regex: invalid character class range: z-a"},
      {ValueMap{{"patterns", List{ValueMap{{"regex", "ok"}}}}, {"hostname_patterns", List{"a**"}}},
       "hostname_patterns[0]: invalid regex: bad repetition operator: **"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule::Validate(Entry("r", "rule-based", true, c.settings)).message(), c.error)
        << c.settings.size();
  }
}

// A plugin is its folder: every folder under src/plugins/ with a descriptor
// is in the factory's list, and every listed descriptor names such a folder.
TEST(PluginDescriptors, EveryPluginFolderIsListedOnce) {
  std::set<std::string> folders;
  // The root comes from a macro set by the build, so the source tree has to be present where the
  // test runs.
  const std::filesystem::path root = std::filesystem::path(VANTREL_SOURCE_DIR) / "src" / "plugins";
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "descriptor.h")) {
      folders.insert(entry.path().filename().string());
    }
  }
  // Stops if nothing was found, because an empty set would equal an empty descriptor list below
  // and the test would pass without checking anything.
  ASSERT_FALSE(folders.empty());
  std::set<std::string> listed;
  for (const PluginDescriptor& d : PluginDescriptors()) {
    // The set swallows repeats, so a folder listed twice has to be caught at insertion; comparing
    // the two sets below would not show it.
    EXPECT_TRUE(listed.insert(std::string(d.folder)).second) << d.folder;
    // Compares addresses, not contents: if two descriptors shared a type, the lookup could return
    // just one of them and the other would fail here.
    EXPECT_EQ(FindPluginDescriptor(d.type), &d) << d.type;
    EXPECT_NE(d.create, nullptr);
    EXPECT_NE(d.validate, nullptr);
    EXPECT_FALSE(d.settings().empty()) << d.type;
  }
  EXPECT_EQ(listed, folders);
  EXPECT_EQ(FindPluginDescriptor("Rule-Based"), nullptr) << "exact names";
}

}  // namespace
}  // namespace vantrel
