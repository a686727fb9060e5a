// Text from a syslog message reaches chat with its mentions neutralised: the
// operator's template keeps its own "@oncall", the "@all" sent by whoever
// could reach the syslog port notifies nobody.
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

TEST(MentionSystemTest, MentionsFromSyslogArriveNeutralised) {
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  const int port = FreePort();
  ConfigText config(port);
  config.chat_webhook = chat.webhook_url();
  config.chat_extra = "    buffer_enabled: false\n";
  config.plugins = RulePlugin("r",
                              "              - regex: 'disk full'\n"
                              "                format: '@oncall {original}'\n");
  dir.Write("vantrel.yaml", config.Render());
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
