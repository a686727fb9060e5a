/*
 * Drives the link states plugin from its settings to its state file: syslog texts go in, and the
 * tests look at the notifications, the recorded devices, the log records and the saved JSON. The
 * fixture supplies a temporary directory, a clock the test sets by hand and a recording output,
 * and its Report function both processes a message and delivers what the plugin answers. A plugin
 * has to be initialized before it is given reports. Shutdown saves unsaved changes, and a later
 * plugin on the same path starts from them, so table tests remove the file between cases.
 */
#include "plugins/linkstates/linkstates.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "output/log_capture.h"
#include "output/recording_output.h"
#include "plugins/delivered.h"
#include "plugins/registry.h"

namespace vantrel {
namespace {

using testing::LogCapture;
using testing::RecordingOutput;
using List = DynamicValue::List;

constexpr int64_t kT0 = 1'800'000'000;  // seconds since the epoch, in 2027
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// ---- Message texts ----

std::string Junos(const std::string& ifName, const std::string& oper, const std::string& admin = "up") {
  // The trap name follows the operational state, while the numbers in parentheses are fixed text.
  // An up report therefore reads "up(2)", which makes no difference because the parser goes by the
  // word.
  return "SNMP_TRAP_LINK_" + std::string(oper == "up" ? "UP" : "DOWN") + ": ifIndex 532, ifAdminStatus " + admin +
         "(1), ifOperStatus " + oper + "(2), ifName " + ifName;
}
// The unit and port are fixed, so reports built with this land on interface "1/5", the name the
// tests look up.
std::string ThreeCom(const std::string& oper) { return "Unit 1 Port 5 link " + oper; }
std::string WatchGuard(const std::string& ifName, const std::string& description, const std::string& oper) {
  // The raw string ends at the first parenthesis followed by a quote, so its last character is the
  // opening bracket before the interface name. An empty description still leaves its pair of
  // parentheses in the text.
  return R"(msg_id="3100-002C" [)" + ifName + " (" + description + ")] Interface link status changed to " + oper;
}
// A 3COM report for 'u' and 'd'.
std::string ThreeComFor(char status) { return ThreeCom(status == 'u' ? "up" : "down"); }

// ---- Files ----

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vt-linkstates-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    // With an error_code remove_all reports failure through it instead of throwing, which matters
    // because an exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails without a separate existence check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& content) {
  // The stream is a temporary that closes at the end of this statement, so the content has been
  // handed to the system when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- Fixture ----

struct LinkStatesTest : ::testing::Test {
  // Declared first and therefore destroyed last: a plugin that saves while the fixture is torn
  // down still finds the directory.
  TempDir dir;
  LogCapture log;
  std::shared_ptr<Manager> manager = NewManager(Logger::Discard());
  std::shared_ptr<RecordingOutput> out = std::make_shared<RecordingOutput>("rocketchat");
  CallContext ctx = CallContext::Background();
  // The plugin's wall clock, in seconds.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(kT0);
  // Null until Init runs or a test assigns it. Plugins kept in other variables are not shut down
  // by the fixture, so their tests do it themselves.
  std::shared_ptr<LinkStatesPlugin> plugin;
  // Where Report hands each plugin's notifications, for plugins made by Make
  // with another manager than `manager` (null: nowhere).
  std::map<const Plugin*, std::shared_ptr<Manager>> managers;

  LinkStatesTest() { EXPECT_TRUE(manager->RegisterOutput(out).ok()); }
  // A test may already have shut the plugin down. That is harmless, because a second Shutdown
  // succeeds and writes nothing.
  ~LinkStatesTest() override {
    if (plugin) (void)plugin->Shutdown(ctx);
  }

  // Plugins of one test share this path unless their settings name another, which is how a second
  // plugin picks up what the first one saved.
  std::string StatePath() const { return dir.Path("state.json"); }

  // A plugin writing to this test's state file, whose snapshot task does not
  // tick during the test unless the settings say otherwise.
  std::shared_ptr<LinkStatesPlugin> Make(ValueMap settings, std::shared_ptr<Manager> m, std::string id = "links") {
    // The defaults go in just where the caller left a key out, so a case can still choose its own
    // interval or file.
    if (!settings.Contains("state_file")) settings.Set("state_file", StatePath());
    if (!settings.Contains("snapshot_interval_seconds")) settings.Set("snapshot_interval_seconds", 3600);
    // Captures the shared pointer by value, so the clock stays valid for as long as the plugin
    // holds it. The test counts in seconds and the plugin's clock in nanoseconds.
    auto clock = [now = now] { return now->load() * 1'000'000'000; };
    auto p = std::make_shared<LinkStatesPlugin>(id, clock);
    // Keyed by the plugin's address, which is how Report finds the right manager. A null manager
    // is stored as such and means that nothing is delivered.
    managers[p.get()] = std::move(m);
    EXPECT_TRUE(p->Initialize(ctx, PluginConfig{id, "linkstates", true, std::move(settings)}, log.logger).ok());
    return p;
  }
  void Init(ValueMap settings = {}) { plugin = Make(std::move(settings), manager); }
  // Ends one case of a table: shuts `p` down and removes what it saved, so
  // that the next case starts from nothing.
  void Finish(LinkStatesPlugin& p) {
    // The shutdown has to come before the removal: it writes the file when there are unsaved
    // changes, and in the other order the next case would load this one's history.
    EXPECT_TRUE(p.Shutdown(ctx).ok());
    // The key is an address that a later plugin may get again, so a leftover entry could send its
    // notifications to the wrong manager.
    managers.erase(&p);
    std::error_code ec;
    std::filesystem::remove(StatePath(), ec);
  }

  // One message; without `ts` it carries the zero timestamp.
  ProcessResult Report(LinkStatesPlugin& p, const std::string& host, const std::string& text,
                       std::optional<int64_t> ts = std::nullopt) {
    // The app_name lets the JunOS texts through; the other families are recognised with it as
    // well.
    MessageMap m{{"hostname", host}, {"message", text}, {"app_name", "mib2d"}};
    // The second member is 3600, yet the recorded events carry exactly the seconds given as ts, so
    // the tests can compare them directly.
    m.Set("timestamp", ts ? Timestamp{*ts * 1'000'000'000, 3600} : Timestamp{});
    // A plugin that is missing from the map was not made by Make and gets the fixture's own
    // manager. One that is listed with null has its answer returned without delivery.
    auto it = managers.find(&p);
    const std::shared_ptr<Manager>& to = it == managers.end() ? manager : it->second;
    return to ? testing::Delivered(to, ctx, p.ProcessMessage(ctx, m)) : p.ProcessMessage(ctx, m);
  }
  ProcessResult Report(const std::string& host, const std::string& text, std::optional<int64_t> ts = std::nullopt) {
    return Report(*plugin, host, text, ts);
  }

  // An unknown host or interface gives a default Interface with no events rather than a failure.
  // The result is a copy, so later reports do not change it.
  Interface InterfaceOf(const std::string& host, const std::string& ifName) const {
    auto devices = plugin->Devices();
    auto d = devices.find(host);
    if (d == devices.end()) return {};
    auto i = d->second.Interfaces.find(ifName);
    return i == d->second.Interfaces.end() ? Interface{} : i->second;
  }

  // Picks out flap alerts by their status, since plain changes carry "up" or "down" there. The
  // order of sending is kept, so index 0 is the first alert.
  std::vector<std::shared_ptr<const Notification>> Flapping() const {
    std::vector<std::shared_ptr<const Notification>> r;
    for (auto& n : out->Sent()) {
      auto s = n->Metadata.find("status");
      if (s != n->Metadata.end() && s->second == "flapping") r.push_back(n);
    }
    return r;
  }
};

std::vector<int64_t> Times(const Interface& ifc) {
  std::vector<int64_t> ts;
  for (const auto& e : ifc.StateEvents) ts.push_back(e.TS);
  return ts;
}

// Builds a notification for comparison as a whole. The PluginID is the id Make uses by default,
// and the one channel has to appear in both Channel and Channels.
Notification Expected(std::string text, std::string severity, std::string host,
                      std::map<std::string, std::string> metadata, std::string channel = "#network-alerts") {
  Notification n;
  n.Channel = channel;
  n.Channels = {channel};
  n.Text = std::move(text);
  n.Severity = std::move(severity);
  n.Hostname = std::move(host);
  n.PluginID = "links";
  n.Metadata = std::move(metadata);
  return n;
}

// ---- Messages and notifications ----

TEST_F(LinkStatesTest, AnswersOnlyWhileRunning) {
  // Constructing alone is not enough: until Initialize has run even an ordinary line gets an
  // error.
  auto created = std::make_shared<LinkStatesPlugin>("links");
  MessageMap quiet{{"hostname", "sw1"}, {"message", "CRON[1]: (root) CMD (true)"}};
  auto r = created->ProcessMessage(ctx, quiet);
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.error.message(), "plugin not initialized");

  Init();
  // A text that is no link report is neither handled nor an error, which sets it apart from the
  // answers before the start and after the shutdown.
  r = Report("sw1", "CRON[1]: (root) CMD (true)");
  EXPECT_FALSE(r.handled);
  EXPECT_TRUE(r.error.ok());
  r = Report("sw1", Junos("xe-0/0/1", "up"));
  EXPECT_TRUE(r.handled);
  EXPECT_TRUE(r.error.ok());

  EXPECT_TRUE(plugin->Shutdown(ctx).ok());
  r = Report("sw1", Junos("xe-0/0/1", "down"));
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.error.message(), "plugin not initialized");
}

// In these cases xe and et interfaces count as uplinks, while ge, plain port numbers and the rest
// need notify_uplinks_only off. Down gives severity error and up gives info. The AdminState part
// appears just for JunOS, the one family here that reports it.
TEST_F(LinkStatesTest, StateChangeNotifications) {
  struct Case {
    const char* name;
    ValueMap settings;
    std::string text;
    std::optional<Notification> want;
  } cases[] = {
      {"uplink down with admin state", {}, Junos("xe-0/0/1", "down"),
       Expected("Uplink interface (xe-0/0/1) went down (AdminState: up)", "error", "sw1",
                {{"interface", "xe-0/0/1"}, {"status", "down"}, {"vendor", "JunOS"}})},
      {"uplink up", {}, Junos("et-0/0/2", "up", "down"),
       Expected("Uplink interface (et-0/0/2) went up (AdminState: down)", "info", "sw1",
                {{"interface", "et-0/0/2"}, {"status", "up"}, {"vendor", "JunOS"}})},
      {"other interface is silent by default", {}, Junos("ge-0/0/1", "up"), std::nullopt},
      {"other interface when all are notified", ValueMap{{"notify_uplinks_only", false}},
       "ports: port 12 is now off-line",
       Expected("Interface (12) went down", "error", "sw1",
                {{"interface", "12"}, {"status", "down"}, {"vendor", "HP Aruba Procurve"}})},
      {"own channel", ValueMap{{"notify_uplinks_only", false}, {"notification_channel", "#net"}},
       "GigabitEthernet1/0/1 link status is UP",
       Expected("Interface (GigabitEthernet1/0/1) went up", "info", "sw1",
                {{"interface", "GigabitEthernet1/0/1"}, {"status", "up"}, {"vendor", "HP V1910"}}, "#net")},
      {"3com", ValueMap{{"notify_uplinks_only", false}}, ThreeCom("up"),
       Expected("Interface (1/5) went up", "info", "sw1",
                {{"interface", "1/5"}, {"status", "up"}, {"vendor", "3COM SuperStack3"}})},
      {"watchguard", ValueMap{{"notify_uplinks_only", false}}, WatchGuard("eth1", "Uplink to core", "down"),
       Expected("Interface (eth1) went down", "error", "sw1",
                {{"interface", "eth1"}, {"status", "down"}, {"vendor", "WatchGuard"}})},
  };
  for (const auto& c : cases) {
    // A separate manager and output per case, so that the count of sent notifications starts at
    // zero.
    auto m = NewManager(Logger::Discard());
    auto rec = std::make_shared<RecordingOutput>();
    ASSERT_TRUE(m->RegisterOutput(rec).ok());
    auto p = Make(c.settings, m);
    EXPECT_TRUE(Report(*p, "sw1", c.text).handled) << c.name;
    ASSERT_EQ(rec->SentCount(), c.want ? 1u : 0u) << c.name;
    if (c.want) {
      EXPECT_EQ(*rec->Sent()[0], *c.want) << c.name;
    }
    // Also holds for the silent case: a report that is not notified is still recorded.
    EXPECT_EQ(p->Devices().at("sw1").Interfaces.size(), 1u) << c.name;
    Finish(*p);
  }
}

TEST_F(LinkStatesTest, TheUpAnswersTheDownWithHowLongItWasDown) {
  auto alerts = OpenAlerts::Load("", Logger::Discard());
  auto clock = [now = now] { return now->load() * 1'000'000'000; };
  // Built by hand because Make passes no alert book. Report does not find this plugin in the map
  // and so uses the fixture's manager, where out is registered.
  plugin = std::make_shared<LinkStatesPlugin>(
      "links", LinkStatesPlugin::Options{clock, nullptr, false, AlertBook::Over(alerts), ""});
  ValueMap settings{{"state_file", StatePath()}, {"snapshot_interval_seconds", 3600}};
  ASSERT_TRUE(plugin->Initialize(ctx, PluginConfig{"links", "linkstates", true, std::move(settings)}, log.logger).ok());

  ASSERT_TRUE(Report("sw7", Junos("xe-0/0/1", "up"), kT0).handled);  // nothing open: a plain post
  ASSERT_TRUE(Report("sw7", Junos("xe-0/0/1", "down"), kT0 + 10).handled);
  ASSERT_TRUE(Report("sw8", Junos("xe-0/0/1", "up"), kT0 + 20).handled);  // another device
  ASSERT_TRUE(Report("sw7", Junos("xe-0/0/1", "up"), kT0 + 262).handled);
  const auto sent = out->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]->AlertKey, "");
  // The key is made of plugin id, host and interface. That is why the up from sw8 does not answer
  // the down from sw7, although the interface has the same name.
  EXPECT_EQ(sent[1]->AlertKey, "links/sw7/xe-0/0/1");
  EXPECT_FALSE(sent[1]->Resolves);
  EXPECT_EQ(sent[2]->AlertKey, "");
  // The down came at kT0 + 10 and the up at kT0 + 262; 252 seconds are 4 minutes and 12 seconds.
  // The three escaped bytes are a dash in UTF-8.
  EXPECT_EQ(sent[3]->Text, "Uplink interface (xe-0/0/1) went up (AdminState: up) \xE2\x80\x94 down for 4m12s");
  EXPECT_EQ(sent[3]->AlertKey, "links/sw7/xe-0/0/1");
  EXPECT_TRUE(sent[3]->Resolves);
  // The first entry of the book keeps the text of the down, with the host put in front.
  EXPECT_EQ(alerts->Snapshot().at(0).Summary, "sw7: Uplink interface (xe-0/0/1) went down (AdminState: up)");
}

TEST_F(LinkStatesTest, WhileAFlapAlertStandsChangesGoIntoItsThread) {
  auto alerts = OpenAlerts::Load("", Logger::Discard());
  auto clock = [now = now] { return now->load() * 1'000'000'000; };
  plugin = std::make_shared<LinkStatesPlugin>(
      "links", LinkStatesPlugin::Options{clock, nullptr, false, AlertBook::Over(alerts), ""});
  ValueMap settings{{"state_file", StatePath()},
                    {"snapshot_interval_seconds", 3600},
                    {"flap_notifications", true},
                    {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 4}}}}};
  ASSERT_TRUE(plugin->Initialize(ctx, PluginConfig{"links", "linkstates", true, std::move(settings)}, log.logger).ok());
  const std::string flapKey = "links/sw7/xe-0/0/1/flapping";
  // Five reports a minute apart alternate from down to down and give four changes of state, which
  // is the threshold, so the alert falls due at the fifth.
  for (int k = 0; k < 5; ++k) Report("sw7", Junos("xe-0/0/1", k % 2 == 0 ? "down" : "up"), kT0 + 60 * k);
  auto sent = out->Sent();
  ASSERT_EQ(sent.size(), 6u);  // five changes and, before the fifth, the flap alert
  for (int k = 0; k < 4; ++k) EXPECT_EQ(sent[k]->ThreadKey, "") << k;
  EXPECT_EQ(sent[4]->AlertKey, flapKey);
  EXPECT_EQ(sent[4]->Metadata.at("status"), "flapping");
  // The fifth change is sent after the flap alert and already goes into its thread, while the four
  // before it stand alone.
  EXPECT_EQ(sent[5]->ThreadKey, flapKey);
  EXPECT_EQ(sent[5]->AlertKey, "links/sw7/xe-0/0/1") << "the down still opens its alert";

  // At kT0 + 600 the alert of kT0 + 240 is less than an hour old, so this change still joins the
  // thread. It also resolves the open down.
  Report("sw7", Junos("xe-0/0/1", "up"), kT0 + 600);
  EXPECT_EQ(out->Sent().back()->ThreadKey, flapKey);
  EXPECT_TRUE(out->Sent().back()->Resolves);

  // The window has passed: changes stand alone again, the flap alert is closed.
  Report("sw7", Junos("xe-0/0/1", "down"), kT0 + 240 + kHour);
  // One hour exactly after the flap alert the thread is no longer used, and too few of the changes
  // are recent enough to raise a new one.
  EXPECT_EQ(out->Sent().back()->ThreadKey, "");
  for (const auto& a : alerts->Snapshot()) EXPECT_NE(a.Key, flapKey);
}

TEST_F(LinkStatesTest, RecordsEveryReportAtItsTimeOrNow) {
  Init();
  // The report's own time is 100 seconds behind the clock, and it is that time which gets
  // recorded.
  Report("sw1", Junos("xe-0/0/1", "down"), kT0 - 100);
  *now = kT0 + 5;
  Report("sw1", Junos("xe-0/0/1", "down"));  // zero timestamp: now
  const Interface ifc = InterfaceOf("sw1", "xe-0/0/1");
  EXPECT_EQ(ifc.Name, "xe-0/0/1");
  EXPECT_EQ(ifc.StateEvents, (std::vector<StateEvent>{{kT0 - 100, kStatusDown, ""}, {kT0 + 5, kStatusDown, ""}}));
  EXPECT_EQ(ifc.LastStatus, "down");
  EXPECT_EQ(ifc.LastUpdated, kT0 + 5);
  // Two events cannot reach the default threshold of 3, and a repeated down is no transition in
  // any case.
  EXPECT_EQ(ifc.FlapCount, 0);
  EXPECT_EQ(plugin->Devices().at("sw1").LastUpdated, kT0 + 5);
  EXPECT_EQ(plugin->Devices().at("sw1").Hostname, "sw1");
  EXPECT_EQ(out->SentCount(), 2u);  // a repeated state is notified again
  EXPECT_TRUE(plugin->Dirty());
}

// An empty description does not count as the first: the second report fills it in, and from then
// on a different text is ignored.
TEST_F(LinkStatesTest, KeepsTheFirstDescription) {
  Init();
  Report("fw1", WatchGuard("eth1", "", "down"));
  EXPECT_EQ(InterfaceOf("fw1", "eth1").Description, "");
  Report("fw1", WatchGuard("eth1", "Uplink to core", "up"));
  EXPECT_EQ(InterfaceOf("fw1", "eth1").Description, "Uplink to core");
  Report("fw1", WatchGuard("eth1", "Renamed", "down"));
  EXPECT_EQ(InterfaceOf("fw1", "eth1").Description, "Uplink to core");
}

TEST_F(LinkStatesTest, DebugRecordsNameTheReport) {
  Init();
  // The interface is not an uplink, so nothing is notified, but the match is logged all the same.
  Report("sw1", ThreeCom("down"));
  auto matched = log.Record("Link state message matched");
  EXPECT_EQ(matched.value("plugin_id", ""), "links");
  EXPECT_EQ(matched.value("hostname", ""), "sw1");
  EXPECT_EQ(matched.value("interface", ""), "1/5");
  EXPECT_EQ(matched.value("status", ""), "down");
  EXPECT_EQ(matched.value("vendor", ""), "3COM SuperStack3");
}

// ---- Flapping ----

TEST_F(LinkStatesTest, RecentEventsTestCountsFlapsOverTheLastTenEvents) {
  // The expected counts follow one rule: a report adds a flap when the last ten events hold at
  // least threshold minus one transitions. With threshold 3, "udu" has two transitions and counts
  // 1, and a fourth event counts again. Ten events hold at most nine transitions, so threshold 11
  // is out of reach. The lowest threshold must work too, although subtracting one from it would
  // overflow.
  struct Case {
    const char* name;
    int64_t threshold;
    std::string statuses;
    int64_t flapCount;
  } cases[] = {
      {"two events are below the threshold", 3, "ud", 0},
      {"up down up", 3, "udu", 1},
      {"a fourth event", 3, "udud", 2},
      {"no transitions", 3, "uuu", 0},
      {"one transition among three", 3, "uud", 0},
      {"eight transitions among ten", 10, "ududududuu", 0},
      {"ten alternating", 10, "udududud" "ud", 1},
      {"only the last ten are looked at", 11, "udududud" "udu", 0},
      {"sliding set keeps counting", 10, "udududud" "udud", 3},
      {"threshold one counts every event", 1, "uuu", 3},
      {"lowest threshold counts every event", INT64_MIN, "uu", 2},
  };
  for (const auto& c : cases) {
    auto m = NewManager(Logger::Discard());
    auto p = Make(ValueMap{{"flap_threshold", c.threshold}}, m);
    // Without a timestamp the reports all fall on the same second, so transitions are counted in
    // order of arrival and not by time.
    for (char s : c.statuses) Report(*p, "sw1", ThreeComFor(s));
    EXPECT_EQ(p->Devices().at("sw1").Interfaces.at("1/5").FlapCount, c.flapCount) << c.name;
    Finish(*p);
  }
}

// With the default threshold of 3 the third of twelve alternating reports is the first flap, so
// the count ends at 10. An empty window list switches the window test off, and the recent-events
// alert takes over, at 5 and at 10.
TEST_F(LinkStatesTest, RecentEventsAlertAtEveryFifthFlapWhenNoWindows) {
  Init(ValueMap{{"flap_notifications", true}, {"flap_windows", List{}}});
  EXPECT_TRUE(plugin->FlapWindows().empty());
  for (int i = 0; i < 12; ++i) Report("fw1", WatchGuard("eth1", "Uplink to core", i % 2 == 0 ? "up" : "down"));
  EXPECT_EQ(InterfaceOf("fw1", "eth1").FlapCount, 10);
  // Not an uplink: only the flapping alerts go out, at counts 5 and 10.
  ASSERT_EQ(out->SentCount(), 2u);
  EXPECT_EQ(*out->Sent()[0],
            Expected("LINK FLAPPING: fw1 interface eth1 (Uplink to core) - 5 flaps detected", "warning", "fw1",
                     {{"interface", "eth1"}, {"status", "flapping"}, {"flap_count", "5"}}));
  EXPECT_EQ(out->Sent()[1]->Text, "LINK FLAPPING: fw1 interface eth1 (Uplink to core) - 10 flaps detected");
  // Each of the ten flaps is logged, though just two of them lead to an alert.
  auto detected = log.Records("Link flapping detected");
  ASSERT_EQ(detected.size(), 10u);
  EXPECT_EQ(detected.back().value("flap_count", 0), 10);
  EXPECT_EQ(detected.back().value("interface", ""), "eth1");
}

TEST_F(LinkStatesTest, WindowAlertCoolsDownForTheWindowLength) {
  // No windows are given, so the defaults apply: 10 changes in 6 hours and 50 in 24 hours. The
  // test makes 31 changes altogether, which keeps the longer window quiet.
  Init(ValueMap{{"flap_notifications", true}});
  int i = 0;
  // Moves the clock together with the report, so that the report's time and the plugin's idea of
  // now agree.
  auto flap = [&](int64_t t) {
    *now = t;
    Report("core1", Junos("xe-0/0/1", i++ % 2 == 0 ? "up" : "down"), t);
  };
  for (int k = 0; k < 10; ++k) flap(kT0 + 60 * k);
  EXPECT_TRUE(Flapping().empty());  // nine transitions
  const int64_t alertAt = kT0 + 600;
  flap(alertAt);  // the tenth transition within six hours
  ASSERT_EQ(Flapping().size(), 1u);
  EXPECT_EQ(*Flapping()[0],
            Expected("LINK FLAPPING: interface xe-0/0/1 has changed state 10 times in the last 6h (threshold 10) "
                     "\xE2\x80\x94 check optics/cabling",
                     "warning", "core1",
                     {{"interface", "xe-0/0/1"}, {"status", "flapping"}, {"window", "6h"}, {"transitions", "10"}}));
  for (int k = 1; k < 20; ++k) flap(alertAt + 60 * k);
  // One second short of the cooling-down time, to pin the boundary: the alert may come again at
  // exactly six hours, not before.
  flap(alertAt + 6 * kHour - 1);
  EXPECT_EQ(Flapping().size(), 1u);  // cooling down
  flap(alertAt + 6 * kHour);
  ASSERT_EQ(Flapping().size(), 2u);
  // The window reaches back to the first alert inclusive: that report, the 19 after it and the
  // last two make 22 events, hence 21 transitions.
  EXPECT_EQ(Flapping()[1]->Metadata.at("transitions"), "21");
  const Interface ifc = InterfaceOf("core1", "xe-0/0/1");
  EXPECT_EQ(ifc.LastFlapAlerts, (std::map<std::string, int64_t>{{"6h", alertAt + 6 * kHour}}));
  // There were 10 + 1 + 19 + 1 + 1 = 32 reports, and from the third on each one counts as a flap.
  EXPECT_EQ(ifc.FlapCount, 30);  // counted, but with windows the recent-events alert stays off
  // The interface is an uplink, so the 32 changes are notified individually besides the two
  // alerts.
  EXPECT_EQ(out->SentCount(), 32u + 2u);
}

// Four alternating reports give three transitions, so a threshold of 2 is reached at the third
// report. In the last case the fourth report also reaches the threshold of 3, but both windows are
// one hour long and share the entry "1h", which is already cooling down.
TEST_F(LinkStatesTest, WindowTestNeedsFlapNotificationsAndAnUplink) {
  struct Case {
    const char* name;
    ValueMap settings;
    std::string ifName;
    size_t alerts;
  } cases[] = {
      {"flap notifications off", ValueMap{{"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}}}},
       "xe-0/0/1", 0},
      {"not an uplink",
       ValueMap{{"flap_notifications", true}, {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}}}},
       "ge-0/0/1", 0},
      {"not an uplink, all notified",
       ValueMap{{"flap_notifications", true},
                {"notify_uplinks_only", false},
                {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}}}},
       "ge-0/0/1", 1},
      {"equal lengths share one cooling-down time",
       ValueMap{{"flap_notifications", true},
                {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}, ValueMap{{"hours", 1}, {"threshold", 3}}}}},
       "xe-0/0/1", 1},
  };
  for (const auto& c : cases) {
    auto m = NewManager(Logger::Discard());
    auto rec = std::make_shared<RecordingOutput>();
    ASSERT_TRUE(m->RegisterOutput(rec).ok());
    auto p = Make(c.settings, m);
    for (const char* s : {"up", "down", "up", "down"}) Report(*p, "sw1", Junos(c.ifName, s));
    size_t alerts = 0;
    // The "window" key marks a window alert, so this adds 1 for such an alert and 0 for a plain
    // change.
    for (auto& n : rec->Sent()) alerts += n->Metadata.count("window");
    EXPECT_EQ(alerts, c.alerts) << c.name;
    const Interface ifc = p->Devices().at("sw1").Interfaces.at(c.ifName);
    EXPECT_EQ(ifc.LastFlapAlerts.size(), c.alerts) << c.name;
    // Flaps are counted whether or not alerts are allowed: the third and fourth reports each add
    // one.
    EXPECT_EQ(ifc.FlapCount, 2) << c.name;
    Finish(*p);
  }
}

// The registry logs what the outputs refuse, with the plugin's own fields.
TEST_F(LinkStatesTest, SendFailuresAreLoggedAndTheStateStays) {
  auto failing = NewManager(Logger::Discard());
  // The second argument makes this output refuse what it is given, with that text as the error.
  ASSERT_TRUE(failing->RegisterOutput(std::make_shared<RecordingOutput>("chat", "chat is down")).ok());
  const ValueMap settings{{"flap_notifications", true},
                          {"notify_uplinks_only", false},
                          {"state_file", StatePath()},
                          {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}}}};
  struct Case {
    const char* name;
    std::shared_ptr<Manager> manager;
    std::string error;
  } cases[] = {
      {"output fails", failing, "chat is down"},
      {"no output manager", nullptr, "output manager not initialized"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto p = std::make_shared<LinkStatesPlugin>("links");
    ASSERT_TRUE(p->Initialize(ctx, PluginConfig{"links", "linkstates", true, settings}, capture.logger).ok());
    // Messages go through a registry here instead of Report, because it is the registry that
    // delivers the notifications and logs the refusals.
    Registry registry(capture.logger);
    ASSERT_TRUE(registry.RegisterPlugin(p).ok());
    registry.SetOutput(c.manager);
    for (const char* s : {"up", "down", "up"}) {
      MessageMap m{{"hostname", "sw1"}, {"message", Junos("ge-0/0/1", s)}, {"app_name", "mib2d"}};
      // A failed delivery does not turn into an error for whoever passed the message in.
      EXPECT_TRUE(registry.ProcessMessage(ctx, m).ok());
    }
    const Interface ifc = p->Devices().at("sw1").Interfaces.at("ge-0/0/1");
    EXPECT_EQ(ifc.StateEvents.size(), 3u) << c.name;
    // The time of the window alert is kept although the alert was refused, so a failed delivery
    // starts the cooling-down period as well.
    EXPECT_EQ(ifc.LastFlapAlerts.size(), 1u) << c.name;
    auto failed = capture.Records("Failed to send state change notification");
    ASSERT_EQ(failed.size(), 3u) << c.name;
    EXPECT_EQ(failed[0].value("error", ""), c.error) << c.name;
    EXPECT_EQ(failed[0].value("plugin_id", ""), "links") << c.name;
    EXPECT_EQ(failed[0].value("hostname", ""), "sw1") << c.name;
    EXPECT_EQ(failed[0].value("interface", ""), "ge-0/0/1") << c.name;
    auto window = capture.Records("Failed to send windowed flap alert");
    ASSERT_EQ(window.size(), 1u) << c.name;
    EXPECT_EQ(window[0].value("window", ""), "1h") << c.name;
    EXPECT_EQ(window[0].value("error", ""), c.error) << c.name;
    Finish(*p);
  }
}

// ---- Pruning ----

TEST_F(LinkStatesTest, PrunesByCountAndByAge) {
  // The clock and the report's time are set separately, so a case can record events while they are
  // fresh and then jump ahead to let them age.
  struct Step {
    int64_t now;  // the wall clock when the report arrives
    int64_t ts;   // the report's time
  };
  // The default age bound is 720 hours, which is 30 days, so this time lies one day beyond it at
  // kT0.
  const int64_t old = kT0 - 31 * kDay;
  // Ageing keeps the last two events even if they are too old, as in the "all old" case, where old
  // + 120 and old + 180 remain of four. A lone old event gets no such protection. The count bound
  // makes no exception and at zero keeps nothing. The largest age bound has to work although its
  // hours do not fit into seconds, and its event time is the lowest that still fits into
  // nanoseconds.
  struct Case {
    const char* name;
    ValueMap settings;
    std::vector<Step> steps;
    std::vector<int64_t> kept;
  } cases[] = {
      {"count bound", ValueMap{{"max_events_per_interface", 3}},
       {{kT0, kT0}, {kT0, kT0 + 1}, {kT0, kT0 + 2}, {kT0, kT0 + 3}, {kT0, kT0 + 4}}, {kT0 + 2, kT0 + 3, kT0 + 4}},
      {"count bound zero", ValueMap{{"max_events_per_interface", 0}}, {{kT0, kT0}, {kT0, kT0 + 1}}, {}},
      {"negative count bound is zero", ValueMap{{"max_events_per_interface", -4}}, {{kT0, kT0}}, {}},
      {"a lone old event leaves nothing", {}, {{kT0, old}}, {}},
      {"all old: the last two stay", {},
       {{old, old}, {old, old + 60}, {old, old + 120}, {kT0, old + 180}}, {old + 120, old + 180}},
      {"one recent among old: the last two stay", {},
       {{old, old}, {old, old + 60}, {kT0, kT0}}, {old + 60, kT0}},
      {"two recent: the old go", {},
       {{old, old}, {kT0, kT0 - 1}, {kT0, kT0}}, {kT0 - 1, kT0}},
      {"cut-off itself is kept", ValueMap{{"max_age_hours", 1}},
       {{kT0, kT0 - kHour - 1}, {kT0, kT0 - kHour}, {kT0, kT0}}, {kT0 - kHour, kT0}},
      {"no age bound", ValueMap{{"max_age_hours", 0}}, {{kT0, old}, {kT0, old - 1}}, {old, old - 1}},
      {"huge age bound", ValueMap{{"max_age_hours", INT64_MAX}}, {{kT0, INT64_MIN / 1'000'000'000}},
       {INT64_MIN / 1'000'000'000}},
  };
  for (const auto& c : cases) {
    *now = kT0;
    auto m = NewManager(Logger::Discard());
    auto p = Make(c.settings, m);
    for (const auto& s : c.steps) {
      *now = s.now;
      // The state never changes, so what remains depends on count and age alone.
      Report(*p, "sw1", ThreeCom("up"), s.ts);
    }
    EXPECT_EQ(Times(p->Devices().at("sw1").Interfaces.at("1/5")), c.kept) << c.name;
    Finish(*p);
  }
}

TEST_F(LinkStatesTest, TheDefaultBoundDropsThe201stEventsOldest) {
  Init();
  // One report more than the default bound of 200. The times differ by a second, which shows that
  // it is the oldest event that goes.
  for (int i = 0; i < 201; ++i) Report("sw1", ThreeCom("up"), kT0 + i);
  const auto times = Times(InterfaceOf("sw1", "1/5"));
  ASSERT_EQ(times.size(), 200u);
  EXPECT_EQ(times.front(), kT0 + 1);
  EXPECT_EQ(times.back(), kT0 + 200);
}

// ---- Settings ----

struct SettingsView {
  // The initial values are the defaults the plugin is expected to have, so a case has to name just
  // what its settings change.
  int64_t flapThreshold = 3;
  int64_t maxEvents = 200;
  int64_t maxAge = 720;
  std::chrono::seconds interval{60};
  bool uplinksOnly = true;
  bool flapNotifications = false;
  std::vector<FlapWindow> windows = {{6, 10}, {24, 50}};
  std::string service = "vantrel_linkstates";
  std::string channel = "#network-alerts";
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

SettingsView ViewOf(const LinkStatesPlugin& p) {
  // Filled by position, so the order has to follow the members of SettingsView. Swapping two
  // values of the same type would still compile.
  return {p.FlapThreshold(),     p.MaxEventsPerInterface(), p.MaxAgeHours(),         p.SnapshotInterval(),
          p.NotifyUplinksOnly(), p.FlapNotifications(),     p.FlapWindows(),         p.NotificationService(),
          p.NotificationChannel()};
}

// Numbers are cut toward zero before they are judged: 2.9 becomes 2, while 0.5 becomes 0 and
// leaves the default interval. Text is not read as a number or a boolean. A window list replaces
// the defaults even if none of its entries is usable, and {1.5, 2.5} is kept as {1, 2}; something
// other than a list changes nothing.
TEST_F(LinkStatesTest, SettingsTakeUsableValuesAndKeepDefaultsOtherwise) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    ValueMap settings;
    std::function<void(SettingsView&)> change;
  } cases[] = {
      {"none", {}, [](SettingsView&) {}},
      {"interval 0", ValueMap{{"snapshot_interval_seconds", 0}}, [](SettingsView&) {}},
      {"interval -5", ValueMap{{"snapshot_interval_seconds", -5}}, [](SettingsView&) {}},
      {"interval as text", ValueMap{{"snapshot_interval_seconds", "30"}}, [](SettingsView&) {}},
      {"interval 30", ValueMap{{"snapshot_interval_seconds", 30}}, [](SettingsView& v) { v.interval = seconds(30); }},
      {"interval 2.9", ValueMap{{"snapshot_interval_seconds", 2.9}}, [](SettingsView& v) { v.interval = seconds(2); }},
      {"interval 0.5", ValueMap{{"snapshot_interval_seconds", 0.5}}, [](SettingsView&) {}},
      {"threshold cut toward zero", ValueMap{{"flap_threshold", -2.7}}, [](SettingsView& v) { v.flapThreshold = -2; }},
      {"threshold as text", ValueMap{{"flap_threshold", "5"}}, [](SettingsView&) {}},
      {"negative event bound", ValueMap{{"max_events_per_interface", -5}}, [](SettingsView& v) { v.maxEvents = 0; }},
      {"event bound", ValueMap{{"max_events_per_interface", 50.9}}, [](SettingsView& v) { v.maxEvents = 50; }},
      {"age bound", ValueMap{{"max_age_hours", -1}}, [](SettingsView& v) { v.maxAge = -1; }},
      {"booleans", ValueMap{{"notify_uplinks_only", false}, {"flap_notifications", true}},
       [](SettingsView& v) {
         v.uplinksOnly = false;
         v.flapNotifications = true;
       }},
      {"booleans as text", ValueMap{{"notify_uplinks_only", "false"}, {"flap_notifications", 1}},
       [](SettingsView&) {}},
      {"windows not a list", ValueMap{{"flap_windows", "6h"}}, [](SettingsView&) {}},
      {"window with threshold 1 leaves none", ValueMap{{"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 1}}}}},
       [](SettingsView& v) { v.windows.clear(); }},
      {"valid windows kept in order",
       ValueMap{{"flap_windows", List{ValueMap{{"hours", 2}, {"threshold", 3}}, 5, ValueMap{{"hours", 0}, {"threshold", 9}},
                                      ValueMap{{"hours", "1"}, {"threshold", 9}}, ValueMap{{"hours", 1.5}, {"threshold", 2.5}},
                                      ValueMap{{"hours", 12}}}}},
       [](SettingsView& v) { v.windows = {{2, 3}, {1, 2}}; }},
      {"empty channel keeps the default", ValueMap{{"notification_channel", ""}, {"notification_service", ""}},
       [](SettingsView&) {}},
      {"channel and service", ValueMap{{"notification_channel", "#net"}, {"notification_service", "chat"}},
       [](SettingsView& v) {
         v.channel = "#net";
         v.service = "chat";
       }},
  };
  for (const auto& c : cases) {
    ValueMap settings = c.settings;
    // Set for every case, so that Initialize and Shutdown stay inside the temporary directory.
    settings.Set("state_file", StatePath());
    auto p = std::make_shared<LinkStatesPlugin>("links");
    ASSERT_TRUE(p->Initialize(ctx, PluginConfig{"links", "linkstates", true, settings}, Logger::Discard()).ok());
    SettingsView want;
    c.change(want);
    EXPECT_EQ(ViewOf(*p), want) << c.name;
    EXPECT_TRUE(p->Shutdown(ctx).ok());
  }
  // The defaults are in place from construction, before any settings have been read.
  LinkStatesPlugin created("links");
  EXPECT_EQ(ViewOf(created), SettingsView{});
  // Without a state_file setting the file lies in the service's state directory.
  LinkStatesPlugin placed("links", LinkStatesPlugin::Options{nullptr, nullptr, false, nullptr, "/srv/vt"});
  // The plugin is constructed but not initialized, so the path is worked out without the directory
  // being touched.
  EXPECT_EQ(placed.StateFile(), "/srv/vt/linkstates-state.json");
}

TEST_F(LinkStatesTest, InitializeLogsItsStart) {
  Init();
  EXPECT_EQ(log.Record("Initializing link states plugin").value("plugin_id", ""), "links");
  auto done = log.Record("Link states plugin initialized");
  EXPECT_EQ(done.value("plugin_id", ""), "links");
  EXPECT_EQ(done.value("state_file", ""), StatePath());
  // The fallback of -1 tells a missing field from a real count of zero.
  EXPECT_EQ(done.value("devices", -1), 0);
}

// ---- State file ----

TEST_F(LinkStatesTest, ShutdownWritesTheStateFileAndANewInstanceLoadsIt) {
  // A window of one hour with threshold 2 makes the third report from fw1 raise an alert, so that
  // the file also holds a last_flap_alerts entry.
  Init(ValueMap{{"flap_notifications", true},
                {"notify_uplinks_only", false},
                {"flap_windows", List{ValueMap{{"hours", 1}, {"threshold", 2}}}}});
  Report("fw1", WatchGuard("eth1", "Uplink to core", "down"), kT0 - 30);
  Report("fw1", WatchGuard("eth1", "Uplink to core", "up"), kT0 - 20);
  Report("fw1", WatchGuard("eth1", "Uplink to core", "down"), kT0 - 10);
  Report("core1", Junos("xe-0/0/1", "down"), kT0 - 5);
  Report("core1", Junos("et-0/0/0", "up"), kT0 - 4);
  Report("Zeta", ThreeCom("up"), kT0 - 3);
  *now = kT0 + 7;
  ASSERT_TRUE(plugin->Shutdown(ctx).ok());
  EXPECT_EQ(log.Record("Shutting down link states plugin").value("plugin_id", ""), "links");
  // The devices are gone from memory after the shutdown, so from here on the file is the one place
  // that has them.
  EXPECT_TRUE(plugin->Devices().empty());

  const std::string t = std::to_string(kT0);
  auto ts = [](int64_t d) { return std::to_string(kT0 + d); };
  // Compares the file byte for byte. Keys are sorted by byte value, which puts "Zeta" before
  // "core1". A state is stored as its character code, 117 for u and 100 for d. An empty
  // description and an empty alert map are left out, and saved_at is the clock at shutdown.
  EXPECT_EQ(ReadAll(StatePath()),
            R"({"saved_at":)" + ts(7) + R"(,"devices":{)" +
                R"("Zeta":{"hostname":"Zeta","interfaces":{"1/5":{"name":"1/5","state_events":[{"ts":)" + ts(-3) +
                R"(,"s":117}],"flap_count":0,"last_status":"up","last_updated":)" + ts(-3) + R"(}},"last_updated":)" +
                ts(-3) + "}," +
                R"("core1":{"hostname":"core1","interfaces":{)" +
                R"("et-0/0/0":{"name":"et-0/0/0","state_events":[{"ts":)" + ts(-4) +
                R"(,"s":117}],"flap_count":0,"last_status":"up","last_updated":)" + ts(-4) + "}," +
                R"("xe-0/0/1":{"name":"xe-0/0/1","state_events":[{"ts":)" + ts(-5) +
                R"(,"s":100}],"flap_count":0,"last_status":"down","last_updated":)" + ts(-5) + "}}," +
                R"("last_updated":)" + ts(-4) + "}," +
                R"("fw1":{"hostname":"fw1","interfaces":{"eth1":{"name":"eth1","description":"Uplink to core",)" +
                R"("state_events":[{"ts":)" + ts(-30) + R"(,"s":100},{"ts":)" + ts(-20) + R"(,"s":117},{"ts":)" +
                ts(-10) + R"(,"s":100}],"flap_count":1,"last_status":"down","last_updated":)" + ts(-10) +
                R"(,"last_flap_alerts":{"1h":)" + ts(-10) + R"(}}},"last_updated":)" + ts(-10) + "}}}");
  struct stat st;
  ASSERT_EQ(::stat(StatePath().c_str(), &st), 0);
  // The mask can be read just by setting it, so it is set to 0 here and put back on the next line.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The process mask still applies: with 022 the mode is 0640, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
  EXPECT_FALSE(Exists(StatePath() + ".tmp"));

  // The new instance prunes what it loads with its own settings.
  plugin = Make(ValueMap{{"max_events_per_interface", 2}}, manager, "links2");
  auto loaded = log.Record("State loaded from file");
  EXPECT_EQ(loaded.value("plugin_id", ""), "links2");
  EXPECT_EQ(loaded.value("state_file", ""), StatePath());
  EXPECT_EQ(loaded.value("devices", 0), 3);
  const Interface eth1 = InterfaceOf("fw1", "eth1");
  EXPECT_EQ(Times(eth1), (std::vector<int64_t>{kT0 - 20, kT0 - 10}));
  EXPECT_EQ(eth1.Description, "Uplink to core");
  // The count comes from the file and is not worked out again: the two events left after pruning
  // would not make a flap.
  EXPECT_EQ(eth1.FlapCount, 1);
  EXPECT_EQ(eth1.LastFlapAlerts, (std::map<std::string, int64_t>{{"1h", kT0 - 10}}));
  EXPECT_EQ(log.Record("Link states plugin initialized").value("devices", 0), 3);
}

TEST_F(LinkStatesTest, AgedStateLoadsWithTheLastTwoEvents) {
  const int64_t old = kT0 - 40 * kDay;
  // The file has no saved_at, hostname or last_updated, and it still loads. Both interfaces hold
  // events 40 days old, so a keeps its last two of three and b loses its lone one.
  WriteAll(StatePath(), R"({"devices":{"sw1":{"interfaces":{)"
                        R"("a":{"name":"a","state_events":[{"ts":)" + std::to_string(old) + R"(,"s":117},{"ts":)" +
                            std::to_string(old + 1) + R"(,"s":100},{"ts":)" + std::to_string(old + 2) +
                            R"(,"s":117}]},)"
                        R"("b":{"name":"b","state_events":[{"ts":)" + std::to_string(old) + R"(,"s":117}]}}}}})");
  Init();
  EXPECT_EQ(Times(InterfaceOf("sw1", "a")), (std::vector<int64_t>{old + 1, old + 2}));
  EXPECT_TRUE(Times(InterfaceOf("sw1", "b")).empty());
  // Filled from the key of the device, since the file does not give the name a second time.
  EXPECT_EQ(plugin->Devices().at("sw1").Hostname, "sw1");
  // Pruning while loading does not count as a change, so there is nothing to save yet.
  EXPECT_FALSE(plugin->Dirty());
}

TEST_F(LinkStatesTest, UnusableStateFilesLeaveAnEmptyStateAndThePluginRunning) {
  // The cases store these pointers, and the checks below compare pointers and not text, so a case
  // has to use one of these variables rather than a literal of its own.
  const char* kMissing = "No state file yet, starting empty";
  const char* kCorrupt = "State file is corrupt, set aside; starting empty";
  const char* kUnreadable = "Cannot read state file, starting empty; it is kept and not written";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    const char* record;
    bool replaced;  // the first save writes a good file in its place
  } cases[] = {
      {"missing", [](const std::string&) {}, kMissing, true},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink((p + ".nowhere").c_str(), p.c_str()), 0); },
       kMissing, true},
      {"not JSON", [](const std::string& p) { WriteAll(p, "not json at all"); }, kCorrupt, true},
      {"truncated", [](const std::string& p) { WriteAll(p, R"({"saved_at":1,"devices":{"sw1":{"hostname":"s)"); },
       kCorrupt, true},
      {"out of range", [](const std::string& p) {
         WriteAll(p, R"({"devices":{"sw1":{"interfaces":{"a":{"state_events":[{"ts":1,"s":300}]}}}}})");
       },
       kCorrupt, true},
      {"huge", [](const std::string& p) {
         WriteAll(p, "{}");
         // Stretches the existing file to one byte over the limit by filling it with zero bytes,
         // without having to write that much content.
         ASSERT_EQ(::truncate(p.c_str(), LinkStatesPlugin::kMaxStateFileBytes + 1), 0);
       },
       kCorrupt, true},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, kUnreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, because a corrupt file is left behind under a second name that Finish
    // would not remove.
    TempDir caseDir;
    const std::string path = caseDir.Path("state.json");
    c.prepare(path);
    LogCapture capture;
    auto p = std::make_shared<LinkStatesPlugin>("links");
    ValueMap settings{{"state_file", path}, {"snapshot_interval_seconds", 3600}};
    ASSERT_TRUE(p->Initialize(ctx, PluginConfig{"links", "linkstates", true, settings}, capture.logger).ok());
    auto record = capture.Record(c.record);
    EXPECT_EQ(record.value("level", ""), c.record == kMissing ? "info" : "error");
    EXPECT_EQ(record.value("plugin_id", ""), "links");
    EXPECT_EQ(record.value("state", ""), "link states");
    EXPECT_EQ(record.value("file", ""), path);
    // Just a corrupt file is moved aside. A missing one leaves nothing to move, and an unreadable
    // one stays in place.
    EXPECT_EQ(Exists(path + ".corrupt"), c.record == kCorrupt);
    EXPECT_EQ(capture.Count("State loaded from file"), 0u);
    EXPECT_TRUE(p->Devices().empty());

    // The report is needed to have something to save, since starting empty does not mark the state
    // as changed.
    EXPECT_TRUE(Report(*p, "sw1", ThreeCom("up")).handled);
    p->FlushIfDirty();
    // After a successful save nothing is pending; with the directory in the way the change stays
    // pending and the plugin keeps running.
    EXPECT_EQ(p->Dirty(), !c.replaced);
    if (c.replaced) {
      EXPECT_TRUE(ReadAll(path).starts_with(R"({"saved_at":)"));
    } else {
      struct stat st;
      EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "left as it was";
    }
    EXPECT_TRUE(p->Shutdown(ctx).ok());
  }
}

TEST_F(LinkStatesTest, SaveFailuresAreLoggedOncePerStreak) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the state file path
    std::string errorPrefix;
  } cases[] = {
      {"directory under a regular file",
       [](const TempDir& d) {
         // A regular file stands where a directory is needed, so the save fails while creating the
         // parent directories.
         WriteAll(d.Path("file"), "x");
         return d.Path("file/sub/state.json");
       },
       "mkdir "},
      {"temporary path taken by a directory",
       [](const TempDir& d) {
         // Saving goes through a file with .tmp added to the name, so a directory there makes the
         // save fail on opening it although the real path is free.
         EXPECT_EQ(::mkdir(d.Path("state.json.tmp").c_str(), 0755), 0);
         return d.Path("state.json");
       },
       "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    const std::string path = c.prepare(caseDir);
    LogCapture capture;
    auto p = std::make_shared<LinkStatesPlugin>("links");
    ValueMap settings{{"state_file", path}, {"snapshot_interval_seconds", 3600}};
    ASSERT_TRUE(p->Initialize(ctx, PluginConfig{"links", "linkstates", true, settings}, capture.logger).ok());
    EXPECT_TRUE(Report(*p, "sw1", ThreeCom("up")).handled);
    p->FlushIfDirty();
    // The second failure in a row is not logged again. Together with the attempt made by Shutdown
    // the streak is three long.
    p->FlushIfDirty();
    EXPECT_TRUE(p->Dirty());
    EXPECT_TRUE(Report(*p, "sw1", ThreeCom("down")).handled);  // runs on
    EXPECT_TRUE(p->Shutdown(ctx).ok());
    auto failed = capture.Records("Failed to write state file");
    ASSERT_EQ(failed.size(), 1u) << "one record for the streak of three";
    EXPECT_EQ(failed[0].value("level", ""), "error");
    EXPECT_EQ(failed[0].value("plugin_id", ""), "links");
    EXPECT_EQ(failed[0].value("state", ""), "link states");
    EXPECT_EQ(failed[0].value("file", ""), path);
    EXPECT_TRUE(failed[0].value("error", "").starts_with(c.errorPrefix)) << failed[0].dump();
    // The devices are dropped at shutdown even if they could not be written.
    EXPECT_TRUE(p->Devices().empty());
  }
}

TEST_F(LinkStatesTest, TheSnapshotTaskSavesChangesAndRetriesFailures) {
  using namespace std::chrono_literals;
  WriteAll(dir.Path("file"), "x");
  const std::string broken = dir.Path("file/state.json");
  LogCapture failing;
  auto bad = std::make_shared<LinkStatesPlugin>("bad");
  ASSERT_TRUE(bad->Initialize(ctx,
                              PluginConfig{"bad", "linkstates", true,
                                           ValueMap{{"state_file", broken}, {"snapshot_interval_seconds", 1}}},
                              failing.logger)
                  .ok());
  Init(ValueMap{{"snapshot_interval_seconds", 1}});
  Report(*bad, "sw1", ThreeCom("up"));
  Report("sw1", ThreeCom("up"));

  // Polls instead of sleeping for a fixed time, so the test goes on as soon as the condition
  // holds. The last call decides the result, also when the deadline has passed.
  auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return Exists(StatePath()) && failing.Count("Failed to write state file") == 1; }));
  EXPECT_TRUE(bad->Dirty());
  EXPECT_TRUE(Report(*bad, "sw1", ThreeCom("down")).handled);
  // Once the cause is gone the next tick writes, and says so once.
  ASSERT_EQ(::unlink(dir.Path("file").c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return failing.Count("State file written again") == 1; }));
  EXPECT_TRUE(Exists(broken));
  EXPECT_FALSE(bad->Dirty());
  // The retries in between did not add records, so one failure and one recovery are logged for the
  // whole streak.
  EXPECT_EQ(failing.Count("Failed to write state file"), 1u);
  EXPECT_TRUE(bad->Shutdown(ctx).ok());
}

TEST_F(LinkStatesTest, ShutdownWritesOnlyChangesAndOnlyOnce) {
  Init();
  Report("sw1", ThreeCom("up"));
  plugin->FlushIfDirty();
  ASSERT_TRUE(Exists(StatePath()));
  // With the file removed, a write by Shutdown would show up as the file being there again.
  ASSERT_EQ(::unlink(StatePath().c_str()), 0);
  EXPECT_TRUE(plugin->Shutdown(ctx).ok());
  EXPECT_FALSE(Exists(StatePath()));  // nothing changed since the save
  EXPECT_TRUE(plugin->Shutdown(ctx).ok());
  // The second call returns success without going through the shutdown again.
  EXPECT_EQ(log.Count("Shutting down link states plugin"), 1u);
}

TEST_F(LinkStatesTest, AReplacementCarriesHistoriesAndCountsOver) {
  Init();
  for (const char* s : {"up", "down", "up", "down"}) Report("core1", Junos("xe-0/0/1", s));
  Report("fw1", WatchGuard("eth1", "Uplink to core", "down"));
  const DeviceMap before = plugin->Devices();
  ASSERT_EQ(before.at("core1").Interfaces.at("xe-0/0/1").FlapCount, 2);
  // The state passes from one plugin to the next through the file alone, so the old one has to be
  // shut down before the new one is made.
  ASSERT_TRUE(plugin->Shutdown(ctx).ok());

  auto replacement = Make({}, manager);
  EXPECT_EQ(replacement->Devices(), before);
  // The first report to the new plugin is already a flap, 2 becoming 3, which works just because
  // the earlier events were carried over as well as the count.
  Report(*replacement, "core1", Junos("xe-0/0/1", "up"));
  EXPECT_EQ(replacement->Devices().at("core1").Interfaces.at("xe-0/0/1").FlapCount, 3);
  EXPECT_TRUE(replacement->Shutdown(ctx).ok());
}

TEST_F(LinkStatesTest, ManyThreadsWithTheSnapshotTaskTicking) {
  using namespace std::chrono_literals;
  // At most four times 200000 messages are sent, so with this bound no event is pruned and the
  // events can be counted against the handled messages.
  Init(ValueMap{{"snapshot_interval_seconds", 1}, {"max_events_per_interface", 1000000}});
  // Each thread sends at least kMin messages and goes on until the snapshot
  // task has saved twice (the file was rewritten after being removed), at most
  // kMax messages or until the deadline.
  constexpr int kThreads = 4;
  constexpr int kMin = 1000;
  constexpr int kMax = 200000;
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::atomic<int> saves{0};
  std::atomic<int> handled{0};
  auto watchSaves = [&] {
    // Removing the file turns its next appearance into proof of another save. One thread alone
    // does this, and a save is counted when the removal succeeds.
    if (Exists(StatePath()) && ::unlink(StatePath().c_str()) == 0) saves.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMax; ++i) {
        // The pause and the checks come once in 64 messages. Because i is tested at multiples of
        // 64, the first possible exit is at i = 1024, after 1024 messages.
        if (i % 64 == 0) {
          if (t == 0) watchSaves();
          if (i >= kMin && (saves.load() >= 2 || std::chrono::steady_clock::now() > deadline)) break;
          std::this_thread::sleep_for(1ms);
        }
        // Threads 0 and 2 report for sw0 and threads 1 and 3 for sw1, so two threads at a time
        // change the same device.
        const std::string host = "sw" + std::to_string(t % 2);
        // One message in four is a link report. At those steps i % 8 is 0 or 4, which gives
        // xe-0/0/0 up and xe-0/0/4 down on both hosts; the rest are lines the plugin does not
        // handle.
        const std::string text = i % 4 == 0 ? Junos("xe-0/0/" + std::to_string(i % 8), i % 8 < 4 ? "up" : "down")
                                            : "sshd[" + std::to_string(i) + "]: Accepted publickey for deploy";
        if (Report(host, text).handled) handled.fetch_add(1);
      }
    });
  }
  // The counts below are exact once the threads have ended; the snapshot task goes on but adds no
  // events.
  for (auto& th : threads) th.join();
  EXPECT_GE(saves.load(), 2);
  // A last change, so that Shutdown has something to save.
  ASSERT_TRUE(Report("sw0", Junos("xe-0/0/0", "up")).handled);
  handled.fetch_add(1);
  size_t events = 0;
  for (const auto& [host, device] : plugin->Devices()) {
    for (const auto& [name, ifc] : device.Interfaces) events += ifc.StateEvents.size();
  }
  EXPECT_EQ(events, static_cast<size_t>(handled.load()));
  // These are uplinks, so repeated states are notified too, and flap alerts are off by default.
  // One notification per handled report is therefore the exact number.
  EXPECT_EQ(out->SentCount(), static_cast<size_t>(handled.load()));
  ASSERT_TRUE(plugin->Shutdown(ctx).ok());
  // Reads the file back with the decoder to show that it is complete after many saves alongside
  // the reports. The result is checked twice, first for an error and then for a value, before its
  // two hosts are counted.
  auto saved = DecodeStateFile(ReadAll(StatePath()));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ((*saved)->size(), 2u);
}

}  // namespace
}  // namespace vantrel
