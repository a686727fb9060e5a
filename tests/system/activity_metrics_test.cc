// The operator's metrics of the built service: per rule (by name, or by
// position for an unnamed rule), per notification channel and severity, per
// link event vendor and status, the storms, and the outcome of the last
// configuration reload, read from /metrics while real `logger` traffic flows
// to a chat stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"
#include "support/metrics_scrape.h"
#include "tls_files.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;
using testsupport::MetricValue;

std::string Config(int syslogPort, int metricsPort, const std::string& webhook, const std::string& dir,
                   const std::string& secondRule) {
  ConfigText c(syslogPort, metricsPort);
  c.syslog_format = "auto";
  c.framing = "auto";
  c.logging = {"info", "", "stdout"};
  c.chat_webhook = webhook;
  c.chat_buffer_dir = dir + "/buffer";
  c.chat_extra = "    rate_limit_per_sec: 1000\n";
  c.storms = true;
  c.storm_threshold = 3;
  c.storm_window_seconds = 60;
  c.plugins = RulePlugin("sshwatch",
                         "              - name: \"ssh-failed\"\n"
                         "                regex: 'Failed password for'\n"
                         "                severity: warning\n"
                         "                channels: ['#security']\n"
                         "              - regex: '" + secondRule + "'\n"
                         "                severity: error\n"
                         "                channels: ['#ops']\n") +
              LinkStatesPlugin("links", dir + "/links.json", "          notify_uplinks_only: false\n");
  return c.Render();
}

bool WaitSeries(int metricsPort, const std::string& series, double want) {
  for (int i = 0; i < 100; ++i) {
    if (MetricValue(metricsPort, series) == want) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

bool Logger(int port, const std::string& tag, const std::string& text) {
  return Shell("timeout 10 logger --tcp -n 127.0.0.1 -P " + std::to_string(port) + " -t " + tag + " '" + text + "'");
}

TEST(ActivityMetricsSystemTest, RulesChannelsLinksStormsAndReloads) {
  if (!Shell("command -v logger >/dev/null 2>&1")) GTEST_SKIP() << "util-linux logger not installed";
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  dir.Write("config.yaml", Config(port, metricsPort, chat.webhook_url(), dir.path(), "disk full"));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
  EXPECT_EQ(MetricValue(metricsPort, "vantrel_config_last_reload_successful"), 1);
  EXPECT_GT(MetricValue(metricsPort, "vantrel_config_last_reload_success_timestamp_seconds"), 1.7e9);

  // Five SSH failures of one shape: three go out, the third starts a storm
  // (its notice is posted), the next two are folded into it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Logger(port, "sshd", "Failed password for root from 203.0.113.5 port 5221" + std::to_string(i) + " ssh2"));
  }
  ASSERT_TRUE(Logger(port, "kernel", "EXT4-fs error: disk full on /var"));
  ASSERT_TRUE(Logger(port, "mib2d", "SNMP_TRAP_LINK_DOWN: ifIndex 1, ifAdminStatus up(1), ifOperStatus down(2), "
                                    "ifName xe-0/0/1"));

  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_rule_matches_total{plugin=\"sshwatch\",rule=\"ssh-failed\"}", 5));
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_rule_matches_total{plugin=\"sshwatch\",rule=\"2\"}", 1));
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_link_events_total{plugin=\"links\",status=\"down\",vendor=\"JunOS\"}", 1));
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_storms_active", 1));
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_storm_suppressed_total", 2));
  // Two posts and the storm notice to #security; one alert each to #ops and
  // the link-state plugin's channel.
  EXPECT_TRUE(WaitSeries(metricsPort,
                         "vantrel_notifications_total{channel=\"#security\",plugin=\"sshwatch\",severity=\"warning\"}", 3));
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_notifications_total{channel=\"#ops\",plugin=\"sshwatch\",severity=\"error\"}", 1))
      << HttpGet(metricsPort, "/metrics");

  // A reload refused (a rule that does not compile), then one that works.
  dir.Write("config.yaml", Config(port, metricsPort, chat.webhook_url(), dir.path(), "(unclosed"));
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitForLine({"Failed to validate plugin configurations, skipping reload"}, seconds(10)))
      << service.Stdout();
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_config_last_reload_successful", 0));
  dir.Write("config.yaml", Config(port, metricsPort, chat.webhook_url(), dir.path(), "disk full"));
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitForLine({"Configuration reload complete"}, seconds(10))) << service.Stdout();
  EXPECT_TRUE(WaitSeries(metricsPort, "vantrel_config_last_reload_successful", 1));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
}

}  // namespace
}  // namespace vantrel::systest
