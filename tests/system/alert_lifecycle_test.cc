// Alerts answered in their own chat thread: the built service with the chat
// stand-in in REST mode (and once with a webhook). A link that goes down and
// comes back, and a BGP session closed by a resolve rule, answer the alert's
// post with a reply whose "tmid" is that post's id; a flapping interface's
// changes go into the flap alert's thread; the open alerts survive
// kill -9, and a corrupt open-alert file is set aside without stopping the
// service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "link_lines.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

// The text goes into a single-quoted shell argument, so it must not contain a single quote. True
// means only that logger exited with 0, not that the service has handled the message.
bool SendSyslog(int port, const std::string& tag, const std::string& text) {
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t " +
                          tag + " -p daemon.warning '" + text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Every line of `file` as one message, in order, over one connection.
bool SendSyslogFile(int port, const std::string& tag, const std::string& file) {
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t " +
                          tag + " -p daemon.warning -f '" + file + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Post {
  std::string text, tmid, id;
};

// Keeps the order of delivery; the tests pick posts by index and rely on it.
std::vector<Post> Posts(const testing::ChatStandIn& chat) {
  std::vector<Post> posts;
  for (const auto& r : chat.delivered()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    posts.push_back({body.value("text", ""), body.value("tmid", ""), r.reply_id});
  }
  return posts;
}

class AlertLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chat.Start());
    port = FreePort();
  }

  // Writes the configuration: REST credentials unless `webhook`.
  void Configure(bool webhook, const std::string& chatExtra = "", const std::string& linkSettings = "") {
    // Both extra arguments are pasted in as raw YAML, so they must bring their own indentation (4
    // spaces for chatExtra, 10 for linkSettings) and a final newline.
    ConfigText c(port);
    c.logging = {"debug", "text", "stdout"};
    if (webhook) {
      c.chat_webhook = chat.webhook_url();
    } else {
      c.chat_extra = "    enabled: true\n"
                     "    url: \"" + chat.base_url() + "\"\n"
                     "    auth_token: \"" + chat.options().auth_token + "\"\n"
                     "    user_id: \"" + chat.options().user_id + "\"\n";
    }
    // Appended after the branch, so both modes get these settings. The high rate keeps the limiter
    // from spacing out the few posts of a test.
    c.chat_extra += "    timeout: 2\n"
                    "    rate_limit_per_sec: 1000\n"
                    "    buffer_enabled: false\n" + chatExtra;
    c.plugins = RulePlugin("bgp", kBgpRule) +
                LinkStatesPlugin("links", dir.File("links.json"),
                                 "          notification_channel: \"#netops\"\n" + linkSettings);
    dir.Write("config.yaml", c.Render());
  }

  std::unique_ptr<ServiceProcess> Start() {
    auto service = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("config.yaml")}, dir.path(), {}});
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void; the caller gets the process even when the wait failed.
    EXPECT_TRUE(service->WaitForLine({"TCP server started"}, seconds(20))) << service->Stdout() << service->Stderr();
    return service;
  }

  // xe-0/0/1 goes down, is posted, and comes back up; true when both posts
  // reached the stand-in.
  bool DownThenUp() {
    // The down must be posted before the up is sent, so that there is a post to answer. The counts
    // 1 and 2 are totals, so this has to run before anything else is posted.
    return SendSyslog(port, "mib2d", LinkDown(532, "xe-0/0/1")) && chat.WaitForDelivered(1, seconds(20)) &&
           SendSyslog(port, "mib2d", LinkUp(532, "xe-0/0/1")) && chat.WaitForDelivered(2, seconds(20));
  }

  TempDir dir;
  testing::ChatStandIn chat;
  int port = 0;
};

TEST_F(AlertLifecycleTest, LinkRecoveryIsAThreadReplyWithTheDowntimeAndAReaction) {
  Configure(/*webhook=*/false, "    resolved_reaction: \":white_check_mark:\"\n");
  auto service = Start();
  ASSERT_TRUE(DownThenUp()) << service->Stdout();

  const std::vector<Post> posts = Posts(chat);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].text.find("went down"), std::string::npos) << posts[0].text;
  EXPECT_EQ(posts[0].tmid, "");
  // The escaped bytes are a UTF-8 em dash. The match stops after "down for " because the length of
  // the downtime varies from run to run.
  EXPECT_NE(posts[1].text.find("Uplink interface (xe-0/0/1) went up (AdminState: up) \xE2\x80\x94 down for "),
            std::string::npos)
      << posts[1].text;
  EXPECT_EQ(posts[1].tmid, posts[0].id);

  // The reaction follows the reply, on the alert's post.
  bool reacted = false;
  // Waiting for two delivered posts does not cover the reaction, so the request list is polled for
  // about 10 s (100 rounds of 100 ms).
  for (int i = 0; i < 100 && !reacted; ++i) {
    for (const auto& r : chat.requests()) {
      if (r.path != "/api/v1/chat.react") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(body.value("messageId", ""), posts[0].id);
      EXPECT_EQ(body.value("emoji", ""), ":white_check_mark:");
      reacted = true;
    }
    if (!reacted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reacted);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

TEST_F(AlertLifecycleTest, AFlappingInterfaceTalksInItsFlapAlertsThread) {
  Configure(/*webhook=*/false, "",
            "          flap_notifications: true\n"
            "          flap_windows:\n"
            "              - {hours: 1, threshold: 4}\n");
  auto service = Start();
  std::string lines;
  // Six changes, starting with a down and ending with an up. With the threshold at 4, the expected
  // posts are four changes, the flap alert, then the last two changes: seven in all.
  for (int k = 0; k < 6; ++k) lines += (k % 2 == 0 ? LinkDown(532, "xe-0/0/1") : LinkUp(532, "xe-0/0/1")) + "\n";
  dir.Write("flaps.txt", lines);
  // One connection keeps the changes in order, on which the indexes checked below depend.
  ASSERT_TRUE(SendSyslogFile(port, "mib2d", dir.File("flaps.txt")));
  ASSERT_TRUE(chat.WaitForDelivered(7, seconds(20))) << service->Stdout();

  const std::vector<Post> posts = Posts(chat);
  ASSERT_EQ(posts.size(), 7u);
  EXPECT_EQ(posts[1].tmid, posts[0].id) << "the first up answers the first down";
  // The second up answers the second down, not the first one, whose alert was already closed.
  EXPECT_EQ(posts[3].tmid, posts[2].id);
  EXPECT_NE(posts[4].text.find("LINK FLAPPING"), std::string::npos) << posts[4].text;
  EXPECT_EQ(posts[4].tmid, "");
  // One of these is a down, which would otherwise start a thread of its own; during the flapping
  // both go under the flap alert.
  for (int k : {5, 6}) EXPECT_EQ(posts[k].tmid, posts[4].id) << posts[k].text;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

TEST_F(AlertLifecycleTest, ResolveRuleAnswersOnlyTheSessionItOpened) {
  Configure(/*webhook=*/false);
  auto service = Start();
  // Established again for a session that never went down: nothing to answer.
  ASSERT_TRUE(SendSyslog(port, "rpd", BgpChange("198.51.100.77", "OpenConfirm", "Established")));
  // Leaving Established for Idle opens the alert, and the return to Established below closes it
  // for the same peer.
  ASSERT_TRUE(SendSyslog(port, "rpd", BgpChange("198.51.100.9", "Established", "Idle")));
  ASSERT_TRUE(chat.WaitForDelivered(1, seconds(20))) << service->Stdout();
  ASSERT_TRUE(SendSyslog(port, "rpd", BgpChange("198.51.100.9", "OpenConfirm", "Established")));
  ASSERT_TRUE(chat.WaitForDelivered(2, seconds(20))) << service->Stdout();

  const std::vector<Post> posts = Posts(chat);
  // A post for the unrelated peer would show up here as a third one, or as a wrong text in
  // posts[0].
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].text.find("BGP session down: peer 198.51.100.9 is Idle"), std::string::npos) << posts[0].text;
  EXPECT_NE(posts[1].text.find("Resolved after "), std::string::npos) << posts[1].text;
  // The reply repeats the alert's own text, so it still says Idle although the session is
  // Established by now.
  EXPECT_NE(posts[1].text.find(": BGP session down: peer 198.51.100.9 is Idle"), std::string::npos) << posts[1].text;
  EXPECT_EQ(posts[1].tmid, posts[0].id);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

TEST_F(AlertLifecycleTest, WebhookRecoveryIsAPlainPostNamingTheDowntime) {
  Configure(/*webhook=*/true);
  auto service = Start();
  ASSERT_TRUE(DownThenUp()) << service->Stdout();
  const std::vector<Post> posts = Posts(chat);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].text.find("(xe-0/0/1) went up (AdminState: up) \xE2\x80\x94 down for "), std::string::npos)
      << posts[1].text;
  // The same recovery in REST mode carries the id of the alert's post; through the webhook it
  // stands alone, so the text has to name the downtime.
  EXPECT_EQ(posts[1].tmid, "");
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

TEST_F(AlertLifecycleTest, OpenAlertSurvivesKillNine) {
  Configure(/*webhook=*/false);
  {
    auto service = Start();
    ASSERT_TRUE(SendSyslog(port, "mib2d", LinkDown(532, "xe-0/0/1")));
    // Acknowledged by the service: from here on the post's id must be on disk.
    ASSERT_TRUE(service->WaitForLine({"Notification sent to RocketChat"}, seconds(20))) << service->Stdout();
    // SIGKILL cannot be caught, so nothing can be saved on the way out; the alert has to be on
    // disk already. The exit status is not checked, as the process was killed.
    service->Signal(SIGKILL);
    service->Wait(seconds(10));
  }
  // The first process is gone by the end of the block above, so this one can take over the same
  // port and files.
  auto service = Start();
  ASSERT_TRUE(service->HasLine({"Open alerts loaded", "count=1"})) << service->Stdout();
  ASSERT_TRUE(SendSyslog(port, "mib2d", LinkUp(532, "xe-0/0/1")));
  ASSERT_TRUE(chat.WaitForDelivered(2, seconds(20))) << service->Stdout();
  const std::vector<Post> posts = Posts(chat);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].text.find("down for "), std::string::npos) << posts[1].text;
  // The new process never sent posts[0] itself, so it can know this id only from the saved state.
  EXPECT_EQ(posts[1].tmid, posts[0].id);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

TEST_F(AlertLifecycleTest, CorruptOpenAlertFileIsSetAsideAndTheServiceRuns) {
  Configure(/*webhook=*/false);
  // The directory must exist before the file is written, and the file before the service starts,
  // since it is read at startup.
  std::filesystem::create_directories(dir.File("state"));
  dir.Write("state/open-alerts.json", "{\"version\":1,\"alerts\":[{\"key\":");
  auto service = Start();
  EXPECT_TRUE(service->HasLine({"State file is corrupt, set aside", "state=\"open alerts\""})) << service->Stdout();
  // The cut-off JSON must be kept byte for byte under the new name.
  EXPECT_EQ(dir.Read("state/open-alerts.json.corrupt"), "{\"version\":1,\"alerts\":[{\"key\":");
  // Shows that new alerts are still opened and answered in their thread after the bad file was set
  // aside.
  ASSERT_TRUE(DownThenUp()) << service->Stdout();
  EXPECT_EQ(Posts(chat)[1].tmid, Posts(chat)[0].id);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0) << service->Stdout();
}

}  // namespace
}  // namespace vantrel::systest
