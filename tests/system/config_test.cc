// Configuration mistakes seen from outside: a misspelt key or a value out of
// its set is named in a warning at start-up and on reload, and a YAML syntax
// error stops the start (status 1) or leaves the running configuration in
// place on reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_text.h"
#include "service_process.h"

namespace vantrel::systest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string Config(const Ports& p, const std::string& extra) {
  ConfigText c(p.syslog, p.metrics);
  c.extra = extra;
  return c.Render();
}

TEST(ConfigSystemTest, MistakesAreWarnedAtStartAndOnReload) {
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", Config(ports,
                                   "rocketchta:\n  enabled: true\n"
                                   "plugins:\n  - id: rules\n    type: rule-based\n    enabled: true\n"
                                   "    config:\n      patterns:\n        - regex: x\n          chanels: ['#a']\n"));
  ServiceProcess p({{"--config", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.HasLine({"level=warning", "msg=\"Unknown configuration key\"", "component=main", "key=rocketchta",
                         "did_you_mean=rocketchat"}))
      << p.Stdout();
  EXPECT_TRUE(p.HasLine({"level=warning", "msg=\"Unknown configuration key\"",
                         "key=\"plugins[0].config.patterns[0].chanels\"",
                         "did_you_mean=\"plugins[0].config.patterns[0].channels\""}))
      << p.Stdout();

  // The same check on reload, for what the file says then.
  dir.Write("vantrel.yaml", Config(ports, "logging:\n  level: verbose\n"));
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForLine({"msg=\"Configuration reload complete\""}, 10s)) << p.Stdout();
  EXPECT_TRUE(p.HasLine({"level=warning", "msg=\"Invalid configuration value\"", "key=logging.level", "value=verbose",
                         "using=info"}))
      << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST(ConfigSystemTest, UnterminatedQuoteIsASyntaxError) {
  TempDir dir;
  Ports ports;
  const std::string broken = Config(ports, "") + "rocketchat:\n  alias: \"vantrel\n  enabled: true\n";
  dir.Write("broken.yaml", broken);
  auto r = RunToEnd({{"--config", "broken.yaml"}, dir.path(), {}});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("Error loading config: failed to read config file: While parsing config: "));
  EXPECT_THAT(r.out, HasSubstr("while scanning a quoted scalar at line 8, column 10"));

  // On reload the running configuration stays.
  dir.Write("vantrel.yaml", Config(ports, ""));
  ServiceProcess p({{"--config", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  dir.Write("vantrel.yaml", broken);
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForLine({"msg=\"Failed to reload configuration\"",
                             "error=\"failed to read config file: While parsing config: while scanning a quoted "
                             "scalar at line 8, column 10"},
                            10s))
      << p.Stdout();
  EXPECT_THAT(HttpGet(ports.metrics, "/ready"), HasSubstr(" 200 "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

}  // namespace
}  // namespace vantrel::systest
