// Reloads of the running service under real traffic: a configuration that a
// plugin would refuse leaves the running rules alerting, and twenty reloads in
// a row while four connections send lose no message and no alert.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"
#include "support/metrics_scrape.h"

namespace vantrel::systest {
namespace {

using namespace std::chrono_literals;
using testsupport::MetricValue;

// Rewrites the config file of a live service, signals SIGHUP and checks which rule version the
// chat posts carry. Config puts a version tag such as "v1" into the alert format, so a post shows
// which configuration produced it. Connection feeds the syslog port directly over a socket, and
// CountOf counts finished reloads in the log. Each reload is awaited through its log line before
// the test goes on. The regex and format land inside single-quoted YAML, so neither may contain a
// single quote.
std::string Config(const Ports& p, const std::string& webhook, const std::string& regex, const std::string& format) {
  ConfigText c(p.syslog, p.metrics);
  c.logging.level = "info";
  c.chat_webhook = webhook;
  c.chat_extra = "    timeout: 5\n"
                 "    rate_limit_per_sec: 1000000\n"
                 "    buffer_enabled: false\n";
  c.plugins = RulePlugin("sshwatch",
                         "              - regex: '" + regex + "'\n"
                         "                format: '" + format + "'\n");
  return c.Render();
}

// One syslog connection that sends octet-counted RFC 5424 frames.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { ::close(fd_); }
  // The count in front covers the bytes of the message alone, not itself or the space: "Failed
  // password for root" is 24 bytes after a 42-byte header, so the frame starts with "66 ". The
  // loop carries on after a partial send, and MSG_NOSIGNAL turns a closed peer into an error
  // instead of a SIGPIPE that would end the test process.
  bool Send(const std::string& text) {
    const std::string msg = "<38>1 2026-12-15T10:00:00Z sw1 sshd - - - " + text;
    const std::string frame = std::to_string(msg.size()) + " " + msg;
    for (size_t off = 0; ok_ && off < frame.size();) {
      const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      ok_ = n > 0;
      off += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return ok_;
  }

 private:
  int fd_;
  // Stays false after a failed connect or send, so later calls to Send write nothing; a frame cut
  // short would otherwise have the next one read as its remainder.
  bool ok_ = false;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(ReloadSystemTest, ARefusedReloadLeavesTheRunningRulesAlerting) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", Config(ports, chat.webhook_url(), "Failed password", "v1 {original}"));
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  {
    Connection c(ports.syslog);
    ASSERT_TRUE(c.Send("Failed password for root"));
  }
  ASSERT_TRUE(chat.WaitForDelivered(1, 20s)) << p.Stdout();

  dir.Write("vantrel.yaml", Config(ports, chat.webhook_url(), "(unclosed", "v2 {original}"));
  p.Signal(SIGHUP);
  // Waiting for the refusal ensures that the next message is sent after the reload attempt, not
  // before it.
  ASSERT_TRUE(p.WaitForLine({"level=error", "msg=\"Failed to validate plugin configurations, skipping reload\"",
                             "plugin sshwatch",
                             "pattern 0: invalid regex: missing ): (unclosed"},
                            20s))
      << p.Stdout();
  EXPECT_FALSE(p.HasLine({"Shutting down rule-based plugin"})) << "the running plugin was not touched";
  {
    Connection c(ports.syslog);
    ASSERT_TRUE(c.Send("Failed password for admin"));
  }
  ASSERT_TRUE(chat.WaitForDelivered(2, 20s)) << p.Stdout();
  // The tag tells the rule sets apart: v1 here means that the old format is still in use.
  EXPECT_NE(nlohmann::json::parse(chat.delivered()[1].body).value("text", "").find("v1 Failed password for admin"),
            std::string::npos);
  EXPECT_NE(HttpGet(ports.metrics, "/health").find("\"status\":\"ok\""), std::string::npos);

  // The file put right is taken at the next SIGHUP.
  dir.Write("vantrel.yaml", Config(ports, chat.webhook_url(), "Failed password", "v3 {original}"));
  p.Signal(SIGHUP);
  // WaitForLine searches all output since the start, so this wait suits only the first completed
  // reload; the next test counts completions instead.
  ASSERT_TRUE(p.WaitForLine({"msg=\"Configuration reload complete\""}, 20s)) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

TEST(ReloadSystemTest, TwentyReloadsUnderTrafficLoseNothing) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  Ports ports;
  dir.Write("vantrel.yaml", Config(ports, chat.webhook_url(), "Failed password", "v0 {original}"));
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();

  constexpr int kConnections = 4;
  constexpr int kMaxPerConnection = 1500;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      Connection conn(ports.syslog);
      // The cap bounds the run at 4 x 1500 = 6000 messages. A message is counted only once Send
      // has succeeded, and a failed connection ends its thread.
      for (int i = 0; i < kMaxPerConnection && !stop.load(); ++i) {
        if (!conn.Send("Failed password msg-" + std::to_string(c) + "-" + std::to_string(i))) return;
        sent++;
        if (i % 20 == 19) std::this_thread::sleep_for(2ms);  // spread the traffic over the reloads
      }
    });
  }
  constexpr int kReloads = 20;
  for (int i = 1; i <= kReloads; ++i) {
    // Only the format changes between versions. The regex stays the same, so every message should
    // raise one alert whichever version handles it.
    dir.Write("vantrel.yaml",
              Config(ports, chat.webhook_url(), "Failed password", "v" + std::to_string(i) + " {original}"));
    p.Signal(SIGHUP);
    // Polls for up to about 10 seconds (2000 x 5 ms). The next SIGHUP must wait for this reload,
    // since pending signals of the same kind merge into one and the count would fall short.
    for (int spin = 0; spin < 2000 && CountOf(p.Stdout(), "Configuration reload complete") < static_cast<size_t>(i);
         ++spin) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(CountOf(p.Stdout(), "Configuration reload complete"), static_cast<size_t>(i)) << p.Stdout();
  }
  stop = true;
  // The total is final only after the joins, as a sender may still finish a message once stop is
  // set.
  for (auto& s : senders) s.join();
  const int total = sent.load();
  ASSERT_GT(total, 0);

  ASSERT_TRUE(chat.WaitForDelivered(static_cast<size_t>(total), 60s)) << chat.delivered().size() << " of " << total;
  // A post can arrive before its message is counted as processed, so the counter gets up to about
  // 10 more seconds to catch up.
  for (int spin = 0; spin < 200 && MetricValue(ports.metrics, "vantrel_messages_processed_total") < total; ++spin) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(MetricValue(ports.metrics, "vantrel_messages_received_total"), total);
  EXPECT_EQ(MetricValue(ports.metrics, "vantrel_messages_processed_total"), total);
  EXPECT_EQ(MetricValue(ports.metrics, "vantrel_messages_failed_total"), 0);
  // Comparing post counts alone would miss one lost alert offset by one duplicate; the distinct
  // ids would then be one short. The id ends at a space or backtick, so "v3 Failed password
  // msg-2-17" gives "msg-2-17", and with neither present substr stops at the end of the text.
  std::set<std::string> ids;
  for (const auto& r : chat.delivered()) {
    const std::string text = nlohmann::json::parse(r.body).value("text", "");
    const size_t at = text.find("msg-");
    if (at != std::string::npos) ids.insert(text.substr(at, text.find_first_of(" `", at) - at));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(total)) << "every alert posted once";
  EXPECT_EQ(chat.delivered().size(), static_cast<size_t>(total));
  EXPECT_FALSE(p.HasLine({"plugin not initialized"}));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

}  // namespace
}  // namespace vantrel::systest
