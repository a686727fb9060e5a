/*
 * Runs the manager with recording outputs and gates of fixed answer to show which way a
 * notification takes. Send offers it to the silence gate, then to the storm gate, and then hands
 * it to the registered outputs; a gate that answers false ends the way there, and Send still
 * succeeds. SendDirect and SendToOutput go past the storm gate. What happened is read from three
 * places: the outputs' own records, the captured JSON log and, where one is set, the alert log.
 */
#include "output/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "output/log_capture.h"
#include "output/recording_output.h"

namespace vantrel {
namespace {

using testing::FixedGate;
using testing::LogCapture;
using testing::RecordingOutput;

struct ManagerFixture : ::testing::Test {
  LogCapture log;
  // Has to stay below log: members are initialised in the order they are declared, and this one
  // uses log.logger.
  std::shared_ptr<Manager> manager = NewManager(log.logger);
  CallContext ctx = CallContext::Background();
};

// Having no outputs is a state and not an error: Send returns ok, and only the warning and the
// dropped outcome show that nobody got the notification.
TEST_F(ManagerFixture, NoOutputsDropsWithWarningAndSucceeds) {
  auto alerts = std::make_shared<AlertLog>(10);
  manager->SetAlertLog(alerts);
  EXPECT_TRUE(manager->Send(ctx, NewNotification("#ops", "x")).ok());
  auto rec = log.Record("No outputs registered, notification dropped");
  EXPECT_EQ(rec.value("level", ""), "warning");
  EXPECT_EQ(rec.value("channel", ""), "#ops");
  // The status page says what became of it.
  ASSERT_EQ(alerts->Recent(10).size(), 1u);
  EXPECT_EQ(alerts->Recent(10)[0].outcome, AlertLog::Outcome::kDropped);
}

TEST_F(ManagerFixture, FanOutKeepsGoingPastAFailingOutput) {
  // The failing output comes first both by name and by registration, so a loop that stopped at the
  // first error would leave b-good without the notification.
  auto bad = std::make_shared<RecordingOutput>("a-bad", "post failed");
  auto good = std::make_shared<RecordingOutput>("b-good");
  ASSERT_TRUE(manager->RegisterOutput(bad).ok());
  ASSERT_TRUE(manager->RegisterOutput(good).ok());
  EXPECT_EQ(log.Count("Output registered"), 2u);
  EXPECT_EQ(log.Records("Output registered")[0].value("output_id", ""), "a-bad");

  auto n = NewNotification("#ops", "Link down");
  Error err = manager->Send(ctx, n);
  // The caller gets the error even though the other output took the notification, so an error from
  // Send does not mean that nothing was delivered.
  EXPECT_EQ(err.message(), "post failed");
  ASSERT_EQ(good->SentCount(), 1u);
  EXPECT_EQ(good->Sent()[0].get(), n.get()) << "outputs receive the same shared record";
  EXPECT_EQ(bad->SentCount(), 1u);
  auto rec = log.Record("Failed to send notification");
  EXPECT_EQ(rec.value("level", ""), "error");
  EXPECT_EQ(rec.value("output_id", ""), "a-bad");
  EXPECT_EQ(rec.value("channel", ""), "#ops");
  EXPECT_EQ(rec.value("error", ""), "post failed");
}

TEST_F(ManagerFixture, RegistryOperations) {
  auto first = std::make_shared<RecordingOutput>("rocketchat");
  ASSERT_TRUE(manager->RegisterOutput(first).ok());
  // A second output with the same ID is refused and the first one stays in place, as the lookup
  // below shows.
  Error dup = manager->RegisterOutput(std::make_shared<RecordingOutput>("rocketchat"));
  EXPECT_EQ(dup.message(), "output rocketchat already registered");
  EXPECT_EQ(manager->GetOutput("rocketchat"), first);
  EXPECT_EQ(manager->GetOutput("rc"), nullptr);
  EXPECT_TRUE(manager->HasOutput("rocketchat"));
  EXPECT_FALSE(manager->HasOutput("rc"));
  EXPECT_EQ(manager->OutputCount(), 1u);

  // An unknown ID is an error here, unlike a Send with no outputs, and the notification does not
  // fall back to another output.
  Error missing = manager->SendToOutput(ctx, "rc", NewNotification("#a", "x"));
  EXPECT_EQ(missing.message(), "output rc not found");
  EXPECT_EQ(first->SentCount(), 0u);
  EXPECT_TRUE(manager->SendToOutput(ctx, "rocketchat", NewNotification("#a", "x")).ok());
  EXPECT_EQ(first->SentCount(), 1u);
}

TEST_F(ManagerFixture, GateDecidesWhetherOutputsSeeTheNotification) {
  auto out = std::make_shared<RecordingOutput>();
  ASSERT_TRUE(manager->RegisterOutput(out).ok());

  // A gate that answers false has taken the notification over, so the manager reports success and
  // leaves the outputs alone.
  auto swallow = std::make_shared<FixedGate>(false);
  manager->SetAggregator(swallow);
  auto n = NewNotification("#a", "storm member");
  EXPECT_TRUE(manager->Send(ctx, n).ok());
  EXPECT_EQ(out->SentCount(), 0u);
  ASSERT_EQ(swallow->Offered().size(), 1u);
  EXPECT_EQ(swallow->Offered()[0].get(), n.get());

  // SendDirect and SendToOutput bypass the gate.
  EXPECT_TRUE(manager->SendDirect(ctx, n).ok());
  EXPECT_TRUE(manager->SendToOutput(ctx, "recording", n).ok());
  EXPECT_EQ(out->SentCount(), 2u);
  // Still the one offer from Send; the two calls above raised the outputs' count to 2 without
  // asking the gate.
  EXPECT_EQ(swallow->Offered().size(), 1u);

  manager->SetAggregator(std::make_shared<FixedGate>(true));
  EXPECT_TRUE(manager->Send(ctx, n).ok());
  EXPECT_EQ(out->SentCount(), 3u);

  // Null takes the gate away, and Send goes straight on to the outputs.
  manager->SetAggregator(nullptr);
  EXPECT_TRUE(manager->Send(ctx, n).ok());
  EXPECT_EQ(out->SentCount(), 4u);
}

TEST_F(ManagerFixture, CloseClosesEveryOutputAndEmptiesTheTable) {
  auto a = std::make_shared<RecordingOutput>("a", "", "disk full");
  auto b = std::make_shared<RecordingOutput>("b");
  ASSERT_TRUE(manager->RegisterOutput(a).ok());
  ASSERT_TRUE(manager->RegisterOutput(b).ok());
  // The error from a is returned, but only after b has been closed too.
  EXPECT_EQ(manager->Close().message(), "disk full");
  EXPECT_EQ(a->Closed(), 1);
  EXPECT_EQ(b->Closed(), 1);
  auto rec = log.Record("Failed to close output");
  EXPECT_EQ(rec.value("output_id", ""), "a");
  EXPECT_EQ(rec.value("error", ""), "disk full");
  // An output that failed to close is taken out as well, so it is not closed a second time.
  EXPECT_EQ(manager->OutputCount(), 0u);

  // After Close a late Send behaves as with no outputs: it succeeds, is logged as dropped and does
  // not touch the closed output.
  EXPECT_TRUE(manager->Send(ctx, NewNotification("#late", "x")).ok());
  EXPECT_EQ(b->SentCount(), 0u);
  EXPECT_EQ(log.Record("No outputs registered, notification dropped").value("channel", ""), "#late");
  // With the table empty there is nothing left to fail, so the earlier error is not reported
  // again.
  EXPECT_TRUE(manager->Close().ok());
}

// Outputs and the gate run with no manager lock held: calling back into the
// manager's writing operations from inside them must not deadlock.
TEST_F(ManagerFixture, OutputsAndGateRunWithoutTheManagerLock) {
  auto out = std::make_shared<RecordingOutput>("a");
  // Registers an output while Send is handing out the notification. The second half accepts a
  // repeated call, when the ID is already taken.
  out->OnSend([&] { EXPECT_TRUE(manager->RegisterOutput(std::make_shared<RecordingOutput>("late")).ok() ||
                                manager->HasOutput("late")); });
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  // The gate removes itself while it is being asked, so the manager must hold its own reference to
  // it until the call returns.
  manager->SetAggregator(std::make_shared<FixedGate>(true, [&] { manager->SetAggregator(nullptr); }));
  EXPECT_TRUE(manager->Send(ctx, NewNotification("#a", "x")).ok());
  EXPECT_EQ(out->SentCount(), 1u);
  EXPECT_TRUE(manager->HasOutput("late"));
}

// Four threads send while another registers outputs and swaps the gate. Close comes after all of
// them have been joined.
TEST_F(ManagerFixture, ConcurrentSendsWithRegistrationAndClose) {
  auto out = std::make_shared<RecordingOutput>("a");
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  manager->SetAggregator(std::make_shared<FixedGate>(true));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_TRUE(manager->Send(ctx, NewNotification("#c", "m")).ok());
        (void)manager->OutputCount();
      }
    });
  }
  std::thread admin([&] {
    for (int i = 0; i < 50; ++i) {
      (void)manager->RegisterOutput(std::make_shared<RecordingOutput>("extra" + std::to_string(i)));
      // Every gate put in lets notifications pass, so whichever one a Send meets, the notification
      // must get through.
      manager->SetAggregator(std::make_shared<FixedGate>(true));
    }
  });
  for (auto& t : senders) t.join();
  admin.join();
  // 4 threads times 500 sends: none lost and none doubled while the table and the gate changed.
  EXPECT_EQ(out->SentCount(), 2000u);
  EXPECT_TRUE(manager->Close().ok());
  EXPECT_EQ(out->Closed(), 1);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// What the silence gate takes over neither reaches the storm gate nor the
// outputs; what it lets pass goes on through the storm gate.
TEST_F(ManagerFixture, SilenceGateComesBeforeTheStormGate) {
  auto out = std::make_shared<RecordingOutput>("rc");
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  auto storms = std::make_shared<testing::FixedGate>(true);
  manager->SetAggregator(storms);
  manager->SetSilences(std::make_shared<testing::FixedGate>(false));
  EXPECT_TRUE(manager->Send(ctx, NewNotification("#ops", "held")).ok());
  // The storm gate must not even be asked, or silenced notifications would count towards a storm.
  EXPECT_TRUE(storms->Offered().empty());
  EXPECT_TRUE(out->Sent().empty());

  manager->SetSilences(std::make_shared<testing::FixedGate>(true));
  EXPECT_TRUE(manager->Send(ctx, NewNotification("#ops", "passes")).ok());
  EXPECT_EQ(storms->Offered().size(), 1u);
  EXPECT_EQ(out->Sent().size(), 1u);
}

// The alert log hears what became of each notification the manager was
// offered: held by a silence, folded into a storm, queued, or dropped when
// the output refused it.
TEST_F(ManagerFixture, AlertLogRecordsWhatBecameOfEachNotification) {
  // Hides the fixture's captured log of the same name; in this test log is the alert log.
  auto log = std::make_shared<AlertLog>(10);
  manager->SetAlertLog(log);
  ASSERT_TRUE(manager->RegisterOutput(std::make_shared<RecordingOutput>("rc")).ok());
  manager->SetSilences(std::make_shared<testing::FixedGate>(false));
  (void)manager->Send(ctx, NewNotification("#ops", "silenced"));
  // Each gate is removed before the next step, as it would otherwise stop the notification before
  // the stage under test.
  manager->SetSilences(nullptr);
  manager->SetAggregator(std::make_shared<testing::FixedGate>(false));
  (void)manager->Send(ctx, NewNotification("#ops", "storm"));
  manager->SetAggregator(nullptr);
  (void)manager->Send(ctx, NewNotification("#ops", "queued"));
  // The output rc still accepts what follows, yet the outcome is dropped: one output that refuses
  // is enough.
  ASSERT_TRUE(manager->RegisterOutput(std::make_shared<RecordingOutput>("z-bad", "queue full")).ok());
  (void)manager->Send(ctx, NewNotification("#ops", "dropped"));

  std::vector<std::string> seen;
  // Each text is the name of the outcome expected for it, so a correct entry reads the same on
  // both sides of the colon. The list is newest first, the reverse of the sends.
  for (const auto& e : log->Recent(10)) seen.push_back(e.text + ":" + std::string(AlertLog::OutcomeName(e.outcome)));
  EXPECT_EQ(seen, (std::vector<std::string>{"dropped:dropped", "queued:queued", "storm:storm", "silenced:silenced"}));
}

}  // namespace
}  // namespace vantrel
