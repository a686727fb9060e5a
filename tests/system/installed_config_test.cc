// The configuration that installation puts at /etc/vantrel/vantrel.yaml, run
// as the systemd unit runs it: the chat server's address from the environment
// (the unit's EnvironmentFile), state below the state directory. Only the
// ports and the state directory are moved for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

std::string InstalledConfig() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/packaging/vantrel.yaml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// RFC 5424 over TCP, as a server's rsyslog forwards it.
bool SendSyslog(int port, const std::string& tag, const std::string& text) {
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t " +
                          tag + " -p auth.warning '" + text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// BSD syslog over UDP, as a router sends it.
bool SendBsdDatagram(int port, const std::string& tag, const std::string& text) {
  const std::string cmd = "logger --udp --rfc3164 -n 127.0.0.1 -P " + std::to_string(port) + " -t '" + tag + "' '" +
                          text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class InstalledConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = InstalledConfig();
    ASSERT_THAT(config, HasSubstr("\nstate_directory: /var/lib/vantrel\n"));
    dir.Write("vantrel.yaml", ReplaceAll(config, "/var/lib/vantrel", dir.File("state")));
  }

  ServiceProcess::Options Options(const std::string& webhook) const {
    ServiceProcess::Options o{{"--config", dir.File("vantrel.yaml")}, dir.path(), {}};
    o.env["SERVER_LISTEN_ADDRESS"] = "127.0.0.1";
    o.env["SERVER_PORT"] = std::to_string(syslogPort);
    // What the file's commented udp_port line switches on.
    o.env["SERVER_UDP_PORT"] = std::to_string(syslogPort);
    o.env["METRICS_PORT"] = std::to_string(metricsPort);
    if (!webhook.empty()) o.env["ROCKETCHAT_WEBHOOK_URL"] = webhook;
    return o;
  }

  TempDir dir;
  int syslogPort = FreePort();
  int metricsPort = FreePort();
};

TEST_F(InstalledConfigTest, AlertsOnRealLinesWithTheWebhookFromTheEnvironment) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  ServiceProcess p(Options(chat.webhook_url()));
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, seconds(20))) << p.Stdout() << p.Stderr();
  EXPECT_TRUE(p.HasLine({"RocketChat output initialized", "webhook=true"})) << p.Stdout();
  // Every key of the file is one that the service reads, with a valid value.
  EXPECT_THAT(p.Stdout(), Not(HasSubstr("level=warning"))) << p.Stdout();
  EXPECT_THAT(HttpGet(metricsPort, "/ready"), HasSubstr(" 200 "));

  // What OpenSSH writes, and a JunOS uplink going down.
  ASSERT_TRUE(SendSyslog(syslogPort, "sshd", "Failed password for invalid user admin from 203.0.113.5 port 52211 ssh2"));
  ASSERT_TRUE(SendBsdDatagram(syslogPort, "mib2d[1234]",
                              "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), "
                              "ifName xe-0/0/1"));
  ASSERT_TRUE(chat.WaitForDelivered(2, seconds(20))) << p.Stdout();
  std::map<std::string, std::string> textByChannel;
  for (const auto& r : chat.delivered()) {
    const auto body = nlohmann::json::parse(r.body);
    textByChannel[body.value("channel", "")] = body.value("text", "");
  }
  EXPECT_THAT(textByChannel["#vantrel-alerts"], HasSubstr("SSH - failed login :: admin - from 203.0.113.5:52211"));
  EXPECT_THAT(textByChannel["#network-alerts"], HasSubstr("Uplink interface (xe-0/0/1) went down"));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(seconds(30)), 0) << p.Stdout();
  EXPECT_TRUE(std::filesystem::exists(dir.File("state/linkstates-state.json")));
  EXPECT_THAT(p.Stdout(), Not(HasSubstr(chat.options().webhook_path)));
}

TEST_F(InstalledConfigTest, RefusesToStartUntilTheChatServerIsNamed) {
  auto r = RunToEnd(Options(""), seconds(30));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Error loading config: rocketchat enabled but no url or webhook_url configured"));
}

}  // namespace
}  // namespace vantrel::systest
