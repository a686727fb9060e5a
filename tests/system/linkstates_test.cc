// The built service with both plugins: link reports sent with util-linux
// `logger` become chat posts at the stand-in, the interface history is written
// to the state file at shutdown and read back at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

std::string Config(int port, const std::string& webhook, const std::string& stateFile) {
  ConfigText c(port);
  c.logging = {"debug", "text", "stdout"};
  c.chat_webhook = webhook;
  c.chat_extra = "    default_channel: \"#alerts\"\n"
                 "    timeout: 2\n"
                 "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: false\n";
  c.plugins = RulePlugin("sshwatch",
                         "              - regex: \"Failed password\"\n"
                         "                severity: \"warning\"\n") +
              LinkStatesPlugin("links", stateFile,
                               "          snapshot_interval_seconds: 3600\n"
                               "          notification_channel: \"#netops\"\n");
  return c.Render();
}

// True means that the shell ran and logger exited with 0, not that the service has handled the
// message, so the test waits for a post or a log line afterwards. The text is placed between
// single quotes in the command and must not contain one itself.
bool SendSyslog(int port, const std::string& tag, const std::string& text) {
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t " +
                          tag + " -p daemon.warning '" + text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(LinkStatesSystemTest, LinkReportsAreAlertedAndTheirHistorySurvivesARestart) {
  TempDir dir;
  const int port = FreePort();
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  const std::string stateFile = dir.File("var/state/linkstates.json");
  dir.Write("config.yaml", Config(port, chat.webhook_url(), stateFile));
  const ServiceProcess::Options opts{{"--config", dir.File("config.yaml")}, dir.path(), {}};

  {
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout() << service.Stderr();
    // HasLine looks once without waiting, so the plugin must have reported its empty start by the
    // time the listener's line is out.
    ASSERT_TRUE(service.HasLine({"No state file yet, starting empty", "plugin_id=links"}));
    // An uplink goes down and comes back; an access port only gets recorded.
    ASSERT_TRUE(SendSyslog(port, "mib2d",
                           "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1"));
    // Each report comes on a connection of its own, and connections are read
    // side by side: the up goes out once the down has been handled.
    ASSERT_TRUE(chat.WaitForDelivered(1, seconds(20))) << service.Stdout();
    ASSERT_TRUE(SendSyslog(port, "mib2d",
                           "SNMP_TRAP_LINK_UP: ifIndex 532, ifAdminStatus up(1), ifOperStatus up(1), ifName xe-0/0/1"));
    ASSERT_TRUE(SendSyslog(port, "mib2d",
                           "SNMP_TRAP_LINK_DOWN: ifIndex 533, ifAdminStatus down(2), ifOperStatus down(2), ifName ge-0/0/2"));
    ASSERT_TRUE(SendSyslog(port, "sshd", "Failed password for root from 192.0.2.7 port 4242 ssh2"));
    // The three posts are the uplink's down and up plus the sshd match. The ge-0/0/2 report yields
    // no post to wait for, so its handling is awaited through the log line below.
    ASSERT_TRUE(chat.WaitForDelivered(3, seconds(20))) << service.Stdout();
    ASSERT_TRUE(service.WaitForLine({"Link state message matched", "interface=ge-0/0/2", "vendor=JunOS"}, seconds(10)));

    std::vector<std::string> netops;
    // Filtering on the link plugin's channel sets the sshd alert aside. The first entry is the
    // down, because the up was sent only after that post had arrived.
    for (const auto& r : chat.delivered()) {
      auto body = nlohmann::json::parse(r.body);
      if (body.value("channel", "") == "#netops") netops.push_back(body.value("text", ""));
    }
    ASSERT_EQ(netops.size(), 2u) << "only the uplink is alerted";
    EXPECT_NE(netops[0].find(":x: **[ERROR]**"), std::string::npos) << netops[0];
    EXPECT_NE(netops[0].find("Uplink interface (xe-0/0/1) went down (AdminState: up)"), std::string::npos);
    EXPECT_NE(netops[0].find("[vantrel_links]"), std::string::npos);
    EXPECT_NE(netops[1].find("Uplink interface (xe-0/0/1) went up (AdminState: up)"), std::string::npos);

    EXPECT_FALSE(std::filesystem::exists(stateFile)) << "saved only at the hour's snapshot or at shutdown";
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
  }

  ASSERT_TRUE(std::filesystem::exists(stateFile));
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));
  auto state = nlohmann::json::parse(dir.Read("var/state/linkstates.json"));
  // Both interfaces were reported by the same sender, so they must share one device entry. It is
  // taken by position, which spares the test from knowing its key.
  ASSERT_EQ(state["devices"].size(), 1u) << state.dump();
  const auto& device = state["devices"].begin().value();
  EXPECT_EQ(device["interfaces"]["xe-0/0/1"]["state_events"].size(), 2u) << state.dump();
  EXPECT_EQ(device["interfaces"]["xe-0/0/1"]["last_status"], "up");
  EXPECT_EQ(device["interfaces"]["ge-0/0/2"]["last_status"], "down");

  // Nothing is sent to this run, so devices=1 has to come from the file the first run left.
  ServiceProcess again(opts);
  EXPECT_TRUE(again.WaitForLine({"State loaded from file", "plugin_id=links", "devices=1"}, seconds(20)))
      << again.Stdout() << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace vantrel::systest
