#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "output/log_capture.h"
#include "output/recording_output.h"
#include "plugins/factory.h"
#include "plugins/registry.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using List = DynamicValue::List;

// A plugin that answers like the real ones: it fails every message before
// Initialize and after Shutdown, and records what was done to it.
class FakePlugin : public Plugin {
 public:
  explicit FakePlugin(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  Error Initialize(const CallContext&, PluginConfig config, std::shared_ptr<Logger>) override {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    if (!initError.empty()) return Error::New(initError);
    live_ = true;
    return Error::Ok();
  }
  ProcessResult ProcessMessage(const CallContext&, MessageMap&) override {
    calls++;
    std::lock_guard lock(mu_);
    if (!live_) return {false, Error::New("plugin not initialized")};
    return {true, Error::Ok()};
  }
  Error Shutdown(const CallContext&) override {
    if (onShutdown) onShutdown();
    std::lock_guard lock(mu_);
    live_ = false;
    shutdowns++;
    return shutdownError.empty() ? Error::Ok() : Error::New(shutdownError);
  }
  PluginConfig Config() const {
    std::lock_guard lock(mu_);
    return config_;
  }

  std::string initError;      // set before Initialize
  std::string shutdownError;  // set before Shutdown
  std::function<void()> onShutdown;
  std::atomic<int> calls{0};
  std::atomic<int> shutdowns{0};

 private:
  const std::string id_;
  mutable std::mutex mu_;  // guards config_, live_
  PluginConfig config_;
  bool live_ = false;
};

// Builds FakePlugins and keeps every one it built, in order. Ids listed in
// failCreate are refused; ids in failInit get a plugin whose Initialize fails.
class FakeCreator : public PluginCreator {
 public:
  // The factory's own check of the entries.
  Error ValidateConfig(const PluginConfig& config) const override { return ValidatePluginEntry(config); }
  Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig& config) override {
    std::lock_guard lock(mu_);
    if (failCreate.count(config.ID) != 0) return Error::New("cannot build " + config.ID);
    auto p = std::make_shared<FakePlugin>(config.ID);
    if (failInit.count(config.ID) != 0) p->initError = "bad settings for " + config.ID;
    if (auto it = shutdownError.find(config.ID); it != shutdownError.end()) p->shutdownError = it->second;
    built_.push_back(p);
    return std::shared_ptr<Plugin>(p);
  }
  std::vector<std::shared_ptr<FakePlugin>> Built() const {
    std::lock_guard lock(mu_);
    return built_;
  }
  // The last plugin built for `id`, or nullptr.
  std::shared_ptr<FakePlugin> Last(const std::string& id) const {
    std::lock_guard lock(mu_);
    for (auto it = built_.rbegin(); it != built_.rend(); ++it) {
      if ((*it)->ID() == id) return *it;
    }
    return nullptr;
  }

  // Set these before the reload that uses them.
  std::set<std::string> failCreate, failInit;
  std::map<std::string, std::string> shutdownError;

 private:
  mutable std::mutex mu_;  // guards built_
  std::vector<std::shared_ptr<FakePlugin>> built_;
};

// Entries are validated as the factory does ("rule-based" needs a patterns
// list, "linkstates" refuses redis); the fake creator then ignores the type.
PluginConfig Entry(std::string id, bool enabled, ValueMap settings = {}, std::string type = "linkstates") {
  return PluginConfig{std::move(id), std::move(type), enabled, std::move(settings)};
}

ValueMap Patterns(const char* regex) { return ValueMap{{"patterns", List{ValueMap{{"regex", regex}}}}}; }

MessageMap Message() { return MessageMap{{"hostname", "sw1"}, {"message", "link down"}, {"severity", 3}}; }

struct ReloadFixture : ::testing::Test {
  LogCapture log{"info", "plugin"};
  Registry registry{log.logger};
  FakeCreator creator;
  CallContext ctx = CallContext::Background();

  ReloadFixture() { registry.SetFactory(&creator); }

  // What the factory does at start-up, through the fake creator.
  void Load(const std::vector<PluginConfig>& entries) {
    for (const auto& e : entries) {
      if (!e.Enabled) continue;
      auto p = creator.CreatePlugin(e);
      ASSERT_TRUE(p.ok());
      ASSERT_TRUE((*p)->Initialize(ctx, e, log.logger).ok());
      ASSERT_TRUE(registry.RegisterPlugin(*p).ok());
      registry.StorePluginConfig(e.ID, e);
    }
  }
  void Dispatch(int n) {
    for (int i = 0; i < n; ++i) (void)registry.ProcessMessage(ctx, Message());
  }
  // plugins_added, plugins_updated, plugins_removed, plugins_total of the last
  // "Plugin reload complete" record.
  std::vector<int> Complete(const std::string& msg = "Plugin reload complete") const {
    auto r = log.Record(msg);
    if (r.empty()) return {};
    return {r.value("plugins_added", -1), r.value("plugins_updated", -1), r.value("plugins_removed", -1),
            r.value("plugins_total", -1)};
  }
};

// Each case loads `before`, dispatches two messages, reloads with `after`, and
// checks the counts, which plugins were kept untouched, which were replaced
// (statistics continued), which are gone (statistics too) and which are new.
TEST_F(ReloadFixture, ComparesEntriesAndChangesOnlyWhatChanged) {
  const DynamicValue windows = List{ValueMap{{"hours", 6}, {"threshold", 10}}};
  const ValueMap settings{{"flap_threshold", 3}, {"windows", windows}};
  struct Case {
    const char* name;
    std::vector<PluginConfig> before, after;
    std::vector<int> counts;  // added, updated, removed, total
    std::set<std::string> kept, replaced, gone, added;
  };
  const std::vector<Case> cases = {
      {"unchanged list",
       {Entry("a", true, settings), Entry("b", true), Entry("off", false, settings)},
       {Entry("a", true, settings), Entry("b", true), Entry("off", false, settings)},
       {0, 0, 0, 2},
       {"a", "b"}, {}, {}, {}},
      {"type alone changed",
       {Entry("a", true, Patterns("x"))},
       {Entry("a", true, Patterns("x"), "rule-based")},
       {0, 0, 0, 1},
       {"a"}, {}, {}, {}},
      {"empty and absent settings are equal",
       {Entry("a", true)},
       {Entry("a", true, ValueMap{})},
       {0, 0, 0, 1},
       {"a"}, {}, {}, {}},
      {"entry disabled is an update that removes",
       {Entry("a", true, settings), Entry("b", true)},
       {Entry("a", false, settings), Entry("b", true)},
       {0, 1, 0, 1},
       {"b"}, {}, {"a"}, {}},
      {"entry enabled is an addition",
       {Entry("a", true), Entry("later", false)},
       {Entry("a", true), Entry("later", true)},
       {1, 0, 0, 2},
       {"a"}, {}, {}, {"later"}},
      {"new disabled entry is ignored",
       {Entry("a", true)},
       {Entry("a", true), Entry("off", false)},
       {0, 0, 0, 1},
       {"a"}, {}, {}, {}},
      {"entry deleted is a removal",
       {Entry("a", true), Entry("b", true)},
       {Entry("b", true)},
       {0, 0, 1, 1},
       {"b"}, {}, {"a"}, {}},
      {"changed setting replaces the plugin",
       {Entry("a", true, settings), Entry("b", true)},
       {Entry("a", true, ValueMap{{"flap_threshold", 4}, {"windows", windows}}), Entry("b", true)},
       {0, 1, 0, 2},
       {"b"}, {"a"}, {}, {}},
      {"integer 3 and floating-point 3.0 differ",
       {Entry("a", true, ValueMap{{"flap_threshold", 3}})},
       {Entry("a", true, ValueMap{{"flap_threshold", 3.0}})},
       {0, 1, 0, 1},
       {}, {"a"}, {}, {}},
      {"change deep inside a list of maps",
       {Entry("a", true, settings)},
       {Entry("a", true, ValueMap{{"flap_threshold", 3}, {"windows", List{ValueMap{{"hours", 6}, {"threshold", 11}}}}})},
       {0, 1, 0, 1},
       {}, {"a"}, {}, {}},
      {"settings added to an empty entry",
       {Entry("a", true)},
       {Entry("a", true, ValueMap{{"state_file", "/tmp/x.json"}})},
       {0, 1, 0, 1},
       {}, {"a"}, {}, {}},
      {"everything at once",
       {Entry("keep", true), Entry("upd", true, settings), Entry("del", true), Entry("off", true)},
       {Entry("keep", true), Entry("upd", true, ValueMap{{"flap_threshold", 5}}), Entry("off", false),
        Entry("new", true)},
       {1, 2, 1, 3},
       {"keep"}, {"upd"}, {"del", "off"}, {"new"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog{"info", "plugin"};
    Registry reg{caseLog.logger};
    FakeCreator make;
    reg.SetFactory(&make);
    for (const auto& e : c.before) {
      if (!e.Enabled) continue;
      auto p = make.CreatePlugin(e);
      ASSERT_TRUE(p.ok());
      ASSERT_TRUE((*p)->Initialize(ctx, e, caseLog.logger).ok());
      ASSERT_TRUE(reg.RegisterPlugin(*p).ok());
      reg.StorePluginConfig(e.ID, e);
    }
    std::map<std::string, std::shared_ptr<FakePlugin>> original;
    for (const auto& p : make.Built()) original[p->ID()] = p;
    const size_t builtBefore = make.Built().size();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(reg.ProcessMessage(ctx, Message()).ok());
    const size_t registeredBefore = caseLog.Count("Plugin registered");

    ASSERT_TRUE(reg.ReloadPluginConfigurations(ctx, c.after).ok());

    auto done = caseLog.Record("Plugin reload complete");
    EXPECT_EQ((std::vector<int>{done.value("plugins_added", -1), done.value("plugins_updated", -1),
                                done.value("plugins_removed", -1), done.value("plugins_total", -1)}),
              c.counts);
    EXPECT_EQ(caseLog.Count("Starting plugin reload"), 1u);
    EXPECT_EQ(caseLog.Count("Plugin registered"), registeredBefore) << "a reload adds without that record";
    EXPECT_EQ(make.Built().size(), builtBefore + c.replaced.size() + c.added.size());

    std::set<std::string> live;
    for (const auto& id : reg.PluginIDs()) live.insert(id);
    std::set<std::string> wantLive = c.kept;
    wantLive.insert(c.replaced.begin(), c.replaced.end());
    wantLive.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(live, wantLive);

    for (const auto& id : c.kept) {
      EXPECT_EQ(original[id]->shutdowns, 0) << id;
      EXPECT_EQ(make.Last(id), original[id]) << id << " was rebuilt";
      EXPECT_EQ(reg.MetricsFor(id)->MessageCount, 2) << id;
    }
    for (const auto& id : c.replaced) {
      EXPECT_EQ(original[id]->shutdowns, 1) << id;
      auto now = make.Last(id);
      ASSERT_NE(now, original[id]) << id;
      EXPECT_EQ(now->shutdowns, 0) << id;
      const PluginConfig* want = nullptr;
      for (const auto& e : c.after) {
        if (e.ID == id) want = &e;
      }
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(now->Config().Config, want->Config) << id << " initialised with the new settings";
      EXPECT_EQ(reg.MetricsFor(id)->MessageCount, 2) << id << " statistics continue";
    }
    for (const auto& id : c.gone) {
      EXPECT_EQ(original[id]->shutdowns, 1) << id;
      EXPECT_EQ(reg.MetricsFor(id), nullptr) << id << " statistics removed";
      EXPECT_FALSE(reg.GetPluginStats().Contains(id));
    }
    for (const auto& id : c.added) {
      ASSERT_NE(make.Last(id), nullptr) << id;
      ASSERT_NE(reg.MetricsFor(id), nullptr) << id;
      EXPECT_EQ(reg.MetricsFor(id)->MessageCount, 0) << id;
    }
    EXPECT_EQ(caseLog.Count("Adding new plugin"), c.added.size());
    EXPECT_EQ(caseLog.Count("Updating plugin"), static_cast<size_t>(c.counts[1]));
    EXPECT_EQ(caseLog.Count("Removing plugin"), static_cast<size_t>(c.counts[2]));

    // Every live plugin, new ones included, takes the next message.
    ASSERT_TRUE(reg.ProcessMessage(ctx, Message()).ok());
    for (const auto& id : wantLive) {
      EXPECT_EQ(make.Last(id)->calls, c.kept.count(id) != 0 ? 3 : 1) << id;
    }
  }
}

TEST_F(ReloadFixture, InvalidListChangesNothing) {
  Load({Entry("a", true), Entry("b", true, ValueMap{{"flap_threshold", 3}})});
  const size_t built = creator.Built().size();
  struct Case {
    const char* name;
    std::vector<PluginConfig> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"duplicate id, second disabled",
       {Entry("a", true), Entry("b", true, ValueMap{{"flap_threshold", 4}}), Entry("a", false)},
       "plugin configuration validation failed: duplicate plugin ID found: a"},
      {"bad settings of an enabled entry",
       {Entry("a", true, ValueMap{{"redis", "localhost:6379"}}), Entry("new", true)},
       "plugin configuration validation failed: plugin a: 'redis' is no longer supported by the linkstates plugin; "
       "use 'state_file' snapshot persistence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = registry.ReloadPluginConfigurations(ctx, c.entries);
    EXPECT_EQ(err.message(), c.error);
    auto rec = log.Record("Plugin configuration validation failed");
    EXPECT_EQ(rec.value("level", ""), "error");
    EXPECT_EQ("plugin configuration validation failed: " + rec.value("error", ""), c.error);
  }
  EXPECT_EQ(log.Count("Starting plugin reload"), 0u);
  EXPECT_EQ(creator.Built().size(), built);
  EXPECT_EQ(registry.PluginIDs(), (std::vector<std::string>{"a", "b"}));
  for (const auto& p : creator.Built()) EXPECT_EQ(p->shutdowns, 0) << p->ID();

  // The refusals left no guard behind: a valid reload runs.
  ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, {Entry("a", true)}).ok());
  EXPECT_EQ(Complete(), (std::vector<int>{0, 0, 1, 1}));
}

// A plugin that cannot be built, initialised or shut down is logged; the rest
// of the reload goes on, the reload reports the failure, a plugin that could
// not be rebuilt is skipped by messages (no retries) and reported, and the
// next reload builds it again even with the same entry.
TEST_F(ReloadFixture, FailuresOfOnePluginAreLoggedAndRetriedNextTime) {
  Load({Entry("upd-create", true), Entry("upd-init", true), Entry("upd-shut", true), Entry("del-shut", true),
        Entry("ok", true)});
  creator.Last("upd-shut")->shutdownError = "flush failed";
  creator.Last("del-shut")->shutdownError = "close failed";
  auto oldCreate = creator.Last("upd-create");
  auto oldInit = creator.Last("upd-init");
  Dispatch(1);
  creator.failCreate = {"upd-create", "add-create"};
  creator.failInit = {"upd-init", "add-init"};
  const ValueMap changed{{"flap_threshold", 9}};
  const std::vector<PluginConfig> next = {Entry("upd-create", true, changed), Entry("upd-init", true, changed),
                                          Entry("upd-shut", true, changed),   Entry("ok", true),
                                          Entry("add-create", true),          Entry("add-init", true),
                                          Entry("add-ok", true)};
  const Error failed = registry.ReloadPluginConfigurations(ctx, next);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message().rfind("failed to build 4 plugin(s): plugin ", 0), 0u) << failed.message();

  auto fields = [&](const std::string& msg) {
    std::map<std::string, std::string> byId;
    for (const auto& r : log.Records(msg)) {
      EXPECT_EQ(r.value("level", ""), "error") << msg;
      byId[r.value("plugin_id", "")] = r.value("error", "");
    }
    return byId;
  };
  using Fields = std::map<std::string, std::string>;
  EXPECT_EQ(fields("Error creating updated plugin"), (Fields{{"upd-create", "cannot build upd-create"}}));
  EXPECT_EQ(fields("Error initializing updated plugin"), (Fields{{"upd-init", "bad settings for upd-init"}}));
  EXPECT_EQ(fields("Error shutting down plugin during update"), (Fields{{"upd-shut", "flush failed"}}));
  EXPECT_EQ(fields("Error shutting down plugin during reload"), (Fields{{"del-shut", "close failed"}}));
  EXPECT_EQ(fields("Error creating new plugin"), (Fields{{"add-create", "cannot build add-create"}}));
  EXPECT_EQ(fields("Error initializing new plugin"), (Fields{{"add-init", "bad settings for add-init"}}));
  // Counts are the lengths of the lists, whatever became of each id.
  EXPECT_EQ(Complete(), std::vector<int>{});
  EXPECT_EQ(Complete("Plugin reload failed"), (std::vector<int>{3, 3, 1, 5}));
  EXPECT_EQ(log.Record("Plugin reload failed").value("plugins_failed", -1), 4);
  EXPECT_EQ(registry.PluginIDs(), (std::vector<std::string>{"add-ok", "ok", "upd-shut"}));
  using Failed = std::map<std::string, std::string>;
  EXPECT_EQ(registry.FailedPlugins(), (Failed{{"add-create", "cannot build add-create"},
                                              {"add-init", "bad settings for add-init"},
                                              {"upd-create", "cannot build upd-create"},
                                              {"upd-init", "bad settings for upd-init"}}));

  EXPECT_EQ(oldCreate->shutdowns, 1);
  EXPECT_EQ(oldInit->shutdowns, 1);
  EXPECT_EQ(registry.MetricsFor("upd-create")->MessageCount, 1);
  EXPECT_EQ(registry.MetricsFor("upd-shut")->MessageCount, 1) << "replaced despite its shutdown error";
  EXPECT_NE(creator.Last("upd-shut")->Config().Config.Find("flap_threshold"), nullptr);

  // A failed update leaves the shut-down plugin registered with its
  // statistics but not running: messages skip it, with no retry pauses.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry.ProcessMessage(ctx, Message()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(oldCreate->calls, 1);

  creator.failCreate.clear();
  creator.failInit.clear();
  ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, next).ok());
  // The two failed updates are rebuilt, the two failed additions are tried
  // again; the rest is as it was.
  EXPECT_EQ(Complete(), (std::vector<int>{2, 2, 0, 7}));
  EXPECT_TRUE(registry.FailedPlugins().empty());
  EXPECT_NE(creator.Last("upd-create"), oldCreate);
  EXPECT_EQ(registry.MetricsFor("upd-create")->MessageCount, 1);
  ASSERT_TRUE(registry.ProcessMessage(ctx, Message()).ok());
}

TEST_F(ReloadFixture, ConcurrentReloadIsRefusedWhileMessagesFlow) {
  Load({Entry("slow", true), Entry("steady", true)});
  // The first reload removes "slow" and waits inside its Shutdown until released.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  creator.Last("slow")->onShutdown = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto first = std::async(std::launch::async, [&] { return registry.ReloadPluginConfigurations(ctx, {Entry("steady", true)}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }

  // No registry lock is held while a plugin shuts down: dispatch and
  // statistics go on, on other threads.
  auto dispatch = std::async(std::launch::async, [&] { return registry.ProcessMessage(ctx, Message()).ok(); });
  const bool dispatched = dispatch.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(dispatched) << "dispatch blocked by a reload";
  EXPECT_FALSE(registry.GetPluginStats().empty());

  Error second = registry.ReloadPluginConfigurations(ctx, {Entry("steady", true), Entry("other", true)});
  EXPECT_EQ(second.message(), "plugin reload already in progress");

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(first.get().ok());
  if (dispatched) {
    EXPECT_TRUE(dispatch.get());
  }
  EXPECT_EQ(log.Count("Plugin reload complete"), 1u);
  EXPECT_EQ(Complete(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(creator.Last("other"), nullptr) << "the refused reload changed nothing";

  // The guard was cleared: the next reload runs.
  ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, {Entry("steady", true), Entry("other", true)}).ok());
  EXPECT_EQ(Complete(), (std::vector<int>{1, 0, 0, 2}));
}

// Dispatching threads run while reloads rebuild, add and remove plugins. A
// plugin that no reload touches must see every message; the others may miss or
// fail messages around their changes, nothing more.
TEST_F(ReloadFixture, MessagesKeepFlowingDuringReloads) {
  Load({Entry("steady", true), Entry("churn", true, ValueMap{{"n", 0}})});
  auto steady = creator.Last("steady");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        Error err = registry.ProcessMessage(ctx, Message());
        sent++;
        if (err) {
          // Only a plugin removed after the message's snapshot may be missed;
          // a replaced one hands its messages to its successor.
          EXPECT_EQ(err.message(), "plugin extra not found");
        }
      }
    });
  }
  constexpr int kReloads = 60;
  for (int i = 1; i <= kReloads; ++i) {
    std::vector<PluginConfig> entries = {Entry("steady", true), Entry("churn", true, ValueMap{{"n", i}})};
    if (i % 2 == 0) entries.push_back(Entry("extra", true));
    ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, entries).ok());
    // Let some messages through between reloads.
    const int target = sent.load() + 4;
    for (int spin = 0; spin < 2000 && sent.load() < target; ++spin) std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& t : senders) t.join();

  EXPECT_EQ(steady->shutdowns, 0);
  EXPECT_EQ(steady->calls, sent.load());
  EXPECT_EQ(registry.MetricsFor("steady")->MessageCount, sent.load());
  EXPECT_EQ(registry.MetricsFor("steady")->ErrorCount, 0);
  EXPECT_EQ(registry.MetricsFor("churn")->MessageCount, sent.load());
  EXPECT_EQ(registry.MetricsFor("churn")->ErrorCount, 0) << "no message reached a plugin shut down for its successor";
  EXPECT_EQ(creator.Last("churn")->Config().Config.Find("n")->AsInt(), kReloads);
  EXPECT_EQ(registry.PluginIDs(), (std::vector<std::string>{"churn", "extra", "steady"}));
  // Every plugin but the live ones was shut down exactly once.
  for (const auto& p : creator.Built()) {
    const bool live = p == creator.Last(p->ID());
    EXPECT_EQ(p->shutdowns, live ? 0 : 1) << p->ID();
  }
}

// The real rule plugin through the real factory: a changed pattern takes
// effect, statistics continue, and the log tells the story.
TEST(ReloadWithRulePlugin, ChangedRuleReplacesThePluginAndKeepsStatistics) {
  LogCapture log{"info", "plugin"};
  auto manager = NewManager(Logger::Discard());
  auto out = std::make_shared<testing::RecordingOutput>("rocketchat");
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  Registry registry{log.logger};
  registry.SetOutput(manager);
  Factory factory{&registry, log.logger};
  const CallContext ctx = CallContext::Background();

  auto rule = [](const char* regex) {
    return ValueMap{{"patterns", List{ValueMap{{"regex", regex}, {"channels", List{"#ops"}}}}}};
  };
  ASSERT_TRUE(factory.LoadPlugins(ctx, {Entry("rules", true, rule("link down"), "rule-based")}).ok());
  auto send = [&](const char* text) {
    return registry.ProcessMessage(ctx, MessageMap{{"hostname", "sw1"}, {"message", text}, {"severity", 3}});
  };
  ASSERT_TRUE(send("Gi0/1 link down").ok());
  ASSERT_EQ(out->SentCount(), 1u);

  log.writer->Clear();
  ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, {Entry("rules", true, rule("fan failure"), "rule-based")}).ok());
  // The old plugin is shut down before its successor is built and initialised.
  std::vector<std::string> messages;
  for (const auto& line : log.writer->Lines()) messages.push_back(nlohmann::json::parse(line).value("msg", ""));
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting plugin reload", "Updating plugin",
                                                "Shutting down rule-based plugin", "Initializing rule-based plugin",
                                                "Rule-based plugin initialized", "Plugin reload complete"}));
  EXPECT_EQ(log.Record("Updating plugin").value("plugin_id", ""), "rules");
  auto done = log.Record("Plugin reload complete");
  EXPECT_EQ(done.value("level", ""), "info");
  EXPECT_EQ(done.value("plugins_added", -1), 0);
  EXPECT_EQ(done.value("plugins_updated", -1), 1);
  EXPECT_EQ(done.value("plugins_removed", -1), 0);
  EXPECT_EQ(done.value("plugins_total", -1), 1);

  ASSERT_TRUE(send("Gi0/1 link down").ok());
  EXPECT_EQ(out->SentCount(), 1u) << "the old pattern is gone";
  ASSERT_TRUE(send("PSU2 fan failure").ok());
  ASSERT_EQ(out->SentCount(), 2u);
  EXPECT_EQ(out->Sent()[1]->Channel, "#ops");
  EXPECT_EQ(registry.MetricsFor("rules")->MessageCount, 3);

  // The same list again changes nothing.
  ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, {Entry("rules", true, rule("fan failure"), "rule-based")}).ok());
  EXPECT_EQ(log.Count("Updating plugin"), 1u);
  EXPECT_EQ(log.Count("Plugin reload complete"), 2u);
  EXPECT_EQ(log.Record("Plugin reload complete").value("plugins_updated", -1), 0);
}

// Under constant alerting traffic and a slow output, a reload replaces the
// rule plugin at once: the plugin hands its notifications over after it has
// released its lock, so a waiting writer never waits for an output. No
// message or alert is lost.
TEST(ReloadWithRulePlugin, CompletesUnderConstantTrafficWithASlowChatServer) {
  auto manager = NewManager(Logger::Discard());
  auto out = std::make_shared<testing::RecordingOutput>("rocketchat");
  out->OnSend([] { std::this_thread::sleep_for(50ms); });  // every post takes a while
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  Registry registry{Logger::Discard()};
  registry.SetOutput(manager);
  Factory factory{&registry, Logger::Discard()};
  const CallContext ctx = CallContext::Background();
  auto rule = [](const std::string& format) {
    return ValueMap{{"patterns", List{ValueMap{{"regex", "link down"}, {"format", format}}}}};
  };
  ASSERT_TRUE(factory.LoadPlugins(ctx, {Entry("rules", true, rule("v0 {original}"), "rule-based")}).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        if (registry.ProcessMessage(ctx, MessageMap{{"hostname", "sw1"}, {"message", "Gi0/1 link down"}})) failed++;
        sent++;
      }
    });
  }
  std::this_thread::sleep_for(200ms);  // the posts overlap from here on
  for (int i = 1; i <= 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string format = "v" + std::to_string(i) + " {original}";
    ASSERT_TRUE(registry.ReloadPluginConfigurations(ctx, {Entry("rules", true, rule(format), "rule-based")}).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "reload " << i;
  }
  std::this_thread::sleep_for(200ms);  // traffic goes on under the last rules
  stop = true;
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(out->SentCount(), static_cast<size_t>(sent.load())) << "one alert per message";
  // Hand-overs under way may finish after the last reload; the newest rule
  // text is among what was sent.
  const auto sentNotes = out->Sent();
  EXPECT_TRUE(std::any_of(sentNotes.begin(), sentNotes.end(), [](const auto& n) { return n->Text.rfind("v3 ", 0) == 0; }));
}

}  // namespace
}  // namespace vantrel
