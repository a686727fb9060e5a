/*
 * Drives a Registry with scripted plugins and checks what a dispatch leaves behind in the plugin's
 * own call counter, the registry's metrics for that plugin, and the log text caught in memory. The
 * fixture builds a new registry and log writer for each test, so counts and records start from
 * nothing. Messages go in either directly or through a Batch, which holds its counts back for a
 * while. Registering a plugin also writes a log record, so tests that expect a silent log clear
 * the writer after adding plugins.
 */
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A plugin whose answers are scripted per call number (0-based).
class FakePlugin : public Plugin {
 public:
  using Script = std::function<ProcessResult(int call, MessageMap& m)>;
  FakePlugin(std::string id, Script script) : id_(std::move(id)), script_(std::move(script)) {}
  std::string ID() const override { return id_; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  // The post-increment both counts the call and hands the script its 0-based number. Being atomic,
  // it gives concurrent callers distinct numbers, but the script runs without a lock and must
  // guard any state it shares.
  ProcessResult ProcessMessage(const CallContext&, MessageMap& m) override { return script_(calls++, m); }
  Error Shutdown(const CallContext&) override {
    shutdowns++;
    return shutdownErr;
  }
  std::atomic<int> calls{0};
  std::atomic<int> shutdowns{0};
  // Left at its default this counts as success; a test that wants a failing shutdown sets it
  // beforehand. The shutdown is counted either way.
  Error shutdownErr;

 private:
  std::string id_;
  Script script_;
};

ProcessResult Handled(int, MessageMap&) { return {true, Error::Ok()}; }
ProcessResult NotHandled(int, MessageMap&) { return {false, Error::Ok()}; }
// The call number in the text shows which attempt's error was kept: with three attempts, numbered
// 0 to 2, the last one reads "attempt 2 failed".
ProcessResult AlwaysFails(int call, MessageMap&) {
  return {false, Error::New("attempt " + std::to_string(call) + " failed")};
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<LoggingSettings>();
    // At this level debug records reach the writer too, so a check for empty text also rules those
    // out.
    settings->level = "debug";
    writer_ = std::make_shared<MemoryLogWriter>();
    registry_ = std::make_unique<Registry>(Logger::NewWithWriter(settings, writer_)->ForComponent("plugin"));
  }
  // Returns the plugin so that the test can read its counters later. The check is EXPECT because
  // ASSERT needs a function that returns void.
  std::shared_ptr<FakePlugin> Add(const std::string& id, FakePlugin::Script s) {
    auto p = std::make_shared<FakePlugin>(id, std::move(s));
    EXPECT_TRUE(registry_->RegisterPlugin(p).ok());
    return p;
  }
  static MessageMap Message() { return MessageMap{{"hostname", "sw1"}, {"message", "link down"}}; }

  std::shared_ptr<MemoryLogWriter> writer_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(RegistryTest, NoPluginsNoErrorNoLog) {
  writer_->Clear();
  EXPECT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
  EXPECT_EQ(writer_->Text(), "");
}

TEST_F(RegistryTest, DuplicateRegistrationKeepsFirst) {
  auto first = Add("rule1", Handled);
  EXPECT_TRUE(writer_->Contains({"Plugin registered", "plugin_id=rule1"})) << writer_->Text();
  auto second = std::make_shared<FakePlugin>("rule1", NotHandled);
  // The refusal comes back as an error prefixed with the id, and the table stays as it was: the
  // next message reaches the first plugin once and the second not at all.
  Error err = registry_->RegisterPlugin(second);
  EXPECT_EQ(err.message(), "plugin rule1: plugin already registered");
  ASSERT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
}

// Each plugin gets its own copy: changes by one are not seen by another or the caller.
TEST_F(RegistryTest, EveryPluginSeesItsOwnCopy) {
  std::vector<std::string> seen;
  // Both plugins' scripts append to the same vector, so the lock keeps the test valid even if
  // plugins were called in parallel.
  std::mutex mu;
  auto mutate = [&](int, MessageMap& m) {
    std::lock_guard l(mu);
    // Recorded before the changes below. If the plugins shared one map, the second would record
    // "changed/1" instead of "link down/2".
    seen.push_back(std::string(m.Find("message")->StringOr()) + "/" + std::to_string(m.size()));
    m.Set("message", "changed");
    m.Erase("hostname");
    return ProcessResult{true, Error::Ok()};
  };
  Add("a", mutate);
  Add("b", mutate);
  const MessageMap original = Message();
  ASSERT_TRUE(registry_->ProcessMessage(CallContext::Background(), original).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"link down/2", "link down/2"}));
  EXPECT_EQ(original, Message());
}

TEST_F(RegistryTest, FailsTwiceThenSucceeds) {
  auto p = Add("flaky", [](int call, MessageMap&) {
    // Calls 0 and 1 fail and call 2 succeeds, which makes three calls and two retry records for
    // one message.
    if (call < 2) return ProcessResult{false, Error::New("not yet")};
    return ProcessResult{true, Error::Ok()};
  });
  ASSERT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
  EXPECT_EQ(p->calls, 3);
  EXPECT_TRUE(writer_->Contains({"Retrying plugin message processing", "retry=1", "hostname=sw1"})) << writer_->Text();
  EXPECT_TRUE(writer_->Contains({"Retrying plugin message processing", "retry=2"}));
  EXPECT_TRUE(writer_->Contains({"Slow plugin processing", "plugin_id=flaky", "handled=true"}));
  auto m = registry_->MetricsFor("flaky");
  ASSERT_NE(m, nullptr);
  // Metrics count messages, not attempts: three calls are one message, and failures that a retry
  // made good are not errors.
  EXPECT_EQ(m->MessageCount, 1);
  EXPECT_EQ(m->ErrorCount, 0);
  // The script itself does not wait, so this time comes from the pauses between attempts. It is a
  // lower bound because sleeps may run longer.
  EXPECT_GE(m->LastProcessingTime, 150ms);
  // Without an error the key is absent, not present with an empty text.
  EXPECT_TRUE(registry_->GetPluginStats().Find("flaky")->AsMap()->Find("last_error") == nullptr);
}

TEST_F(RegistryTest, AlwaysFailingPluginDoesNotStopOthers) {
  auto bad = Add("bad", AlwaysFails);
  auto good = Add("good", Handled);
  Error err = registry_->ProcessMessage(CallContext::Background(), Message());
  // The caller gets the error of the last attempt, and only after the other plugin has had the
  // message as well.
  EXPECT_EQ(err.message(), "attempt 2 failed");
  EXPECT_EQ(bad->calls, 3);
  EXPECT_EQ(good->calls, 1);
  EXPECT_TRUE(writer_->Contains({"Plugin processing failed after retries", "plugin_id=bad", "attempt 2 failed"}));
  EXPECT_TRUE(writer_->Contains({"Error processing message with plugin", "plugin_id=bad"}));

  auto m = registry_->MetricsFor("bad");
  EXPECT_EQ(m->MessageCount, 1);
  // Three failed attempts at one message add a single error.
  EXPECT_EQ(m->ErrorCount, 1);
  EXPECT_EQ(m->LastErrorMessage, "attempt 2 failed");
  EXPECT_FALSE(m->LastErrorTime.IsZero());

  // Kept in a local because the map pointers taken from it below are used over several statements.
  ValueMap stats = registry_->GetPluginStats();
  const ValueMap* s = stats.Find("bad")->AsMap();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Find("message_count")->AsInt(), 1);
  EXPECT_EQ(s->Find("error_count")->AsInt(), 1);
  EXPECT_EQ(s->Find("last_error")->AsString(), "attempt 2 failed");
  EXPECT_TRUE(s->Find("last_error_time")->is_timestamp());
  EXPECT_TRUE(s->Find("avg_processing_time")->is_string());
  EXPECT_TRUE(s->Find("max_processing_time")->is_string());
  const ValueMap* g = stats.Find("good")->AsMap();
  EXPECT_EQ(g->Find("last_error"), nullptr);
  EXPECT_EQ(g->Find("last_error_time"), nullptr);
}

// The observer hears of each plugin when its statistics are made, and of
// each message a plugin failed on (after the retries), with the plugin's id.
TEST_F(RegistryTest, ObserverHearsOfPluginsAndTheirFailures) {
  std::vector<std::string> added, failed;
  // Set before the plugins are added, since registration is what triggers the first callback. The
  // second one hears of failures.
  registry_->SetObserver({[&](const std::string& id) { added.push_back(id); },
                          [&](const std::string& id) { failed.push_back(id); }});
  Add("bad", AlwaysFails);
  Add("good", Handled);
  EXPECT_EQ(added, (std::vector<std::string>{"bad", "good"}));
  (void)registry_->ProcessMessage(CallContext::Background(), Message());
  {
    // The inner scope ends the batch before the check. One direct and one batched message give two
    // reports for "bad", although each was tried several times.
    Registry::Batch batch(*registry_);
    (void)batch.Process(CallContext::Background(), Message(), std::chrono::steady_clock::now());
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"bad", "bad"}));
}

TEST_F(RegistryTest, NotHandledLogsNothing) {
  Add("quiet", NotHandled);
  writer_->Clear();
  ASSERT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
  EXPECT_EQ(writer_->Text(), "");
  // A message the plugin declines still counts as processed.
  EXPECT_EQ(registry_->MetricsFor("quiet")->MessageCount, 1);
}

TEST_F(RegistryTest, LogPluginMetricsAndShutdown) {
  auto a = Add("a", Handled);
  auto b = Add("b", Handled);
  b->shutdownErr = Error::New("stuck");
  ASSERT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
  registry_->LogPluginMetrics();
  // The times depend on the machine's load; only their presence is certain.
  EXPECT_TRUE(writer_->Contains({"Plugin metrics", "plugin_id=a", "message_count=1", "error_count=0",
                                 "avg_processing_ms=", "max_processing_ms="}))
      << writer_->Text();
  // The error from b is returned, yet a is shut down too, and both ids stay listed afterwards.
  Error err = registry_->ShutdownAllPlugins(CallContext::Background());
  EXPECT_EQ(err.message(), "stuck");
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  EXPECT_TRUE(writer_->Contains({"Plugin shutdown successfully", "plugin_id=a"}));
  EXPECT_TRUE(writer_->Contains({"Error shutting down plugin", "plugin_id=b", "stuck"}));
  EXPECT_EQ(registry_->PluginIDs(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RegistryTest, StoresConfigsAndFactory) {
  struct NullFactory : PluginCreator {
    Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig&) override { return Error::New("none"); }
  } factory;
  registry_->SetFactory(&factory);
  EXPECT_EQ(registry_->Factory(), &factory);
  PluginConfig c;
  c.ID = "r";
  c.Type = "rule-based";
  registry_->StorePluginConfig("r", c);  // no crash, nothing visible yet without a reload
}

// Many threads dispatch at once; statistics stay exact (run under TSan too).
TEST_F(RegistryTest, ConcurrentDispatchKeepsExactCounts) {
  auto a = Add("a", Handled);
  auto b = Add("b", NotHandled);
  constexpr int kThreads = 4, kPer = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) EXPECT_TRUE(registry_->ProcessMessage(CallContext::Background(), Message()).ok());
    });
  }
  // Joining first makes the totals final: 4 threads times 500 messages is 2000 for each plugin,
  // handled or not.
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry_->MetricsFor("a")->MessageCount, kThreads * kPer);
  EXPECT_EQ(registry_->MetricsFor("b")->MessageCount, kThreads * kPer);
  EXPECT_EQ(a->calls, kThreads * kPer);
}

TEST_F(RegistryTest, BatchCountsWhenItEndsAndEachPluginGetsItsOwnCopy) {
  // One vector per plugin, so the scripts share nothing and need no lock.
  std::vector<std::string> seenByA, seenByB;
  Add("a", [&](int, MessageMap& m) {
    seenByA.emplace_back(m.StringAt("message"));
    m.Set("message", "changed by a");
    return ProcessResult{true, Error::Ok()};
  });
  Add("b", [&](int, MessageMap& m) {
    seenByB.emplace_back(m.StringAt("message"));
    return ProcessResult{true, Error::Ok()};
  });
  {
    Registry::Batch batch(*registry_);
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // Starts at the clock's epoch, so the comparison with start is there to show that Process
      // filled it in.
      std::chrono::steady_clock::time_point end;
      ASSERT_TRUE(batch.Process(CallContext::Background(), Message(), start, &end).ok());
      EXPECT_GE(end, start);
    }
    // The batch is still open here, so its three messages are not yet in the metrics; leaving the
    // scope adds them.
    EXPECT_EQ(registry_->MetricsFor("a")->MessageCount, 0) << "counted before the batch ended";
  }
  EXPECT_EQ(registry_->MetricsFor("a")->MessageCount, 3);
  EXPECT_EQ(registry_->MetricsFor("b")->MessageCount, 3);
  // Map order: a runs first and changes only its own copy.
  EXPECT_EQ(seenByA, std::vector<std::string>(3, "link down"));
  EXPECT_EQ(seenByB, std::vector<std::string>(3, "link down"));
}

// A plugin registered while a batch is under way gets the batch's next
// message: the batch takes the new table, not a lock per message.
TEST_F(RegistryTest, BatchSeesPluginsChangedWhileItRuns) {
  auto a = Add("a", Handled);
  // Stays open to the end of the test, so the count of 1 checked last can only come from the table
  // change: the first message was added then, and the second is still held by the batch.
  Registry::Batch batch(*registry_);
  ASSERT_TRUE(batch.Process(CallContext::Background(), Message(), std::chrono::steady_clock::now()).ok());
  auto b = Add("b", Handled);
  ASSERT_TRUE(batch.Process(CallContext::Background(), Message(), std::chrono::steady_clock::now()).ok());
  EXPECT_EQ(a->calls, 2);
  EXPECT_EQ(b->calls, 1);
  // Taking the new table added what was counted so far.
  EXPECT_EQ(registry_->MetricsFor("a")->MessageCount, 1);
}

}  // namespace
}  // namespace vantrel
