// The built service under load while the chat server is slow to take alerts:
// a server that goes silent, and a burst above the posting rate. In both the
// syslog connection that carries the alerts must not wait for the chat
// server, and every alert must arrive in the end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"
#include "support/metrics_scrape.h"

namespace vantrel::systest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::MetricValue;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

// `rate` 0 leaves the posting rate at its default.
std::string Config(int port, int metrics_port, const std::string& webhook, const std::string& buffer_dir, int rate) {
  ConfigText c(port, metrics_port);
  c.logging = {"info", "text", "stdout"};
  c.chat_webhook = webhook;
  c.chat_buffer_dir = buffer_dir;
  c.chat_extra = "    default_channel: \"#alerts\"\n"
                 "    timeout: 1\n" +
                 (rate > 0 ? "    rate_limit_per_sec: " + std::to_string(rate) + "\n" : std::string()) +
                 "    buffer_enabled: true\n"
                 "    buffer_flush_seconds: 1\n"
                 "    flush_interval: 1\n";
  c.plugins = RulePlugin("sshwatch", kSshRule);
  return c.Render();
}

// Sends `count` alerting RFC 5424 messages, octet-counted, on one TCP
// connection, as one device would; message i names "user<i>".
bool SendAlerts(int port, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += OctetFrame("<38>1 2024-05-01T10:00:00Z fw1 sshd 4242 - - Failed password for user" + std::to_string(i) +
                        " from 192.0.2.9 port 22 ssh2");
  }
  return SendRaw(port, bytes);
}

// The status of the outputs in the health detail ("" when unreadable).
std::string OutputsHealth(int metrics_port) {
  const std::string reply = HttpGet(metrics_port, "/health");
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return "";
  auto j = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
  if (j.is_discarded()) return "";
  return j["components"]["outputs"].value("status", "");
}

// Users named by the alerts that reached the chat, in arrival order.
std::vector<int> DeliveredUsers(const testing::ChatStandIn& chat) {
  std::vector<int> out;
  for (const auto& r : chat.delivered()) {
    const std::string text = nlohmann::json::parse(r.body).value("text", "");
    const size_t at = text.find("user");
    if (at != std::string::npos) out.push_back(std::stoi(text.substr(at + 4)));
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

class ChatDeliverySystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(chat.Start()); }

  std::unique_ptr<ServiceProcess> StartService(int rate) {
    dir.Write("config.yaml", Config(port, metrics_port, chat.webhook_url(), dir.File("buffer"), rate));
    auto p = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("config.yaml")}, dir.path(), {}});
    EXPECT_TRUE(p->WaitForLine({"TCP server started"}, seconds(20))) << p->Stdout() << p->Stderr();
    EXPECT_TRUE(WaitFor([&] { return MetricValue(metrics_port, "vantrel_messages_processed_total") == 0; },
                        seconds(10)));
    return p;
  }

  // Waits until the service has processed `n` syslog messages.
  bool ProcessedWithin(double n, milliseconds limit) {
    return WaitFor([&] { return MetricValue(metrics_port, "vantrel_messages_processed_total") >= n; }, limit,
                   milliseconds(50));
  }

  TempDir dir;
  int port = FreePort();
  int metrics_port = FreePort();
  testing::ChatStandIn chat;
};

// A chat server that accepts connections and never answers costs the intake
// nothing; once a post has timed out (1 s here) the health report shows the
// output unavailable; once the server answers again every alert arrives.
TEST_F(ChatDeliverySystemTest, SilentChatServerDoesNotStallTheIntake) {
  constexpr int kAlerts = 1000;
  auto service = StartService(1000);
  chat.SetSilent(true);
  const auto start = Clock::now();
  ASSERT_TRUE(SendAlerts(port, kAlerts));
  EXPECT_TRUE(ProcessedWithin(kAlerts, seconds(5)))
      << MetricValue(metrics_port, "vantrel_messages_processed_total") << " processed after 5 s";
  const auto took = Clock::now() - start;
  EXPECT_LT(took, seconds(5));
  EXPECT_TRUE(WaitFor([&] { return OutputsHealth(metrics_port) == "unavailable"; }, seconds(5)));

  chat.SetSilent(false);
  std::set<int> users;
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto got = DeliveredUsers(chat);
        users = std::set<int>(got.begin(), got.end());
        return users.size() == kAlerts;
      },
      seconds(30), milliseconds(100)))
      << users.size() << " of " << kAlerts << " delivered\n"
      << service->Stdout().substr(0, 4000);
  EXPECT_TRUE(WaitFor([&] { return OutputsHealth(metrics_port) == "available"; }, seconds(5)));
  const std::string log = service->Stdout();
  EXPECT_EQ(Occurrences(log, "Chat server unreachable, buffering notifications"), 1u);
  EXPECT_EQ(Occurrences(log, "Chat server reachable again"), 1u);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
}

// At the default posting rate (5 a second) a burst of 200 alerts on one
// connection is processed at once instead of over 40 seconds; the alerts
// reach the chat in their order at the limited rate (about 40 seconds).
TEST_F(ChatDeliverySystemTest, BurstAboveTheRateDoesNotHoldTheConnection) {
  constexpr int kAlerts = 200;
  auto service = StartService(0);
  const auto start = Clock::now();
  ASSERT_TRUE(SendAlerts(port, kAlerts));
  EXPECT_TRUE(ProcessedWithin(kAlerts, seconds(3)))
      << MetricValue(metrics_port, "vantrel_messages_processed_total") << " processed after 3 s";

  ASSERT_TRUE(chat.WaitForDelivered(kAlerts, seconds(55))) << chat.delivered_count() << " delivered";
  // Five tokens at once, then five a second.
  EXPECT_GE(Clock::now() - start, seconds(35));
  std::vector<int> want(kAlerts);
  for (int i = 0; i < kAlerts; ++i) want[i] = i;
  EXPECT_EQ(DeliveredUsers(chat), want);
  EXPECT_EQ(MetricValue(metrics_port, "rocketchat_send_failure_total"), 0);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace vantrel::systest
