// The built service delivering alerts to a stand-in chat server over real
// HTTP: syslog in through util-linux `logger`, chat posts out; an outage of
// the chat server survives a restart of the service through the disk buffer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Config(int port, const std::string& webhook, const std::string& buffer_dir) {
  ConfigText c(port);
  c.logging = {"debug", "text", "stdout"};
  c.plugins = RulePlugin("sshwatch", kSshRule +
                                         "              - regex: \"core dumped\"\n"
                                         "                severity: \"critical\"\n");
  // The posts' name and channels, then their delivery and the disk buffer.
  c.chat_webhook = webhook;
  c.chat_extra = "    alias: \"vantrel-test\"\n"
                 "    default_channel: \"#alerts\"\n"
                 "    channel_mappings:\n"
                 "        - severity: \"critical\"\n"
                 "          channel: \"#pager\"\n"
                 "    timeout: 2\n"
                 "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: true\n"
                 "    buffer_flush_seconds: 1\n"
                 "    buffer_compression: true\n"
                 "    flush_interval: 1\n";
  c.chat_buffer_dir = buffer_dir;
  return c.Render();
}

// Sends one RFC 5424 message over TCP with octet counting, as a device would.
bool SendSyslog(int port, const std::string& text) {
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) +
                          " -t sshd -p auth.warning '" + text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::vector<nlohmann::json> Bodies(const testing::ChatStandIn& chat) {
  std::vector<nlohmann::json> out;
  for (const auto& r : chat.delivered()) out.push_back(nlohmann::json::parse(r.body));
  return out;
}

class ChatSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chat.Start());
    dir.Write("config.yaml", Config(port, chat.webhook_url(), dir.File("buffer")));
  }

  std::unique_ptr<ServiceProcess> StartService() {
    auto p = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"--config", dir.File("config.yaml")}, dir.path(), {}});
    EXPECT_TRUE(p->WaitForLine({"RocketChat output initialized", "webhook=true", "default_channel=\"#alerts\""},
                               seconds(20)))
        << p->Stdout() << p->Stderr();
    EXPECT_TRUE(p->WaitForLine({"TCP server started"}, seconds(20)));
    return p;
  }

  TempDir dir;
  int port = FreePort();
  testing::ChatStandIn chat;
};

TEST_F(ChatSystemTest, AlertsReachTheChatWithLayoutAndRouting) {
  auto service = StartService();
  ASSERT_TRUE(SendSyslog(port, "Failed password for root from 192.0.2.7 port 4242 ssh2"));
  ASSERT_TRUE(SendSyslog(port, "segfault, core dumped"));
  ASSERT_TRUE(chat.WaitForDelivered(2, seconds(20))) << service->Stdout();
  std::map<std::string, nlohmann::json> by_channel;
  for (auto& b : Bodies(chat)) by_channel[b.value("channel", "")] = b;
  ASSERT_TRUE(by_channel.count("#security")) << chat.requests().size();
  const auto& ssh = by_channel["#security"];
  EXPECT_EQ(ssh["username"], "vantrel-test");
  EXPECT_EQ(ssh["text"].get<std::string>().rfind(":warning: **[WARNING]** ", 0), 0u) << ssh.dump();
  EXPECT_NE(ssh["text"].get<std::string>().find("Failed password for root"), std::string::npos);
  EXPECT_NE(ssh["text"].get<std::string>().find("[vantrel_sshwatch]"), std::string::npos);
  EXPECT_EQ(ssh["attachments"], nlohmann::json::parse(R"([{"color":"#FFD700"}])"));
  ASSERT_TRUE(by_channel.count("#pager"));  // the severity mapping wins over the rule's own channel
  EXPECT_EQ(by_channel["#pager"]["text"].get<std::string>().rfind(":fire: **[CRITICAL]** ", 0), 0u);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
  // The webhook's secret path never reaches the log.
  EXPECT_EQ(service->Stdout().find("s3cr3t-webhook-token"), std::string::npos);
}

TEST_F(ChatSystemTest, AlertsOfAnOutageSurviveARestart) {
  chat.Stop();
  constexpr int kAlerts = 20;
  {
    auto service = StartService();
    for (int i = 0; i < kAlerts; ++i) {
      ASSERT_TRUE(SendSyslog(port, "Failed password for user" + std::to_string(i) + " from 192.0.2.9 port 22 ssh2"));
    }
    // Every alert was accepted and kept for later: the first after a failed
    // post, the others at once while the output backs off.
    for (int i = 0; i < 200; ++i) {
      std::string out = service->Stdout();
      size_t n = 0;
      for (const char* kept : {"buffered to disk for retry", "Notification buffered behind earlier ones"}) {
        for (size_t pos = 0; (pos = out.find(kept, pos)) != std::string::npos; ++pos) ++n;
      }
      if (n >= kAlerts) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
  }
  bool has_file = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("buffer"))) {
    has_file = has_file || e.path().filename().string().rfind("buffer_", 0) == 0;
  }
  EXPECT_TRUE(has_file);

  ASSERT_TRUE(chat.Start());  // the chat server is back, on the same address
  auto service = StartService();
  ASSERT_TRUE(chat.WaitForDelivered(kAlerts, seconds(30))) << service->Stdout();
  std::set<std::string> users;
  for (auto& b : Bodies(chat)) {
    const std::string text = b["text"];
    const size_t at = text.find("user");
    if (at != std::string::npos) users.insert(text.substr(at, text.find(' ', at) - at));
    EXPECT_FALSE(b.contains("attachments"));  // replayed alerts go out without colour
  }
  EXPECT_EQ(users.size(), static_cast<size_t>(kAlerts));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace vantrel::systest
