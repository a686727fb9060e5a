/*
 * Checks how configuration mistakes reach the log. The first test hands ConfigWarning values
 * straight to LogConfigWarnings; the second sends a YAML file through ReloadTask::ReloadOnce with
 * the plugin settings check hooked in. Both find the records in a LogCapture by message text and
 * compare their fields.
 */
#include "runtime/config_warnings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "output/log_capture.h"
#include "plugins/factory_settings.h"
#include "runtime/reload.h"

namespace vantrel {
namespace {

using testing::LogCapture;

TEST(LogConfigWarnings, OneWarningRecordEachWithItsFields) {
  LogCapture log("info");
  ConfigWarning unknown;
  unknown.key = "server.bogus";
  // "rocketchta" is "rocketchat" with two letters swapped, so that one, not "server", is the
  // suggestion expected below.
  ConfigWarning misspelt = UnknownKeyWarning("", "rocketchta", {"server", "rocketchat"});
  LogConfigWarnings(*log.logger, {unknown, misspelt, InvalidValueWarning("logging.format", "", "text")});

  const auto unknowns = log.Records("Unknown configuration key");
  ASSERT_EQ(unknowns.size(), 2u);
  EXPECT_EQ(unknowns[0]["level"], "warning");
  EXPECT_EQ(unknowns[0]["key"], "server.bogus");
  EXPECT_FALSE(unknowns[0].contains("did_you_mean"));
  EXPECT_FALSE(unknowns[0].contains("value"));
  EXPECT_EQ(unknowns[1]["key"], "rocketchta");
  EXPECT_EQ(unknowns[1]["did_you_mean"], "rocketchat");

  const auto invalid = log.Record("Invalid configuration value");
  EXPECT_EQ(invalid["level"], "warning");
  EXPECT_EQ(invalid["key"], "logging.format");
  EXPECT_EQ(invalid["value"], "");
  EXPECT_EQ(invalid["using"], "text");
  EXPECT_FALSE(invalid.contains("did_you_mean"));
}

// A reload reports the mistakes of the file it read, the plugin settings
// included, and still completes.
TEST(LogConfigWarnings, ReloadReportsTheFilesMistakes) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vt-warnings-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/config.yaml";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // ReloadOnce reads it.
  std::ofstream(path) << "logging:\n  levle: debug\nplugins:\n  - id: r\n    type: rule-based\n    enabled: true\n"
                      << "    config:\n      patterns:\n        - regex: x\n          severity: loud\n";
  LogCapture log("info");
  ConfigHolder holder(Config{});
  PluginReloadHooks hooks;
  // The other hooks stay unset, and the reload is still expected to complete.
  hooks.checkSettings = &CheckPluginSettings;
  ReloadTask::ReloadOnce(*log.logger, holder, path, hooks);
  (void)std::system(("rm -rf '" + dir + "'").c_str());

  const auto unknown = log.Record("Unknown configuration key");
  EXPECT_EQ(unknown.value("key", ""), "logging.levle");
  EXPECT_EQ(unknown.value("did_you_mean", ""), "logging.level");
  const auto invalid = log.Record("Invalid configuration value");
  // The key path carries list indexes: first plugin, first pattern.
  EXPECT_EQ(invalid.value("key", ""), "plugins[0].config.patterns[0].severity");
  EXPECT_EQ(invalid.value("value", ""), "loud");
  EXPECT_EQ(invalid.value("using", ""), "info");
  EXPECT_EQ(log.Count("Configuration reload complete"), 1u);
}

}  // namespace
}  // namespace vantrel
