// Shutdown with the chat server silent and storms under way: the service ends
// within its shutdown period, and the final storm summaries it could not post
// are on disk and delivered after the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using namespace std::chrono_literals;

// The two starts in the test differ only in flushInterval, 30 for the first and 1 for the second.
// Port, webhook and bufferDir stay the same, so the second start looks in the directory where the
// first left its files.
std::string Config(int port, const std::string& webhook, const std::string& bufferDir, int flushInterval) {
  ConfigText c(port);
  c.chat_webhook = webhook;
  c.chat_buffer_dir = bufferDir;
  c.chat_extra = "    timeout: 3\n"
                 "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: true\n"
                 "    buffer_flush_seconds: 1\n"
                 "    flush_interval: " + std::to_string(flushInterval) + "\n";
  c.storms = true;
  // The test sends four alerts of each shape, twice this threshold, so each of its three shapes is
  // meant to become a storm of its own.
  c.storm_threshold = 2;
  c.storm_window_seconds = 60;
  c.plugins = RulePlugin("links",
                         "              - regex: 'link flap'\n"
                         "                format: '{original}'\n");
  return c.Render();
}

bool SendFrames(int port, const std::vector<std::string>& texts) {
  std::string bytes;
  for (const auto& text : texts) bytes += OctetFrame("<27>1 2026-12-15T10:00:00Z sw1 app - - - " + text);
  return SendRaw(port, bytes);
}

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

TEST(ShutdownSystemTest, SilentChatServerAndThreeStormsEndWithinThePeriodWithTheSummariesOnDisk) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  chat.SetSilent(true);
  TempDir dir;
  const int port = FreePort();
  dir.Write("vantrel.yaml", Config(port, chat.webhook_url(), dir.File("buffer"), 30));
  {
    ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
    ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
    std::vector<std::string> texts;
    for (const char* shape : {"alpha", "beta", "gamma"}) {
      for (int i = 1; i <= 4; ++i) texts.push_back(std::string(shape) + " link flap " + std::to_string(i));
    }
    ASSERT_TRUE(SendFrames(port, texts));
    // Polls for at most 400 x 50 ms = 20 s. The signal must not go out before all three storms are
    // open, or there would be fewer than three summaries to keep.
    for (int spin = 0; spin < 400 && CountOf(p.Stdout(), "Notification storm detected") < 3; ++spin) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(CountOf(p.Stdout(), "Notification storm detected"), 3u) << p.Stdout();

    const auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // Waiting up to 40 s, longer than the 30 s allowed below, lets a slow shutdown still show its
    // exit status and its log.
    EXPECT_EQ(p.Wait(40s), 0) << p.Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << p.Stdout();
  }

  // The chat server answers again: the next start delivers what was kept.
  chat.SetSilent(false);
  dir.Write("vantrel.yaml", Config(port, chat.webhook_url(), dir.File("buffer"), 1));
  ServiceProcess again({{"-c", "vantrel.yaml"}, dir.path(), {}});
  auto ended = [&] {
    size_t n = 0;
    for (const auto& r : chat.delivered()) {
      n += nlohmann::json::parse(r.body).value("text", "").find("storm ended") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  // At most 600 x 50 ms = 30 s. The loop stops at three or more, and the exact comparison after it
  // also fails on a surplus.
  for (int spin = 0; spin < 600 && ended() < 3; ++spin) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended(), 3u) << again.Stdout();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30s), 0);
}

}  // namespace
}  // namespace vantrel::systest
