// The running service from outside: start-up and orderly shutdown on SIGTERM
// and SIGINT, SIGHUP reload, health and readiness over loopback HTTP, metrics
// that cannot be created, storm aggregation, a port already in use, and fatal
// start-up failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The service on `p`'s ports, logging at `level`, with `plugins`.
ConfigText BaseConfig(const Ports& p, const std::string& level = "info", const std::string& plugins = "") {
  // Returned unrendered, so a test can still set fields such as `storms`, `chat_webhook` or
  // `extra` before it calls Render() and writes the file.
  ConfigText c(p.syslog, p.metrics);
  c.logging.level = level;
  c.plugins = plugins;
  return c;
}

const std::string kRulePlugin = RulePlugin("systemevents", R"(              - regex: ".*Failed .*ssh2"
                match: "(?P<host>.*?) Failed password for (?P<user>.*?) from (?P<src>[0-9\\.]+) port (?P<port>[0-9]+) ssh2"
                format: "SSH2 - Failed login! :: {user}@{host} - from {src}:{port}"
                channels: ["#quib-log"]
                severity: warning
)");

// Sends one RFC 5424 message with util-linux logger; false when it failed.
bool SendWithLogger(int port, const std::string& text) {
  // `text` stands between single quotes in a shell command, so it must not contain a single quote
  // itself.
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) +
                          " -t sshd '" + text + "' 2>/dev/null";
  // Zero means that logger ran and exited with 0. It says nothing about what the service did with
  // the message, so callers wait for a log record before they check any effect.
  return std::system(cmd.c_str()) == 0;
}

// Each signal gets its own directory, ports and process, so the second round cannot pass on
// records left by the first.
TEST(LifecycleTest, StartAndShutDownOnTermAndInt) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    // Declared before the process: locals are destroyed in reverse order, so `p` goes before the
    // directory it runs in.
    TempDir dir;
    Ports ports;
    dir.Write("vantrel.yaml", BaseConfig(ports).Render());
    // The path is relative to the working directory given next, and the service must log it
    // exactly as it was passed.
    ServiceProcess p({{"--config", "vantrel.yaml"}, dir.path(), {}});
    // Signalling only after this record makes the test cover the shutdown of a running service,
    // not an interrupted start. ASSERT ends the test here, since nothing below means much without
    // a listener.
    ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(p.HasLine({"msg=\"Starting vantrel\"", "component=main", "config_path=vantrel.yaml",
                           "log_format=text", "log_level=info", "log_output=stdout", "version="}));
    p.Signal(signo);
    auto status = p.Wait(30s);
    ASSERT_EQ(status, 0) << p.Stdout() << p.Stderr();
    const std::string out = p.Stdout();
    EXPECT_TRUE(p.HasLine({"msg=\"Received signal, shutting down\"",
                           signo == SIGTERM ? "signal=terminated" : "signal=interrupt"}));
    EXPECT_TRUE(p.HasLine({"msg=\"Shutting down plugins\""}));
    EXPECT_TRUE(p.HasLine({"msg=\"Vantrel shutdown complete\"", "component=main"}));
    EXPECT_THAT(out, Not(HasSubstr("Server stop timed out")));
    // The closing record comes after the plugins were shut down.
    EXPECT_LT(out.find("Shutting down plugins"), out.find("Vantrel shutdown complete"));
  }
}

// No --config is given, so the service has to find config.yaml in its working directory by itself.
TEST(LifecycleTest, DefaultSearchLeavesConfigPathEmptyAndLogLevelOptionWins) {
  TempDir dir;
  Ports ports;
  dir.Write("config.yaml", BaseConfig(ports, "info").Render());
  // Three levels compete: info in the file, trace in the environment and debug on the command
  // line. As all three differ, the log shows which source won: debug at the start, trace after the
  // reload.
  ServiceProcess p({{"--log-level", "debug"}, dir.path(), {{"LOG_LEVEL", "trace"}}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  // The space after `config_path=` is part of the check: it matches only an empty value followed
  // by the next field, while `config_path=` alone would match any path.
  EXPECT_TRUE(p.HasLine({"msg=\"Starting vantrel\"", "config_path= ", "log_level=debug"})) << p.Stdout();
  // The listener took the port from the file found in the working directory.
  EXPECT_TRUE(p.HasLine({"msg=\"Starting TCP server\"", "port=" + std::to_string(ports.syslog)}));
  // The option is not applied again on reload: the file's level (over the
  // environment's) comes back.
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitForLine({"msg=\"Updated logging level\"", "level=trace"}, 10s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST(LifecycleTest, MessagesFlowAndHealthReportsComponents) {
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", BaseConfig(ports, "info", kRulePlugin).Render());
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.HasLine({"msg=\"Plugin registered\"", "plugin_id=systemevents"}));

  const std::string ready = HttpGet(ports.metrics, "/ready");
  EXPECT_THAT(ready, HasSubstr(" 200 "));
  const std::string health = HttpGet(ports.metrics, "/health");
  EXPECT_THAT(health, HasSubstr("\"status\":\"ok\""));
  // These substrings pin the compact JSON with its keys in alphabetical order, so a change of
  // spacing or key order fails here even when the values are right.
  EXPECT_THAT(health, HasSubstr("\"outputs\":{\"count\":0,\"status\":\"none\"}"));
  EXPECT_THAT(health, HasSubstr("\"plugins\":{\"count\":1,\"status\":\"ok\"}"));
  EXPECT_THAT(health, HasSubstr("\"tcp_server\":{\"status\":\"running\"}"));
  EXPECT_THAT(health, HasSubstr("\"version\":"));

  ASSERT_TRUE(SendWithLogger(ports.syslog, "host1 Failed password for root from 10.0.0.1 port 22 ssh2"));
  // With no chat output the notification reaches the manager and is dropped there.
  EXPECT_TRUE(p.WaitForLine({"No outputs registered, notification dropped"}, 10s)) << p.Stdout();

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
  // Only one syslog message was sent, hence a count of 1; the HTTP requests above do not add to
  // it.
  EXPECT_TRUE(p.HasLine({"msg=\"Plugin metrics\"", "plugin_id=systemevents", "message_count=1"})) << p.Stdout();
}

TEST(LifecycleTest, MetricsDisabledMeansNoHealthEndpoint) {
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", BaseConfig(ports).Render() + "\n");
  // The file still names a metrics port, and the environment variable alone switches the endpoint
  // off.
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {{"METRICS_ENABLED", "false"}}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  // Any HTTP response, even an error, would carry a status line, so an empty string means that
  // nothing answered.
  EXPECT_EQ(HttpGet(ports.metrics, "/health"), "");
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("component=metrics")));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST(LifecycleTest, MetricsThatCannotBeCreatedAreLoggedAndTheServiceRunsOn) {
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", BaseConfig(ports, "info", kRulePlugin).Render());
  // The environment replaces the valid port from the file with 0. The service does not take 0 as a
  // request for any free port but rejects it, as the error text below shows.
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {{"METRICS_PORT", "0"}}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.HasLine({"level=error", "msg=\"Failed to initialize metrics\"", "error=\"invalid metrics port: 0\""}))
      << p.Stdout();
  // Intake and plugins work without metrics.
  ASSERT_TRUE(SendWithLogger(ports.syslog, "host1 Failed password for root from 10.0.0.1 port 22 ssh2"));
  EXPECT_TRUE(p.WaitForLine({"No outputs registered, notification dropped"}, 10s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.HasLine({"msg=\"Vantrel shutdown complete\""}));
}

TEST(LifecycleTest, StormAggregationFoldsAFlood) {
  TempDir dir;
  Ports ports;
  ConfigText config = BaseConfig(ports, "info", kRulePlugin);
  config.storms = true;
  config.storm_threshold = 1;
  config.storm_window_seconds = 60;
  dir.Write("vantrel.yaml", config.Render());
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  // The configured value is logged; the aggregator itself uses 5 for a threshold of 1.
  EXPECT_TRUE(p.HasLine({"msg=\"Notification storm aggregation enabled\"", "threshold_per_window=1",
                         "window_seconds=60", "summary_interval_s=300", "quiet_seconds=600"}))
      << p.Stdout();
  // Six messages exceed the effective limit of 5 and arrive well within the 60 second window.
  // Their text is identical, so they yield the same notification each time.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(SendWithLogger(ports.syslog, "host1 Failed password for root from 10.0.0.1 port 22 ssh2"));
  }
  EXPECT_TRUE(p.WaitForLine({"Notification storm detected, aggregating"}, 10s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
}

TEST(LifecycleTest, ReloadOnHangup) {
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", BaseConfig(ports, "info", kRulePlugin).Render());
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();

  // Unchanged file: a reload without a level change.
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLine({"msg=\"Configuration reload complete\""}, 10s)) << p.Stdout();
  // This has to be checked before the next reload, which does write that record.
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("Updated logging level")));

  // A new level takes effect at once; a new port does not.
  Ports moved;
  // Only the syslog port may differ from the running configuration; the metrics port is kept
  // because /ready is asked on it at the end.
  moved.metrics = ports.metrics;
  dir.Write("vantrel.yaml", BaseConfig(moved, "debug", kRulePlugin).Render());
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLine({"msg=\"Updated logging level\"", "level=debug"}, 10s)) << p.Stdout();
  ASSERT_TRUE(p.WaitForLine({"msg=\"Configuration reload complete\""}, 10s));
  EXPECT_TRUE(SendWithLogger(ports.syslog, "still listening on the old port"));
  EXPECT_TRUE(p.WaitForLine({"level=debug"}, 10s)) << p.Stdout();

  // A broken file is refused and the service goes on.
  dir.Write("vantrel.yaml", "server: [\n");
  // The file holds an unclosed YAML list, so the reload already fails while parsing.
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLine({"msg=\"Failed to reload configuration\"", "While parsing config"}, 10s)) << p.Stdout();

  // A file that disappeared is refused too.
  std::filesystem::remove(dir.File("vantrel.yaml"));
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForLine({"msg=\"Failed to reload configuration\"", "no such file or directory"}, 10s))
      << p.Stdout();

  // After two refused reloads the service still reports itself ready, and its exit status below is
  // still 0.
  EXPECT_THAT(HttpGet(ports.metrics, "/ready"), HasSubstr(" 200 "));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
}

TEST(LifecycleTest, PortInUseShutsDownInOrderWithStatusOne) {
  TempDir dir;
  Ports ports;
  // Hold the syslog port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(ports.syslog));
  // The port is bound and listening before the service starts, so the service's own attempt to
  // take it must fail.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  dir.Write("vantrel.yaml", BaseConfig(ports).Render());
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  // No signal is sent: the service has to end by itself once its listener has failed.
  auto status = p.Wait(30s);
  ::close(holder);
  // A supervisor must see the failure and restart the service.
  ASSERT_EQ(status, 1) << p.Stdout() << p.Stderr();
  const std::string out = p.Stdout();
  EXPECT_TRUE(p.HasLine({"level=error", "msg=\"TCP server error\"", "error="}));
  EXPECT_TRUE(p.HasLine({"level=error", "msg=\"Server failed, shutting down\"", "error="}));
  EXPECT_TRUE(p.HasLine({"msg=\"Vantrel shutdown complete\""}));
  // find() returns npos, the largest size_t, for missing text, so a missing later record would
  // still satisfy EXPECT_LT. The HasLine checks above rule that out.
  EXPECT_LT(out.find("TCP server error"), out.find("Server failed, shutting down"));
  EXPECT_LT(out.find("Server failed, shutting down"), out.find("Vantrel shutdown complete"));
}

TEST(LifecycleTest, ChatOutputIsRegisteredAndReportedInHealth) {
  // Started before the configuration is written, which needs its URL, and declared before `p`, so
  // it outlives the service.
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  Ports ports;
  ConfigText config = BaseConfig(ports);
  config.chat_webhook = chat.webhook_url();
  // A buffer inside the test's own new directory holds no entries from another run, which the
  // `buffered` count of 0 below relies on.
  config.chat_buffer_dir = dir.File("buffer");
  dir.Write("vantrel.yaml", config.Render());
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  // Only the webhook is configured, so `url= ` with its trailing space checks that the server URL
  // is logged as empty.
  EXPECT_TRUE(p.HasLine({"msg=\"RocketChat output initialized\"", "webhook=true", "default_channel=\"#vantrel-alerts\"",
                         "url= "}))
      << p.Stdout();
  // No message was sent, so the output is counted while queue, buffer and age all stay at 0.
  EXPECT_THAT(HttpGet(ports.metrics, "/health"),
              HasSubstr("\"outputs\":{\"buffered\":0,\"count\":1,\"oldest_undelivered_seconds\":0,"
                        "\"queue_length\":0,\"status\":\"available\"}"));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
}

TEST(LifecycleTest, FatalStartUpFailuresEndWithStatusOne) {
  struct Case {
    std::string extra;
    // The msg field that must directly follow `level=fatal` in the output.
    std::string record;
  };
  // The two cases fail at different steps: the first names a plugin type that does not exist, the
  // second gives the chat output a channel pattern with an unclosed parenthesis.
  const std::vector<Case> cases = {
      {"plugins:\n  - id: x\n    type: no-such-type\n    enabled: true\n", "msg=\"Failed to load plugins\""},
      {"rocketchat:\n  enabled: true\n  webhook_url: http://127.0.0.1:1/hooks/x\n  buffer_enabled: false\n"
       "  channel_mappings:\n    - pattern: \"(unclosed\"\n      channel: \"#x\"\n",
       "msg=\"Failed to initialize RocketChat output\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.record);
    TempDir dir;
    Ports ports;
    ConfigText config = BaseConfig(ports);
    config.extra = tc.extra;
    dir.Write("vantrel.yaml", config.Render());
    auto r = RunToEnd({{"-c", "vantrel.yaml"}, dir.path(), {}});
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("level=fatal " + tc.record));
    // Unlike a port in use, which still goes through the orderly shutdown, these failures end the
    // process without the closing record.
    EXPECT_THAT(r.out, Not(HasSubstr("Vantrel shutdown complete")));
  }
}

}  // namespace
}  // namespace vantrel::systest
