// The operator tools of the built binary: --check-config (says whether the
// service would start, summarises, never shows a secret, binds nothing) and
// --test (replays a log on the messages' own clock through the plugins and
// the storm aggregator, prints what would be posted, writes nothing).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config_text.h"
#include "service_process.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

struct ConfigParts {
  int port = 0;
  std::string rules = "              - name: \"ssh-failed\"\n"
                      "                regex: 'Failed password for'\n"
                      "                severity: warning\n"
                      "                channels: ['#security']\n";
  std::string stateFile;
  std::string extraServer;
  std::string webhook = "https://chat.example.com/hooks/SECRETID/SECRETTOKEN";
  std::string extraChat;  // further keys of the rocketchat section
  int metricsPort = 0;     // 0: metrics off
  std::string extraMetrics;
  std::string stateDirectory;  // "": <cwd>/state
};

std::string Config(const ConfigParts& c) {
  ConfigText t(c.port, c.metricsPort);
  t.metrics_extra = c.extraMetrics;
  t.server_extra = c.extraServer;
  t.chat_webhook = c.webhook;
  t.chat_buffer_dir = c.stateFile + ".buffer";
  t.chat_extra = c.extraChat;
  t.storms = true;
  t.storm_threshold = 3;
  t.storm_window_seconds = 60;
  t.plugins = RulePlugin("sshwatch", c.rules) +
              LinkStatesPlugin("links", c.stateFile,
                               "          notify_uplinks_only: false\n"
                               "          flap_notifications: true\n"
                               "          flap_windows:\n"
                               "              - hours: 1\n"
                               "                threshold: 4\n");
  return t.Render();
}

RunResult RunTool(std::vector<std::string> args, const std::string& cwd, const std::string& stateDirectory = "") {
  std::map<std::string, std::optional<std::string>> env;
  if (!stateDirectory.empty()) env["STATE_DIRECTORY"] = stateDirectory;
  return RunToEnd({std::move(args), cwd, env}, seconds(60));
}

// The usual parts for a run in `dir`: a free port, the state file below it.
ConfigParts PartsIn(const TempDir& dir) {
  ConfigParts parts;
  parts.port = FreePort();
  parts.stateFile = dir.File("var/links.json");
  return parts;
}

// Writes the configuration of `parts` and `log` into `dir` and replays the
// log through it with --test, as JSON or as text.
RunResult ReplayIn(const TempDir& dir, const ConfigParts& parts, const std::string& log, bool json = true) {
  dir.Write("config.yaml", Config(parts));
  dir.Write("capture.log", log);
  std::vector<std::string> args = {"--test", dir.File("capture.log"), "-c", dir.File("config.yaml")};
  if (json) {
    args.push_back("--format");
    args.push_back("json");
  }
  return RunTool(std::move(args), dir.path());
}

TEST(CheckConfigTest, SaysWhetherTheServiceWouldStart) {
  TempDir dir;
  ConfigParts parts = PartsIn(dir);
  // A port already in use does not matter: nothing is bound.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(parts.port));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(held, 1);

  dir.Write("good.yaml", Config(parts) + "unknwon_section: 1\n");
  RunResult ok = RunTool({"--check-config", "-c", dir.File("good.yaml")}, dir.path());
  ::close(held);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("plugin sshwatch (rule-based): 1 rule (ssh-failed)"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("rocketchat: incoming webhook on chat.example.com"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("configuration OK (1 warnings)"), std::string::npos) << ok.out;
  EXPECT_NE(ok.err.find("warning: Unknown configuration key unknwon_section"), std::string::npos) << ok.err;
  EXPECT_EQ((ok.out + ok.err).find("SECRET"), std::string::npos) << ok.out << ok.err;
  EXPECT_FALSE(std::ifstream(parts.stateFile).good()) << "the check wrote the state file";
  // The state directory is made and tried, and left empty: no lock is taken.
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("state")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("state")));

  // Each refusal names its cause; the exit status is 1.
  struct Case {
    std::string name;
    ConfigParts parts;
    std::string error;
  };
  ConfigParts badRegex = parts;
  badRegex.rules = "              - name: \"broken\"\n"
                   "                regex: '(unclosed'\n";
  ConfigParts badKey = parts;
  badKey.rules = "              - name: \"bgp\"\n"
                 "                regex: 'Down'\n"
                 "                match: 'neighbor (?P<peer>\\S+) Down'\n"
                 "                key: '{host}/{peer}'\n"
                 "                resolve: 'neighbor \\S+ Up'\n";
  // The state file's directory is a regular file.
  dir.Write("plainfile", "x");
  ConfigParts badState = parts;
  badState.stateFile = dir.File("plainfile/links.json");
  ConfigParts badTLS = parts;
  badTLS.extraServer = "    tls: {port: 6514, cert_file: \"" + dir.File("none.pem") + "\", key_file: \"" +
                       dir.File("none.key") + "\"}\n";
  // What start-up refuses in the chat output, which the check once let pass.
  ConfigParts badMapping = parts;
  badMapping.extraChat = "    channel_mappings:\n"
                         "        - pattern: '(sdb'\n"
                         "          channel: '#storage'\n";
  ConfigParts badPassword = parts;
  badPassword.metricsPort = 19090;
  badPassword.extraMetrics = "    basic_auth: {username: prom, password_hash: 'SECRET-in-the-clear'}\n";
  ConfigParts badStateDirectory = parts;
  badStateDirectory.stateDirectory = dir.File("plainfile/state");
  ConfigParts badWebhook = parts;
  badWebhook.webhook = "https://[chat.example.com/hooks/SECRETID/SECRETTOKEN";
  const std::vector<Case> cases = {
      {"a rule that does not compile", badRegex, "pattern 0 (broken): invalid regex: missing ): (unclosed"},
      {"a key that the resolve cannot fill", badKey, "pattern 0 (bgp): key placeholder {peer} is not a group of 'resolve'"},
      {"a channel mapping that does not compile", badMapping,
       "error: rocketchat: failed to compile channel mapping pattern \"(sdb\": error parsing regexp: missing ): (sdb"},
      {"a webhook address that cannot be used", badWebhook,
       "error: rocketchat: invalid RocketChat address: failed to create webhook request: "},
      {"a state file that cannot be written", badState, "plugin links state_file: create in " + dir.File("plainfile") + ": "},
      {"a state directory that cannot be made", badStateDirectory,
       "error: state_directory: mkdir " + dir.File("plainfile/state") + ": not a directory"},
      {"a metrics password that is not a hash", badPassword,
       "error: metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash"},
      {"a missing certificate", badTLS, "cannot load TLS certificate: open " + dir.File("none.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("bad.yaml", Config(c.parts));
    RunResult bad = RunTool({"--check-config", "-c", dir.File("bad.yaml")}, dir.path(), c.parts.stateDirectory);
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    EXPECT_NE(bad.err.find(c.error), std::string::npos) << bad.err;
    EXPECT_NE(bad.out.find("configuration refused"), std::string::npos) << bad.out;
    EXPECT_EQ((bad.out + bad.err).find("SECRET"), std::string::npos) << bad.out << bad.err;
  }
  RunResult missing = RunTool({"--check-config", "-c", dir.File("absent.yaml")}, dir.path());
  EXPECT_EQ(missing.status, 1);
}

std::string Line5424(const std::string& time, const std::string& host, const std::string& app,
                     const std::string& text) {
  return "<28>1 2026-12-15T" + time + "Z " + host + " " + app + " - - - " + text + "\n";
}

std::string LinkLine(const std::string& time, const std::string& ifName, bool up, int n) {
  return Line5424(time, "sw1", "mib2d", std::string("SNMP_TRAP_LINK_") + (up ? "UP" : "DOWN") + ": ifIndex " +
                                            std::to_string(n) + ", ifAdminStatus up(1), ifOperStatus " +
                                            (up ? "up(1)" : "down(2)") + ", ifName " + ifName);
}

// Two hours of log: five SSH failures in half a minute (a storm from the
// third), and an interface that flaps in two separate hours. Replayed in a
// moment, it alerts as the live service would have.
TEST(ReplayTest, RunsOnTheMessagesClock) {
  TempDir dir;
  const ConfigParts parts = PartsIn(dir);
  std::string log;
  for (int i = 0; i < 5; ++i) {
    log += Line5424("10:00:0" + std::to_string(i * 2), "web01", "sshd",
                    "Failed password for root from 203.0.113.5 port 5221" + std::to_string(i) + " ssh2");
  }
  log += Line5424("10:00:20", "web01", "sshd", "Accepted publickey for deploy from 198.51.100.7 port 40000 ssh2");
  // Six transitions in ten minutes: one window alert, then the window cools down.
  for (int i = 0; i < 6; ++i) log += LinkLine("10:1" + std::to_string(i) + ":00", "ge-0/0/5", i % 2 == 1, 5);
  // An hour and a half later: a new alert.
  for (int i = 0; i < 6; ++i) log += LinkLine("11:4" + std::to_string(i) + ":00", "ge-0/0/5", i % 2 == 1, 5);
  RunResult r = ReplayIn(dir, parts, log);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.File("state"))) << "the replay keeps no state and takes no lock";
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"type\":\"notification\",\"time\":\"2026-12-15T10:00:0"), 2u) << r.out;
  // Two posts, the storm notice, its summary when the summary interval has
  // passed in log time, and the closing table.
  EXPECT_EQ(count("\"rule\":\"ssh-failed\""), 5u) << r.out;
  EXPECT_EQ(count("message storm detected"), 1u) << r.out;
  EXPECT_EQ(count("aggregated 3 similar events from web01 over 4s (storm ongoing)"), 1u) << r.out;
  EXPECT_EQ(count("LINK FLAPPING: interface ge-0/0/5 has changed state"), 2u) << r.out;
  EXPECT_NE(r.out.find("\"time\":\"2026-12-15T11:4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"rules\":[{\"plugin\":\"sshwatch\",\"rule\":\"ssh-failed\",\"matches\":5,\"notifications\":5}]"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"plugin\":\"links\",\"vendor\":\"JunOS\",\"status\":\"down\",\"count\":6}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"flap_alerts\":{\"links\":2}"), std::string::npos) << r.out;
  EXPECT_FALSE(std::ifstream(parts.stateFile).good()) << "the replay wrote the state file";

  // The same log on standard input, as text.
  const std::string cmd = "'" + BinaryPath() + "' --test - -c '" + dir.File("config.yaml") + "' < '" +
                          dir.File("capture.log") + "' > '" + dir.File("out.txt") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string text = dir.Read("out.txt");
  EXPECT_NE(text.find("2026-12-15T10:00:00Z  #security  warning  sshwatch/ssh-failed  web01  Matched: Failed password"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  sshwatch / ssh-failed: 5, 5"), std::string::npos) << text;
}

// --test shows the channel the chat output posts to: after the mappings.
TEST(ReplayTest, ShowsTheChannelAfterTheMappings) {
  TempDir dir;
  ConfigParts parts = PartsIn(dir);
  parts.rules = "              - name: \"disk-io\"\n"
                "                regex: 'disk I/O error'\n"
                "                severity: error\n"
                "                channels: ['#ops']\n";
  parts.extraChat = "    channel_mappings:\n"
                    "        - pattern: 'sdb'\n"
                    "          channel: '#storage'\n";
  const std::string log = Line5424("10:00:00", "db1", "kernel", "disk I/O error on sdb") +
                          Line5424("10:00:01", "db1", "kernel", "disk I/O error on sda");
  RunResult json = ReplayIn(dir, parts, log);
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\"channel\":\"#storage\",\"channels\":[\"#ops\"]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"channel\":\"#ops\",\"channels\":[\"#ops\"]"), std::string::npos) << json.out;
  RunResult text = ReplayIn(dir, parts, log, /*json=*/false);
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("  #storage  error  sshwatch/disk-io  db1  Matched: disk I/O error on sdb"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  #ops  error  sshwatch/disk-io  db1  Matched: disk I/O error on sda"), std::string::npos)
      << text.out;
}

// With the Alertmanager output on, --test shows under each notification the
// alert it would post: a link down fires, its up resolves the same labels.
TEST(ReplayTest, ShowsWhatAlertmanagerWouldGet) {
  TempDir dir;
  ConfigParts parts = PartsIn(dir);
  dir.Write("config.yaml", Config(parts) +
                               "alertmanager:\n"
                               "    enabled: true\n"
                               "    urls: ['http://127.0.0.1:9']\n"
                               "    external_labels: {site: lab}\n");
  dir.Write("capture.log",
            Line5424("10:00:00", "sw1", "mib2d",
                     "SNMP_TRAP_LINK_DOWN: ifIndex 5, ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1") +
                Line5424("10:02:00", "sw1", "mib2d",
                         "SNMP_TRAP_LINK_UP: ifIndex 5, ifAdminStatus up(1), ifOperStatus up(1), ifName xe-0/0/1"));
  RunResult r = RunTool({"--test", dir.File("capture.log"), "-c", dir.File("config.yaml"), "--format", "json"},
                        dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<nlohmann::json> alerts;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "alertmanager") alerts.push_back(j["alert"]);
  }
  ASSERT_EQ(alerts.size(), 2u) << r.out;
  EXPECT_EQ(alerts[0]["labels"]["alertname"], "LinkDown");
  EXPECT_EQ(alerts[0]["labels"]["site"], "lab");
  EXPECT_EQ(alerts[0]["labels"]["interface"], "xe-0/0/1");
  EXPECT_EQ(alerts[1]["labels"], alerts[0]["labels"]);
  EXPECT_EQ(alerts[1]["startsAt"], alerts[0]["startsAt"]);
  EXPECT_NE(alerts[1]["endsAt"].get<std::string>().find("T10:02:00"), std::string::npos) << alerts[1];
}

// The live service sweeps the storms every 5 s; so does the replay, also
// across a gap in the log. A storm at 10:10, then nothing of its shape until
// the log ends at 11:00: one "ongoing" summary at the first sweep after the
// summary interval (10:15), then the storm ends silently at 10:20 with
// nothing pending.
TEST(ReplayTest, SweepsAcrossAGapAsTheServiceWould) {
  TempDir dir;
  std::string log;
  for (int i = 0; i < 20; ++i) {
    const std::string ss = (i < 10 ? "0" : "") + std::to_string(i);
    log += Line5424("10:10:" + ss, "sw7", "sshd", "Failed password for root from 203.0.113.5 port 40" + ss + " ssh2");
  }
  log += Line5424("11:00:00", "sw7", "sshd", "Accepted publickey for deploy from 198.51.100.7 port 40000 ssh2");
  RunResult r = ReplayIn(dir, PartsIn(dir), log);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Two posts, the notice at the third, then 18 folded from 10:10:02 to 10:10:19.
  EXPECT_NE(r.out.find("\"time\":\"2026-12-15T10:15:05Z\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aggregated 18 similar events from sw7 over 17s (storm ongoing)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("storm ended"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vantrel::systest
