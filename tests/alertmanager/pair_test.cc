// Two instances of the service with one configuration, each sent every syslog
// message, post to a cluster of two Alertmanager peers that notify a webhook:
// every alert reaches the webhook once, and each link that comes back up once
// as "resolved"; still so after one instance stops and then one peer stops,
// which the remaining instance logs as unreachable, and after that peer is
// back and has been sent what it missed. And with the one
// Alertmanager down for a while, what happened meanwhile is buffered and
// notified once it is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alertmanager_peers.h"
#include "support/webhook_receiver.h"
#include "system/config_text.h"
#include "system/link_lines.h"
#include "system/service_process.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;
using testing::AlertmanagerPeers;
using testing::Labels;
using testing::WebhookReceiver;

// How long the Alertmanager of the buffering test is away: a minute.
constexpr seconds kOutage{60};

const std::string kRules = std::string(
    "              - name: ssh-failed\n"
    "                regex: 'Failed password'\n"
    "                match: 'Failed password for (?P<user>\\S+)'\n"
    "                format: 'SSH login failed for {user}'\n"
    "                severity: warning\n") + kBgpRule;

// The current time as an RFC 5424 timestamp.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Syslog lines from the devices of the test, sent as octet-counted RFC 5424
// frames stamped with the time of sending, over one TCP connection to each
// instance (the same bytes to each, as a relaying syslog server would).
class Lines {
 public:
  Lines& Ssh(const std::string& host, const std::string& user) {
    return Add("38", host, "sshd", "Failed password for " + user + " from 192.0.2.7 port 52214 ssh2");
  }
  Lines& BgpDown(const std::string& host, const std::string& peer) {
    return Add("28", host, "rpd", BgpChange(peer, "Established", "Idle"));
  }
  Lines& BgpUp(const std::string& host, const std::string& peer) {
    return Add("28", host, "rpd", BgpChange(peer, "OpenConfirm", "Established"));
  }
  Lines& Down(const std::string& host, int ifIndex, const std::string& ifName) {
    return Add("28", host, "mib2d", LinkDown(ifIndex, ifName));
  }
  Lines& Up(const std::string& host, int ifIndex, const std::string& ifName) {
    return Add("28", host, "mib2d", LinkUp(ifIndex, ifName));
  }
  size_t size() const { return lines_.size(); }
  // Sends the lines to each port that listens; how many took them.
  int SendTo(const std::vector<int>& ports) const {
    const std::string now = Now();
    std::string bytes;
    for (const auto& l : lines_) bytes += OctetFrame("<" + l.pri + ">1 " + now + " " + l.host + " " + l.app + " - - - " + l.text);
    int took = 0;
    for (int port : ports) took += SendRaw(port, bytes) ? 1 : 0;
    return took;
  }

 private:
  struct Line {
    std::string pri, host, app, text;
  };
  Lines& Add(std::string pri, std::string host, std::string app, std::string text) {
    lines_.push_back({std::move(pri), std::move(host), std::move(app), std::move(text)});
    return *this;
  }
  std::vector<Line> lines_;
};

// An alert the webhook should see: its labels (a subset of what the service
// sends) and how many "firing" and "resolved" notifications it gets.
struct Expected {
  Labels labels;
  size_t firing = 1;
  size_t resolved = 0;
};

Expected Ssh(const std::string& host) { return {{{"alertname", "ssh-failed"}, {"host", host}}, 1, 0}; }
Expected Bgp(const std::string& host, size_t resolved) {
  return {{{"alertname", "bgp-down"}, {"host", host}}, 1, resolved};
}
Expected Link(const std::string& host, const std::string& ifName, size_t resolved) {
  return {{{"alertname", "LinkDown"}, {"host", host}, {"interface", ifName}}, 1, resolved};
}
// `alerts` before anything was resolved.
std::vector<Expected> FiringOnly(std::vector<Expected> alerts) {
  for (auto& e : alerts) e.resolved = 0;
  return alerts;
}

// One instance of the service in its own directory, posting to `urls`.
class Instance {
 public:
  explicit Instance(const std::vector<std::string>& urls) {
    ConfigText c(port, ports.metrics);
    c.logging = {"info", "text", "stdout"};
    c.chat_extra = "    enabled: false\n";
    c.plugins = RulePlugin("rules", kRules) +
                LinkStatesPlugin("links", dir.File("links.json"),
                                 "          flap_notifications: true\n"
                                 "          flap_windows:\n"
                                 "              - {hours: 1, threshold: 4}\n");
    std::string list;
    for (const auto& u : urls) list += (list.empty() ? "\"" : ", \"") + u + "\"";
    c.extra = "alertmanager:\n"
              "    enabled: true\n"
              "    urls: [" + list + "]\n"
              "    resend_interval: 60\n"
              "    event_ttl: 300\n"
              "    timeout: 5\n"
              "    external_labels: {site: \"test\"}\n"
              "    buffer_enabled: true\n"
              "    buffer_directory: \"" + dir.File("am_buffer") + "\"\n";
    dir.Write("config.yaml", c.Render());
  }

  // Starts the service; false when it did not come up.
  bool Start() {
    process = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("config.yaml")}, dir.path(), {}});
    return process->WaitForLine({"TCP server started"}, seconds(20));
  }
  // SIGTERM, and the exit status.
  std::optional<int> Stop() {
    process->Signal(SIGTERM);
    return process->Wait(seconds(30));
  }
  std::string Output() const {
    return process ? "--- service on port " + std::to_string(port) + ":\n" + process->Stdout() + process->Stderr()
                   : "";
  }
  // A warning that names Alertmanager as unreachable, in any case.
  bool LogsUnreachable() const {
    std::istringstream lines(process->Stdout() + "\n" + process->Stderr());
    for (std::string line; std::getline(lines, line);) {
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (line.find("warn") != std::string::npos && line.find("alertmanager") != std::string::npos &&
          line.find("unreachable") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  TempDir dir;
  Ports ports;
  int port = ports.syslog;
  std::unique_ptr<ServiceProcess> process;
};

class AlertmanagerPairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hook.Start()); }

  // Waits until each of `alerts` has reached its counts.
  ::testing::AssertionResult WaitForAll(const std::vector<Expected>& alerts, seconds limit = seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& e : alerts) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!hook.WaitFor(e.labels, "firing", e.firing, left) || !hook.WaitFor(e.labels, "resolved", e.resolved, left)) {
        return ::testing::AssertionFailure() << testing::LabelText(e.labels) << " missing\n" << Diagnostics();
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Waits long enough for a copy from another peer, then checks that every
  // alert was notified exactly as often as expected and none twice.
  void ExpectExactlyOnce(const std::vector<Expected>& alerts, std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    for (const auto& e : alerts) {
      EXPECT_EQ(hook.Count(e.labels, "firing"), e.firing) << testing::LabelText(e.labels) << "\n" << hook.Dump();
      EXPECT_EQ(hook.Count(e.labels, "resolved"), e.resolved) << testing::LabelText(e.labels) << "\n" << hook.Dump();
    }
    EXPECT_TRUE(hook.Repeats().empty()) << ::testing::PrintToString(hook.Repeats()) << "\n" << hook.Dump();
  }

  std::string Diagnostics() const {
    std::string out = hook.Dump();
    for (const auto* i : instances) out += i->Output();
    if (peers) out += peers->Logs();
    return out;
  }

  WebhookReceiver hook;
  std::unique_ptr<AlertmanagerPeers> peers;
  std::vector<const Instance*> instances;  // for failure messages
};

TEST_F(AlertmanagerPairTest, TwoInstancesAndTwoPeersNotifyEveryAlertOnce) {
  peers = std::make_unique<AlertmanagerPeers>(AlertmanagerPeers::Options{.peers = 2, .webhook_url = hook.url()});
  ASSERT_TRUE(peers->Start()) << peers->error();
  Instance a(peers->urls()), b(peers->urls());
  instances = {&a, &b};
  ASSERT_TRUE(a.Start()) << a.Output();
  ASSERT_TRUE(b.Start()) << b.Output();
  const std::vector<int> ports = {a.port, b.port};
  std::vector<Expected> expected;

  // 50 lines. First 35 alerts: failed logins on 24 hosts, 5 BGP sessions and
  // 6 uplinks down. Then the sessions and four of the uplinks come back, and
  // xe-0/0/9 of sw9 flaps (three times down and up within the hour: one flap
  // alert).
  Lines down, up;
  for (int h = 1; h <= 24; ++h) {
    const std::string host = "srv" + std::to_string(h);
    down.Ssh(host, "user" + std::to_string(h));
    expected.push_back(Ssh(host));
  }
  for (int r = 1; r <= 5; ++r) {
    const std::string host = "rtr" + std::to_string(r), peer = "198.51.100." + std::to_string(r);
    down.BgpDown(host, peer);
    up.BgpUp(host, peer);
    expected.push_back(Bgp(host, 1));
  }
  for (int s = 1; s <= 6; ++s) {
    const std::string host = "sw" + std::to_string(s), ifName = "xe-0/0/" + std::to_string(s);
    down.Down(host, 500 + s, ifName);
    if (s <= 4) up.Up(host, 500 + s, ifName);
    expected.push_back(Link(host, ifName, s <= 4 ? 1 : 0));
  }
  for (int k = 0; k < 3; ++k) up.Down("sw9", 509, "xe-0/0/9").Up("sw9", 509, "xe-0/0/9");
  ASSERT_EQ(down.size() + up.size(), 50u);

  // The ups go out once the downs were notified: a down and its up within
  // one group_wait would never be notified at all.
  ASSERT_EQ(down.SendTo(ports), 2);
  ASSERT_TRUE(WaitForAll(FiringOnly(expected)));
  ASSERT_EQ(up.SendTo(ports), 2);
  const Labels flap = {{"alertname", "InterfaceFlapping"}, {"host", "sw9"}};
  ASSERT_TRUE(WaitForAll(expected));
  ASSERT_TRUE(hook.WaitFor(flap, "firing", 1, seconds(30))) << Diagnostics();
  ExpectExactlyOnce(expected, peers->QuietPeriod());
  EXPECT_EQ(hook.Count(flap, "firing"), 1u) << hook.Dump();
  // What every alert carries besides the labels matched on.
  for (const auto& alert : hook.alerts()) {
    EXPECT_EQ(alert.labels.count("site") ? alert.labels.at("site") : "", "test") << testing::LabelText(alert.labels);
    EXPECT_TRUE(alert.labels.count("severity") && alert.labels.count("plugin")) << testing::LabelText(alert.labels);
    EXPECT_FALSE(alert.annotations.count("summary") == 0 || alert.annotations.at("summary").empty())
        << testing::LabelText(alert.labels);
  }
  EXPECT_EQ(hook.alerts().front().annotations.count("description"), 1u);
  if (HasFailure()) return;

  // One instance stops; the other carries on alone.
  ASSERT_EQ(b.Stop(), 0) << b.Output();
  Lines alone;
  for (int h = 31; h <= 33; ++h) {
    alone.Ssh("srv" + std::to_string(h), "admin");
    expected.push_back(Ssh("srv" + std::to_string(h)));
  }
  alone.Down("sw7", 507, "xe-0/0/7");
  expected.push_back(Link("sw7", "xe-0/0/7", 0));
  ASSERT_EQ(alone.SendTo(ports), 1);
  ASSERT_TRUE(WaitForAll(expected));
  ASSERT_EQ(Lines().Up("sw7", 507, "xe-0/0/7").SendTo(ports), 1);
  expected.back().resolved = 1;
  ASSERT_TRUE(WaitForAll(expected));
  ExpectExactlyOnce(expected, peers->QuietPeriod());
  if (HasFailure()) return;

  // Then one Alertmanager peer stops too: the other still notifies once, and
  // the service says that the stopped one is unreachable and keeps going.
  peers->Stop(0);
  Lines half;
  for (int h = 41; h <= 43; ++h) {
    half.Ssh("srv" + std::to_string(h), "oracle");
    expected.push_back(Ssh("srv" + std::to_string(h)));
  }
  half.Down("sw8", 508, "xe-0/0/8");
  expected.push_back(Link("sw8", "xe-0/0/8", 0));
  ASSERT_EQ(half.SendTo(ports), 1);
  ASSERT_TRUE(WaitForAll(expected));
  EXPECT_TRUE(testsupport::WaitFor([&] { return a.LogsUnreachable(); }, seconds(30), std::chrono::milliseconds(100)))
      << a.Output();
  ASSERT_EQ(Lines().Up("sw8", 508, "xe-0/0/8").SendTo(ports), 1);
  expected.back().resolved = 1;
  ASSERT_TRUE(WaitForAll(expected));
  ExpectExactlyOnce(expected, peers->QuietPeriod());
  if (HasFailure()) return;

  // The peer comes back and gets what the service kept for it; the cluster's
  // notification log keeps it from notifying any of that again.
  ASSERT_TRUE(peers->Restart(0)) << peers->error();
  ASSERT_TRUE(a.process->WaitForLine({"Alertmanager reachable again"}, seconds(60))) << a.Output();
  ExpectExactlyOnce(expected, peers->QuietPeriod() + seconds(1));
  EXPECT_EQ(a.Stop(), 0) << a.Output();
}

TEST_F(AlertmanagerPairTest, AlertsOfAnOutageArriveOnceAlertmanagerIsBack) {
  peers = std::make_unique<AlertmanagerPeers>(AlertmanagerPeers::Options{.peers = 1, .webhook_url = hook.url()});
  ASSERT_TRUE(peers->Start()) << peers->error();
  Instance service(peers->urls());
  instances = {&service};
  ASSERT_TRUE(service.Start()) << service.Output();
  const std::vector<int> ports = {service.port};

  std::vector<Expected> expected = {Ssh("srv1")};
  ASSERT_EQ(Lines().Ssh("srv1", "root").SendTo(ports), 1);
  ASSERT_TRUE(WaitForAll(expected));

  // Away for kOutage: alerts at its start and half-way through.
  peers->Stop(0);
  const auto back = std::chrono::steady_clock::now() + kOutage;
  Lines early, late;
  for (int h = 2; h <= 4; ++h) early.Ssh("srv" + std::to_string(h), "root");
  early.Down("sw1", 501, "xe-0/0/1");
  for (int h = 5; h <= 7; ++h) late.Ssh("srv" + std::to_string(h), "root");
  ASSERT_EQ(early.SendTo(ports), 1);
  std::this_thread::sleep_for(kOutage / 2);
  ASSERT_EQ(late.SendTo(ports), 1);
  std::this_thread::sleep_until(back);
  EXPECT_EQ(hook.alerts().size(), 1u) << hook.Dump();
  EXPECT_TRUE(service.LogsUnreachable()) << service.Output();
  ASSERT_TRUE(peers->Restart(0)) << peers->error();

  for (int h = 2; h <= 7; ++h) expected.push_back(Ssh("srv" + std::to_string(h)));
  expected.push_back(Link("sw1", "xe-0/0/1", 0));
  ASSERT_TRUE(WaitForAll(expected, seconds(90)));
  ASSERT_EQ(Lines().Up("sw1", 501, "xe-0/0/1").SendTo(ports), 1);
  expected.back().resolved = 1;
  ASSERT_TRUE(WaitForAll(expected));
  ExpectExactlyOnce(expected, peers->QuietPeriod());
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}

}  // namespace
}  // namespace vantrel::systest
