// The Alertmanager cluster that the service's tests post to, on its own: an
// alert posted to both peers is notified once, and its resolution once, so
// the peers de-duplicate before the service is involved.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/alertmanager_peers.h"
#include "support/webhook_receiver.h"

namespace vantrel::testing {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::string Rfc3339(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Three alerts as /api/v2/alerts takes them, ending at `ends`.
std::string Alerts(system_clock::time_point starts, system_clock::time_point ends) {
  nlohmann::json alerts = nlohmann::json::array();
  for (const char* host : {"sw1", "sw2", "sw3"}) {
    alerts.push_back({{"labels", {{"alertname", "ClusterCheck"}, {"host", host}}},
                      {"annotations", {{"summary", std::string("check of ") + host}}},
                      {"startsAt", Rfc3339(starts)},
                      {"endsAt", Rfc3339(ends)}});
  }
  return alerts.dump();
}

TEST(AlertmanagerCluster, AnAlertPostedToBothPeersIsNotifiedOnceAndResolvedOnce) {
  WebhookReceiver hook;
  ASSERT_TRUE(hook.Start());
  AlertmanagerPeers peers({.peers = 2, .webhook_url = hook.url()});
  ASSERT_TRUE(peers.Start()) << peers.error();

  const auto start = system_clock::now();
  const Labels check = {{"alertname", "ClusterCheck"}};
  for (int i = 0; i < peers.size(); ++i) {
    ASSERT_EQ(peers.PostAlerts(i, Alerts(start, start + std::chrono::hours(1))), 200);
  }
  ASSERT_TRUE(hook.WaitFor(check, "firing", 3, seconds(30))) << hook.Dump() << peers.Logs();
  // A copy from the other peer would come within its peer timeout.
  std::this_thread::sleep_for(peers.QuietPeriod());

  for (int i = 0; i < peers.size(); ++i) {
    ASSERT_EQ(peers.PostAlerts(i, Alerts(start, system_clock::now() - seconds(1))), 200);
  }
  ASSERT_TRUE(hook.WaitFor(check, "resolved", 3, seconds(30))) << hook.Dump() << peers.Logs();
  std::this_thread::sleep_for(peers.QuietPeriod());

  for (const char* host : {"sw1", "sw2", "sw3"}) {
    EXPECT_EQ(hook.Count({{"alertname", "ClusterCheck"}, {"host", host}}, "firing"), 1u) << hook.Dump();
    EXPECT_EQ(hook.Count({{"alertname", "ClusterCheck"}, {"host", host}}, "resolved"), 1u) << hook.Dump();
  }
  EXPECT_TRUE(hook.Repeats().empty()) << hook.Dump();
}

}  // namespace
}  // namespace vantrel::testing
