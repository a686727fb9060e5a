// Text from a syslog message reaches chat with its mentions neutralised: the
// operator's template keeps its own "@oncall", the "@all" sent by whoever
// could reach the syslog port notifies nobody.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using namespace std::chrono_literals;

TEST(MentionSystemTest, MentionsFromSyslogArriveNeutralised) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  const int port = FreePort();
  dir.Write("vantrel.yaml", "server:\n  listen_address: 127.0.0.1\n  port: " + std::to_string(port) +
                                "\nmetrics:\n  enabled: false\nrocketchat:\n  enabled: true\n  webhook_url: \"" +
                                chat.webhook_url() +
                                "\"\n  buffer_enabled: false\nplugins:\n  - id: r\n    type: rule-based\n    enabled: true\n"
                                "    config:\n      patterns:\n        - regex: 'disk full'\n"
                                "          format: '@oncall {original}'\n");
  ServiceProcess p({{"-c", "vantrel.yaml"}, dir.path(), {}});
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) +
                          " -t app '@all @here disk full' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(chat.WaitForDelivered(1, 20s)) << p.Stdout();
  const std::string text = nlohmann::json::parse(chat.delivered()[0].body).value("text", "");
  EXPECT_NE(text.find("@oncall @\u200B" "all @\u200B" "here disk full"), std::string::npos) << text;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0);
}

}  // namespace
}  // namespace vantrel::systest
