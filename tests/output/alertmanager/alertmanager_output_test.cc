#include "output/alertmanager/alertmanager_output.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/timestamp.h"
#include "output/silence/silence.h"
#include "support/net_util.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testsupport::WaitFor;
using nlohmann::json;

// An Alertmanager stand-in on loopback: takes POST /api/v2/alerts, records
// each alert with the request's Authorization header, answers `status`.
// Can be started late and stopped, on the same port.
class AlertmanagerStandIn {
 public:
  // The port is fixed here, not in Start, so url() can go into an output's settings while nothing
  // listens there yet.
  explicit AlertmanagerStandIn(int port = testsupport::FreePort()) : port_(port) {}
  // Stopping here joins the thread before the members go: destroying a joinable std::thread would
  // end the process.
  ~AlertmanagerStandIn() { Stop(); }

  // Builds a new server each time, since Stop drops the old one. It binds on the caller's thread,
  // so a port that cannot be bound comes back as false instead of failing inside the thread.
  bool Start() {
    server_ = std::make_unique<httplib::Server>();
    server_->Post("/api/v2/alerts", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads the alerts or changes the
      // status.
      std::lock_guard lock(mu_);
      // One request may carry several alerts, so what is counted is alerts, not posts. They are
      // recorded before the status is chosen, so an alert answered with 422 is in the list too.
      for (const json& a : json::parse(req.body)) alerts_.push_back({a, req.get_header_value("Authorization")});
      res.status = status_;
      res.set_content(status_ == 200 ? "" : "{\"message\":\"bad alert\"}", "application/json");
    });
    if (!server_->bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the server accepts requests, so a test can rely on the peer being up once this
    // returns true.
    return WaitFor([this] { return server_->is_running(); });
  }
  // Can be called repeatedly and without a Start. The order matters: stop() makes the listening
  // call return, join() waits for that, and only then may the server that the thread was using be
  // freed.
  void Stop() {
    if (!server_) return;
    server_->stop();
    // After a failed bind there is a server but no thread to join.
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }

  struct Received {
    json alert;
    std::string authorization;
  };
  // Returns a copy made under the lock, so a test can index it while further posts arrive. Two
  // calls can therefore give lists of different lengths.
  std::vector<Received> Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // The alerts received whose label `name` is `value`.
  std::vector<json> With(const std::string& name, const std::string& value) const {
    std::vector<json> out;
    for (const Received& r : Alerts()) {
      // A missing label reads as an empty string and so differs from any non-empty value asked
      // for.
      if (r.alert["labels"].value(name, "") == value) out.push_back(r.alert);
    }
    return out;
  }

 private:
  const int port_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  // Guards alerts_ and status_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Received> alerts_;
  int status_ = 200;
};

// Carries no alert key, so it is a one-shot event: it gets a fixed lifetime and never enters the
// store of firing alerts.
std::shared_ptr<Notification> RuleAlert(const std::string& host, const std::string& text) {
  auto n = NewNotification("#ops", text);
  n->WithSeverity("warning").WithHostname(host).WithPluginID("ssh").WithMetadata("rule", "ssh_fail");
  return n;
}

// Down and up for the same host and interface share one key, such as links/sw1/xe-0/0/1, which is
// how an up finds the down it ends. Their severities differ, error against info, so a resolved
// alert cannot simply take its labels from the up.
std::shared_ptr<Notification> Link(const std::string& host, const std::string& ifName, const std::string& status) {
  auto n = NewNotification("#net", "Interface (" + ifName + ") went " + status);
  n->WithSeverity(status == "down" ? "error" : "info").WithHostname(host).WithPluginID("links");
  n->WithMetadata("interface", ifName).WithMetadata("status", status);
  n->WithAlertKey("links/" + host + "/" + ifName, /*resolves=*/status == "up");
  return n;
}

// Reads an RFC 3339 JSON string as Unix nanoseconds. A bad time fails the test but still returns
// 0, because gtest's ASSERT macros cannot be used in a function that returns a value.
int64_t ParseTime(const json& t) {
  Result<int64_t> ns = ParseRFC3339(t.get<std::string>());
  EXPECT_TRUE(ns.ok()) << t;
  return ns.ok() ? *ns : 0;
}

// Compares whole label sets, so a label too many fails as well as a missing one: the status in the
// metadata, for example, shapes alertname but is not a label itself. The channel comes from the
// argument, #chan, not from the notification's own #net or #ops.
TEST(AlertFormTest, LabelsNameTheAlertAndKeepItsOwnOverExternalOnes) {
  auto flap = NewNotification("#net", "LINK FLAPPING: ...");
  flap->WithSeverity("warning").WithHostname("sw2").WithPluginID("links");
  flap->WithMetadata("interface", "ge-0/0/3").WithMetadata("status", "flapping").WithAlertKey("links/sw2/ge-0/0/3/flapping");
  // Has no host, plugin, severity or rule, so it gets the fallback name, and the external host
  // label applies here while it loses to sw1 and sw2 in the other cases.
  auto storm = NewNotification("#ops", "Alert storm: 40 notifications");
  const struct {
    std::shared_ptr<Notification> n;
    LabelSet want;
  } cases[] = {
      {RuleAlert("sw1", "Failed password"),
       {{"alertname", "ssh_fail"}, {"plugin", "ssh"}, {"rule", "ssh_fail"}, {"host", "sw1"},
        {"severity", "warning"}, {"channel", "#chan"}, {"site", "dc1"}}},
      {Link("sw1", "xe-0/0/1", "down"),
       {{"alertname", "LinkDown"}, {"plugin", "links"}, {"host", "sw1"}, {"interface", "xe-0/0/1"},
        {"severity", "error"}, {"channel", "#chan"}, {"alert_key", "links/sw1/xe-0/0/1"}, {"site", "dc1"}}},
      {flap,
       {{"alertname", "InterfaceFlapping"}, {"plugin", "links"}, {"host", "sw2"}, {"interface", "ge-0/0/3"},
        {"severity", "warning"}, {"channel", "#chan"}, {"alert_key", "links/sw2/ge-0/0/3/flapping"}, {"site", "dc1"}}},
      // What the alert lacks, an external label gives.
      {storm, {{"alertname", "VantrelNotice"}, {"channel", "#chan"}, {"site", "dc1"}, {"host", "not-this"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n->Text);
    EXPECT_EQ(AlertLabels(*c.n, "#chan", {{"site", "dc1"}, {"host", "not-this"}}), c.want);
  }
}

// One store is carried through all the steps, so their order matters: each expectation builds on
// what the earlier calls left firing.
TEST(AlertFormTest, FiringResolvedAndOneShotTimes) {
  FiringAlerts firing("", nullptr);
  AlertmanagerOutputConfig s;
  s.EventTTL = std::chrono::seconds(300);
  s.ResendInterval = std::chrono::seconds(60);
  s.GeneratorURL = "http://vantrel:9090/";
  const int64_t t0 = 1'700'000'000'000'000'000;
  const int64_t sec = 1'000'000'000;

  // A one-shot event: five minutes from its start.
  json event = json::parse(AlertPreview(s, *AlertToSend(firing, RuleAlert("sw1", "x"), t0), t0))[0];
  EXPECT_EQ(ParseTime(event["startsAt"]), t0);
  EXPECT_EQ(ParseTime(event["endsAt"]), t0 + 300 * sec);
  EXPECT_EQ(event["generatorURL"], "http://vantrel:9090/");
  EXPECT_EQ(event["annotations"]["summary"], "x");

  // A link down fires; a second down keeps the first start; the up resolves
  // with the same labels.
  auto down = AlertToSend(firing, Link("sw1", "xe-0/0/1", "down"), t0);
  // The repeat comes 10 s later but gets the stored start, so the alert's startsAt does not move
  // with each repeat.
  EXPECT_EQ(AlertToSend(firing, Link("sw1", "xe-0/0/1", "down"), t0 + 10 * sec)->Timestamp, t0);
  json fire = json::parse(AlertPreview(s, *down, t0 + 20 * sec))[0];
  EXPECT_EQ(ParseTime(fire["startsAt"]), t0);
  // Rendered at t0 + 20 s with a 60 s interval, the end is 20 + 240 = 260 s after t0. Each resend
  // moves it on, so an alert whose sender goes away runs out by itself.
  EXPECT_EQ(ParseTime(fire["endsAt"]), t0 + 20 * sec + 4 * 60 * sec);  // four resend intervals ahead
  // Two downs with one key make one entry, and the one-shot event made none.
  EXPECT_EQ(firing.Size(), 1u);
  auto up = AlertToSend(firing, Link("sw1", "xe-0/0/1", "up"), t0 + 90 * sec);
  ASSERT_NE(up, nullptr);
  json resolved = json::parse(AlertPreview(s, *up, t0 + 95 * sec))[0];
  // Alertmanager identifies an alert by its labels. Had the up's severity, info, been used, the
  // error alert would have stayed open beside a new one.
  EXPECT_EQ(resolved["labels"], fire["labels"]);
  EXPECT_EQ(ParseTime(resolved["startsAt"]), t0);
  // The end is the time of the up, 90 s, not the time of rendering, 95 s.
  EXPECT_EQ(ParseTime(resolved["endsAt"]), t0 + 90 * sec);
  EXPECT_EQ(firing.Size(), 0u);
  // An up that answers nothing firing here sends nothing.
  EXPECT_EQ(AlertToSend(firing, Link("sw1", "xe-0/0/1", "up"), t0 + 100 * sec), nullptr);
}

TEST(FiringAlertsTest, SurviveARestartAndACorruptFileIsSetAside) {
  // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/vantrel-firing-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / FiringAlerts::kFileName).string();
  {
    FiringAlerts store(path, nullptr);
    store.Fire(*Link("sw1", "xe-0/0/1", "down"), 1000);
    store.Fire(*Link("sw2", "xe-0/0/2", "down"), 2000);
    // Puts both alerts on disk before the second store reads the same path.
    store.WriteIfChanged();
  }
  FiringAlerts again(path, nullptr);
  again.Load();
  ASSERT_EQ(again.Size(), 2u);
  EXPECT_EQ(again.All().front()->AlertKey, "links/sw1/xe-0/0/1");
  EXPECT_EQ(again.All().front()->Timestamp, 1000);

  // Covers several ways of being unusable: a wrong type at the top, another version, alerts that
  // are not a list, an entry without a key and a channel that is a number. Valid JSON alone is not
  // enough.
  for (const char* corrupt : {"", "[]", "{\"version\":2,\"alerts\":[]}", "{\"version\":1,\"alerts\":{}}",
                              "{\"version\":1,\"alerts\":[{\"channel\":\"#a\",\"text\":\"no key\",\"timestamp\":5}]}",
                              "{\"version\":1,\"alerts\":[{\"channel\":7}]}"}) {
    SCOPED_TRACE(corrupt);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // Load opens the file.
    std::ofstream(path, std::ios::trunc) << corrupt;
    auto log = std::make_shared<MemoryLogWriter>();
    FiringAlerts store(path, Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log));
    store.Load();
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_TRUE(fs::exists(path + ".corrupt"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(log->Contains({"State file is corrupt, set aside", "firing Alertmanager alerts"})) << log->Text();
    // Otherwise the next case would find this file and pass its check without having set anything
    // aside.
    fs::remove(path + ".corrupt");
  }
  fs::remove_all(dir);
}

class AlertmanagerOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-amout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logger = Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The one hour resend interval keeps resends out of tests that count alerts, and the one second
  // flush interval lets a backlog go out within the waits.
  AlertmanagerOutputConfig Settings(std::vector<std::string> urls) {
    AlertmanagerOutputConfig s;
    s.URLs = std::move(urls);
    s.Timeout = std::chrono::seconds(5);
    s.ResendInterval = std::chrono::hours(1);
    s.FlushInterval = std::chrono::seconds(1);
    s.BearerToken = "s3cret-token";
    s.ExternalLabels = {{"site", "test"}};
    s.BufferDirectory = (dir / "buffer").string();
    s.StateFile = (dir / FiringAlerts::kFileName).string();
    return s;
  }
  // Returns null after recording the failure, so callers assert on the result before using it.
  std::shared_ptr<AlertmanagerOutput> Make(const AlertmanagerOutputConfig& s) {
    auto made = NewAlertmanagerOutput(s, logger);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : nullptr;
  }

  fs::path dir;
  std::shared_ptr<MemoryLogWriter> log = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;
};

TEST_F(AlertmanagerOutputTest, EveryPeerGetsEachAlertAndAPeerThatWasDownGetsItsBacklog) {
  // Both have a port, but only the first is started; the second is a configured peer that refuses
  // connections.
  AlertmanagerStandIn up, late;
  ASSERT_TRUE(up.Start());
  auto out = Make(Settings({up.url(), late.url()}));
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->Send(CallContext::Background(), RuleAlert("sw1", "Failed password for root")));
  ASSERT_FALSE(out->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "down")));
  ASSERT_FALSE(out->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "up")));
  // The event, the down and the up all arrive although the other peer is away: a dead peer does
  // not hold up a live one.
  ASSERT_TRUE(WaitFor([&] { return up.Alerts().size() == 3; })) << up.Alerts().size();
  const auto link = up.With("alertname", "LinkDown");
  ASSERT_EQ(link.size(), 2u);
  // A firing alert may leave out endsAt or put it in the future; an end that has passed would mean
  // resolved.
  EXPECT_FALSE(link[0].contains("endsAt") && ParseTime(link[0]["endsAt"]) <= Timestamp::Now().unix_nanos);
  EXPECT_LE(ParseTime(link[1]["endsAt"]), Timestamp::Now().unix_nanos);  // resolved
  EXPECT_EQ(link[0]["labels"], link[1]["labels"]);
  EXPECT_EQ(up.Alerts()[0].authorization, "Bearer s3cret-token");

  // The peer that was down logged it and kept the alerts, in order.
  ASSERT_TRUE(WaitFor([&] { return log->Contains({"Alertmanager unreachable", late.url().substr(7)}); }));
  // The token goes into each request, so the logged failure must not carry it along.
  EXPECT_EQ(log->Text().find("s3cret-token"), std::string::npos);
  ASSERT_TRUE(late.Start());
  ASSERT_TRUE(WaitFor([&] { return late.Alerts().size() == 3; }, std::chrono::seconds(15))) << late.Alerts().size();
  const auto replayed = late.With("alertname", "LinkDown");
  ASSERT_EQ(replayed.size(), 2u);
  // The other peer took the firing and the link is up again: the late peer
  // gets that episode as ended, so the cluster does not notify it again.
  EXPECT_EQ(replayed[0]["endsAt"], replayed[1]["endsAt"]);
  EXPECT_LE(ParseTime(replayed[1]["endsAt"]), Timestamp::Now().unix_nanos);
  EXPECT_FALSE(out->Close());
}

// With the whole cluster away nobody has the episode: it is replayed as it
// happened, firing and then resolved, so that it is still notified.
TEST_F(AlertmanagerOutputTest, AnEpisodeNoPeerTookIsReplayedAsItHappened) {
  AlertmanagerStandIn am;
  auto out = Make(Settings({am.url()}));
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "down")));
  ASSERT_FALSE(out->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "up")));
  // Waiting for a failed post first makes sure that the alerts really go through the replay and
  // not through a first attempt that succeeds.
  ASSERT_TRUE(WaitFor([&] { return log->Contains({"Alertmanager unreachable"}); }));
  ASSERT_TRUE(am.Start());
  ASSERT_TRUE(WaitFor([&] { return am.Alerts().size() == 2; }, std::chrono::seconds(15))) << am.Alerts().size();
  const int64_t now = Timestamp::Now().unix_nanos;
  // With the one hour resend interval this end lies hours ahead, so a slow run cannot make it look
  // resolved.
  EXPECT_GT(ParseTime(am.Alerts()[0].alert["endsAt"]), now);  // firing
  EXPECT_LE(ParseTime(am.Alerts()[1].alert["endsAt"]), now);  // then resolved
  EXPECT_FALSE(out->Close());
}

// Each of these fails when the output is made, before any peer is contacted. The first pair
// differs only in the trailing slash and still counts as one peer, which would otherwise get every
// alert twice.
TEST_F(AlertmanagerOutputTest, ASettingThatCannotWorkIsRefused) {
  const struct {
    std::vector<std::string> urls;
    std::string ca;
    const char* error;
  } cases[] = {
      {{"http://127.0.0.1:9093", "http://127.0.0.1:9093/"}, "", "name the same peer"},
      {{"http://[::1"}, "", "invalid alertmanager url"},
      {{"https://127.0.0.1:9093"}, (dir / "missing-ca.pem").string(), "alertmanager tls file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AlertmanagerOutputConfig s = Settings(c.urls);
    s.CAFile = c.ca;
    auto made = NewAlertmanagerOutput(s, logger);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find(c.error), std::string::npos) << made.error().message();
  }
}

TEST_F(AlertmanagerOutputTest, ARefusedAlertIsKeptAsRejectedAndNotRetried) {
  AlertmanagerStandIn am;
  ASSERT_TRUE(am.Start());
  am.Answer(422);
  auto out = Make(Settings({am.url()}));
  ASSERT_NE(out, nullptr);
  ASSERT_FALSE(out->Send(CallContext::Background(), RuleAlert("sw1", "refused")));
  // The status may change only after the refusal is logged; earlier, the first alert could still
  // be accepted.
  ASSERT_TRUE(WaitFor([&] { return log->Contains({"Alertmanager rejected alert", "422"}); })) << log->Text();
  am.Answer(200);
  ASSERT_FALSE(out->Send(CallContext::Background(), RuleAlert("sw2", "accepted")));
  ASSERT_TRUE(WaitFor([&] { return am.With("host", "sw2").size() == 1; }));
  EXPECT_EQ(am.With("host", "sw1").size(), 1u);  // never posted again
  // Kept in the peer's own buffer directory, one entry.
  size_t kept = 0;
  // Searches the whole tree, so the test does not depend on how a peer's directory is named.
  for (const auto& e : fs::recursive_directory_iterator(dir / "buffer")) {
    if (e.path().filename() != DiskBuffer::kRejectedFileName) continue;
    std::ifstream in(e.path());
    kept += json::parse(in).size();
  }
  EXPECT_EQ(kept, 1u);
  EXPECT_FALSE(out->Close());
}

TEST_F(AlertmanagerOutputTest, FiringAlertsAreSentAgainUntilResolvedAlsoAfterARestart) {
  AlertmanagerStandIn am;
  ASSERT_TRUE(am.Start());
  AlertmanagerOutputConfig s = Settings({am.url()});
  s.ResendInterval = std::chrono::seconds(1);
  {
    // The scope ends the first output before a second one opens the same buffer and state file.
    auto out = Make(s);
    ASSERT_NE(out, nullptr);
    ASSERT_FALSE(out->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "down")));
    // There was one Send, so at least two of these three are resends.
    ASSERT_TRUE(WaitFor([&] { return am.Alerts().size() >= 3; }, std::chrono::seconds(10)));
    EXPECT_FALSE(out->Close());
  }
  const size_t before = am.Alerts().size();
  auto again = Make(s);
  ASSERT_NE(again, nullptr);
  // Nothing has been sent through the new output yet, so any further alert comes from the firing
  // alerts it loaded from the state file.
  ASSERT_TRUE(WaitFor([&] { return am.Alerts().size() > before; }, std::chrono::seconds(10)));
  for (const auto& r : am.Alerts()) EXPECT_EQ(r.alert["labels"]["alert_key"], "links/sw1/xe-0/0/1");
  ASSERT_FALSE(again->Send(CallContext::Background(), Link("sw1", "xe-0/0/1", "up")));
  ASSERT_TRUE(WaitFor([&] {
    auto all = am.Alerts();
    return ParseTime(all.back().alert["endsAt"]) <= Timestamp::Now().unix_nanos;
  }));
  // Resolved: no more resends.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The pause spans two resend intervals of 1 s. Had the link still been firing, the last alert
  // would now be a resend with its end in the future.
  const auto all = am.Alerts();
  EXPECT_LE(ParseTime(all.back().alert["endsAt"]), Timestamp::Now().unix_nanos);
  EXPECT_FALSE(again->Close());
}

}  // namespace
}  // namespace vantrel
