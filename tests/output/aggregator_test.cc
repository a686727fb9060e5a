/*
 * Drives the aggregator through Offer, Sweep and Shutdown under a hand-set clock and checks what
 * it hands to the emit callback. Offer returns true when the caller should deliver the
 * notification itself and false when the aggregator has absorbed it. The offer that reaches the
 * threshold is replaced by a storm notice, and later ones are counted into summaries that come
 * from a sweep, from eviction or from Shutdown. Tests mostly call Sweep themselves; a few start
 * the background task with a 5 ms period. One test connects a real manager and runs on real time.
 */
#include "output/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "output/log_capture.h"
#include "output/manager.h"
#include "output/recording_output.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RecordingOutput;

// A hand-driven monotonic clock, in milliseconds past an arbitrary origin.
struct FakeClock {
  // Atomic because the sweep task and producer threads read the time while a test moves it. The
  // initial value equals At(0), so a test that never calls At begins at second 0.
  std::atomic<int64_t> ms{3'600'000};
  Aggregator::ClockFn Fn() {
    // Captures this, so the clock has to outlive every aggregator that was given the function.
    return [this] { return Aggregator::Clock::time_point{} + std::chrono::milliseconds(ms.load()); };
  }
  // Sets the time to `s` seconds after the test's start.
  void At(double s) { ms = 3'600'000 + std::llround(s * 1000); }
};

// Records what the aggregator emits and on which thread.
struct EmitLog {
  mutable std::mutex mu;  // guards items, threads
  std::vector<std::shared_ptr<const Notification>> items;
  std::vector<std::thread::id> threads;
  // Running it without mu lets a hook call back into code that emits again, which would otherwise
  // lock mu twice on one thread.
  std::function<void()> hook;  // runs inside emit, without mu

  Aggregator::EmitFn Fn() {
    return [this](const CallContext&, std::shared_ptr<const Notification> n) {
      {
        std::lock_guard lock(mu);
        // Both vectors grow under the same lock, so index i in threads belongs to index i in
        // items.
        items.push_back(std::move(n));
        threads.push_back(std::this_thread::get_id());
      }
      if (hook) hook();
    };
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return items.size();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& n : items) out.push_back(n->Text);
    return out;
  }
  std::shared_ptr<const Notification> At(size_t i) const {
    std::lock_guard lock(mu);
    // Uses at(), so a missing emit throws and fails the test instead of reading past the end.
    return items.at(i);
  }
};

std::shared_ptr<Notification> Note(std::string text, std::string host = "sw1", std::string channel = "#ops",
                                   std::string plugin = "links") {
  auto n = NewNotification(std::move(channel), std::move(text));
  n->WithPluginID(std::move(plugin)).WithHostname(std::move(host)).WithSeverity("error");
  return n;
}

// The expected texts further down, such as "within 60s" and "every 300s", depend on these
// defaults.
AggregatorConfig Enabled(int64_t window = 60, int64_t threshold = 5, int64_t interval = 300, int64_t quiet = 600) {
  AggregatorConfig c;
  c.Enabled = true;
  c.WindowSeconds = window;
  c.Threshold = threshold;
  c.SummaryIntervalSeconds = interval;
  c.QuietSeconds = quiet;
  return c;
}

// The order of the members matters: agg is declared last and so destroyed first, while the log,
// clock and emit record that it refers to still exist.
struct AggregatorFixture : ::testing::Test {
  LogCapture log;
  FakeClock clock;
  EmitLog emitted;
  std::unique_ptr<Aggregator> agg;

  // The sweep period has no effect until a test calls Start; without that, time-driven work
  // happens in explicit Sweep calls.
  void Make(const AggregatorConfig& cfg, Aggregator::Clock::duration sweep = Aggregator::kSweepInterval) {
    agg = std::make_unique<Aggregator>(cfg, log.logger, emitted.Fn(), clock.Fn(), sweep);
  }
  void SetUp() override { Make(Enabled()); }

  // Starts a storm of "Port N down" from sw1 at second `t` (four passes, the
  // fifth starts it). Returns the notice count afterwards.
  void StartStorm(double t, const std::string& channel = "#ops") {
    clock.At(t);
    // The texts differ only in their digits and so share the shape "Port N down". The fifth is
    // absorbed and already counts as one suppressed event, which is why a summary with no further
    // arrivals reports 1, not 0.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down", "sw1", channel)));
    ASSERT_FALSE(agg->Offer(Note("Port 5 down", "sw1", channel)));
  }
};

// A run of ASCII digits becomes a single N, and the cap of 200 bytes applies to the result, not
// the input: 199 letters plus "123456" are 205 bytes going in, but exactly 200 coming out, with
// the N kept.
TEST(NormalizeShapeTest, DigitRunsBecomeNAndLengthIsCapped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Port 12 down after 3 retries", "Port N down after N retries"},
      {"Gi0/0/1 down", "GiN/N/N down"},
      {"2024-01-01T00:00:00", "N-N-NTN:N:N"},
      {"no digits", "no digits"},
      {"", ""},
      {"\xd9\xa3 arabic three is not an ASCII digit", "\xd9\xa3 arabic three is not an ASCII digit"},
      {std::string(250, 'a'), std::string(200, 'a')},
      {std::string(199, 'a') + "123456", std::string(199, 'a') + "N"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeShape(c.in), c.want) << c.in;
}

// Zero units after the first non-zero one stay, so 3605 gives "1h0m5s". Hours do not roll over
// into days: 90061 = 25 * 3600 + 60 + 1 gives "25h1m1s".
TEST(FormatStormDurationTest, LeadingZeroUnitsLeftOut) {
  EXPECT_EQ(FormatStormDuration(0), "0s");
  EXPECT_EQ(FormatStormDuration(45), "45s");
  EXPECT_EQ(FormatStormDuration(300), "5m0s");
  EXPECT_EQ(FormatStormDuration(250), "4m10s");
  EXPECT_EQ(FormatStormDuration(3605), "1h0m5s");
  EXPECT_EQ(FormatStormDuration(90061), "25h1m1s");
}

// For the threshold, 1 is out of range as well and becomes 5, while 2 is kept. The other settings
// are replaced when zero or negative.
TEST(AggregatorDefaultsTest, OutOfRangeSettingsAreReplaced) {
  struct Case {
    AggregatorConfig in;
    int64_t window, threshold, interval, quiet;
  } cases[] = {
      {Enabled(0, 0, 0, 0), 60, 5, 300, 600},
      {Enabled(-1, 1, -5, -7), 60, 5, 300, 600},
      {Enabled(10, 2, 30, 40), 10, 2, 30, 40},
  };
  for (const auto& c : cases) {
    // The emit callback can be null here because no notification is ever offered.
    auto a = NewAggregator(c.in, Logger::Discard(), nullptr);
    EXPECT_EQ(a->config().WindowSeconds, c.window);
    EXPECT_EQ(a->config().Threshold, c.threshold);
    EXPECT_EQ(a->config().SummaryIntervalSeconds, c.interval);
    EXPECT_EQ(a->config().QuietSeconds, c.quiet);
    EXPECT_TRUE(a->config().Enabled);
  }
}

TEST_F(AggregatorFixture, ThresholdOfOneBehavesAsFiveAndTheNoticeShowsTheSubstitutedValues) {
  // StartStorm expects four passes before the storm, so it also proves that the threshold in force
  // is 5 and not just the number printed in the notice.
  Make(Enabled(0, 1, 0, 0));
  StartStorm(0);
  ASSERT_EQ(emitted.Size(), 1u);
  EXPECT_EQ(emitted.At(0)->Text,
            "Port 5 down \u2014 message storm detected (\u22655 similar within 60s); suppressing individual posts, "
            "summaries every 300s");
}

TEST_F(AggregatorFixture, FifthOfAShapeIsReplacedByTheStormNoticeBeforeOfferReturns) {
  // Arrivals at 10, 20, 30 and 40 are all still inside the 60 second window when the fifth comes
  // at 50.
  for (int i = 1; i <= 4; ++i) {
    clock.At(i * 10);
    EXPECT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down"))) << i;
  }
  EXPECT_EQ(emitted.Size(), 0u);

  clock.At(50);
  auto fifth = Note("Port 5 down");
  fifth->WithMetadata("interface", "Port 5");
  EXPECT_FALSE(agg->Offer(fifth));
  ASSERT_EQ(emitted.Size(), 1u) << "the notice is emitted in Offer's thread before it returns";
  EXPECT_EQ(emitted.threads[0], std::this_thread::get_id());

  auto notice = emitted.At(0);
  EXPECT_NE(notice.get(), fifth.get()) << "the notice is a new record; the producer's stays as it was";
  EXPECT_EQ(fifth->Text, "Port 5 down");
  EXPECT_EQ(notice->Text,
            "Port 5 down \u2014 message storm detected (\u22655 similar within 60s); suppressing individual posts, "
            "summaries every 300s");
  // Putting the producer's text back into a copy of the notice lets one comparison cover the
  // remaining fields, including the metadata set above.
  Notification rest = *notice;
  rest.Text = fifth->Text;
  EXPECT_EQ(rest, *fifth) << "every other field is copied from the notification";

  auto rec = log.Record("Notification storm detected, aggregating");
  EXPECT_EQ(rec.value("level", ""), "info");
  EXPECT_EQ(rec.value("plugin", ""), "links");
  EXPECT_EQ(rec.value("channel", ""), "#ops");
  EXPECT_EQ(rec.value("shape", ""), "Port N down");

  clock.At(55);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(agg->Offer(Note("Port 9 down")));
  EXPECT_EQ(emitted.Size(), 1u) << "later ones are swallowed silently";
  EXPECT_EQ(log.Count("Notification storm detected, aggregating"), 1u);
}

// The shape table is bounded: a new shape beyond the bound ends the shape
// seen least recently, with its summary when it was storming.
TEST_F(AggregatorFixture, TheShapeTableIsBoundedAndTheOldestShapeEndsWithItsSummary) {
  StartStorm(0);
  ASSERT_FALSE(agg->Offer(Note("Port 6 down", "sw2")));  // one suppressed: a summary is owed
  // Writes i as four base-26 letters, lowest first, so 1 gives "baaa" and 26 gives "abaa". Digits
  // would not do, since they normalise to N and the texts would collapse into one shape.
  auto letters = [](size_t i) {
    std::string s;
    for (int k = 0; k < 4; ++k, i /= 26) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  };
  // Moves past second 0 so that the storming shape is the one seen least recently when the table
  // overflows.
  clock.At(1);
  // Starts at 1 because the storm already takes one slot, so the table ends up exactly full.
  for (size_t i = 1; i < Aggregator::kMaxShapes; ++i) ASSERT_TRUE(agg->Offer(Note("shape " + letters(i))));
  EXPECT_EQ(agg->GroupCount(), Aggregator::kMaxShapes);
  const size_t before = emitted.Size();
  // The newcomer itself passes; the evicted storm's summary is emitted during this same call.
  ASSERT_TRUE(agg->Offer(Note("one more shape")));
  EXPECT_EQ(agg->GroupCount(), Aggregator::kMaxShapes);
  ASSERT_EQ(emitted.Size(), before + 1);
  EXPECT_NE(emitted.At(before)->Text.find("storm ended"), std::string::npos) << emitted.At(before)->Text;
}

// Each shape gets four arrivals, one short of the threshold, so merging any of the "Port N down"
// groups would start a storm early.
TEST_F(AggregatorFixture, ShapesDifferingInPluginOrChannelNeverAddUp) {
  for (int i = 1; i <= 4; ++i) {
    clock.At(i);
    EXPECT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down", "sw1", "#ops")));
    EXPECT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down", "sw1", "#net")));
    EXPECT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down", "sw1", "#ops", "rules")));
    // Channels (the list) is not part of the shape; Channel is.
    auto extra = Note("Link " + std::to_string(i) + " flapping", "sw1", "#ops");
    extra->AddChannel("#net");
    EXPECT_TRUE(agg->Offer(extra));
  }
  EXPECT_EQ(emitted.Size(), 0u);
  EXPECT_EQ(agg->GroupCount(), 4u);
  // Host, severity and metadata do not split a shape.
  clock.At(5);
  auto other = Note("Port 77 down", "sw9", "#ops");
  other->WithSeverity("critical").WithMetadata("status", "down");
  // This is the fifth arrival for plugin "links" and channel "#ops", so it starts the storm
  // despite its new host, severity and metadata.
  EXPECT_FALSE(agg->Offer(other));
  EXPECT_EQ(emitted.Size(), 1u);
}

TEST_F(AggregatorFixture, ArrivalsSpacedAWindowApartNeverStartAStorm) {
  // Four within a window, then the window slides: a time exactly one window
  // old no longer counts.
  for (int i = 0; i < 40; ++i) {
    // With 15 seconds between arrivals, the one at 60 still sees those at 15, 30 and 45, but the
    // one at 0 is exactly 60 seconds old and has expired. That leaves four, never five.
    clock.At(i * 15.0);
    EXPECT_TRUE(agg->Offer(Note("Port " + std::to_string(i) + " down"))) << "arrival at " << i * 15 << "s";
    // Sweeping between arrivals checks that the clean-up does not disturb the sliding count.
    if (i % 3 == 0) agg->Sweep();
  }
  EXPECT_EQ(emitted.Size(), 0u);
}

TEST_F(AggregatorFixture, DocumentedSummaryExample) {
  // Storm at 0 with "Port 5 down" from sw1; 120 more from sw1 and sw2, the last
  // "Port 7 down" at 250; the first sweep at or after 300 summarises 121.
  StartStorm(0);
  // These 119, the one at 250 and the fifth one that started the storm make 121.
  for (int i = 0; i < 119; ++i) {
    clock.At(1 + i * 2);
    EXPECT_FALSE(agg->Offer(Note("Port " + std::to_string(i) + " down", i % 2 ? "sw1" : "sw2")));
  }
  clock.At(250);
  EXPECT_FALSE(agg->Offer(Note("Port 7 down", "sw2")));
  // The sweep runs at 302, yet the summary says 4m10s: the span runs to the last event at 250, not
  // to the sweep.
  clock.At(302);
  agg->Sweep();
  ASSERT_EQ(emitted.Size(), 2u);
  EXPECT_EQ(emitted.At(1)->Text,
            "Port 7 down \u2014 aggregated 121 similar events from 2 hosts over 4m10s (storm ongoing)");
  EXPECT_EQ(emitted.At(1)->Hostname, "2 hosts");
}

TEST_F(AggregatorFixture, StormEndsAfterQuietTimeWithFinalSummary) {
  // An interval of 1000 seconds keeps periodic summaries out of the way, so the summary seen here
  // can only be the final one.
  Make(Enabled(60, 5, 1000, 600));
  StartStorm(0);
  clock.At(10.5);
  EXPECT_FALSE(agg->Offer(Note("Port 6 down")));
  // Quiet time counts from the last arrival, not from the start of the storm: 610.4 - 10.5 =
  // 599.9, just short of 600.
  clock.At(610.4);
  agg->Sweep();
  EXPECT_EQ(emitted.Size(), 1u) << "quiet for 599.9s only";
  clock.At(610.5);
  agg->Sweep();
  ASSERT_EQ(emitted.Size(), 2u);
  auto summary = emitted.At(1);
  EXPECT_EQ(summary->Text, "Port 6 down \u2014 aggregated 2 similar events from sw1 over 11s (storm ended)")
      << "one host: its name, not a count; 10.5s rounds up";
  EXPECT_EQ(summary->Hostname, "sw1");
  EXPECT_EQ(agg->GroupCount(), 0u);
}

TEST_F(AggregatorFixture, StormWithNothingPendingEndsSilentlyAndTheShapeStartsAfresh) {
  StartStorm(0);
  // The interval is due and the fifth arrival is still pending, so this sweep reports 1 event with
  // a span of 0 seconds.
  clock.At(300);
  agg->Sweep();
  ASSERT_EQ(emitted.Size(), 2u);
  EXPECT_EQ(emitted.At(1)->Text, "Port 5 down \u2014 aggregated 1 similar events from sw1 over 0s (storm ongoing)");
  clock.At(600);
  agg->Sweep();
  EXPECT_EQ(emitted.Size(), 2u) << "nothing pending: ends without a summary";
  EXPECT_EQ(agg->GroupCount(), 0u);

  // A new storm needs a full threshold again.
  clock.At(601);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(agg->Offer(Note("Port 1 down")));
  EXPECT_FALSE(agg->Offer(Note("Port 1 down")));
  EXPECT_EQ(emitted.Size(), 3u);
}

TEST_F(AggregatorFixture, SummaryAfterAnIdleIntervalComesAtTheNextSweep) {
  StartStorm(0);
  clock.At(250);
  EXPECT_FALSE(agg->Offer(Note("Port 7 down")));  // keeps the storm alive past 600
  clock.At(300);
  agg->Sweep();  // periodic summary; lastSummary = 300
  // The interval passes again at 600, but nothing is pending, so these sweeps stay silent. The
  // arrival at 250 prevents the storm from ending before 850.
  for (double t = 305; t < 640; t += 5) {
    clock.At(t);
    agg->Sweep();
  }
  EXPECT_EQ(emitted.Size(), 2u);
  // Already 340 seconds after the last summary, so the new arrival does not wait out another
  // interval and is reported by the next sweep.
  clock.At(640);
  EXPECT_FALSE(agg->Offer(Note("Port 3 down", "")));
  clock.At(645);
  agg->Sweep();
  ASSERT_EQ(emitted.Size(), 3u);
  EXPECT_EQ(emitted.At(2)->Text, "Port 3 down \u2014 aggregated 1 similar events from  over 0s (storm ongoing)")
      << "a single empty host name is the host text";
  EXPECT_EQ(emitted.At(2)->Hostname, "");
}

TEST_F(AggregatorFixture, IdleCountingShapesAreDroppedAfterFourWindows) {
  EXPECT_TRUE(agg->Offer(Note("Port 1 down")));
  clock.At(239.9);
  agg->Sweep();
  EXPECT_EQ(agg->GroupCount(), 1u);
  // Four windows of 60 seconds make 240, and a shape idle for exactly that long is dropped.
  clock.At(240);
  agg->Sweep();
  EXPECT_EQ(agg->GroupCount(), 0u);
  EXPECT_EQ(emitted.Size(), 0u);
}

TEST_F(AggregatorFixture, DisabledPassesEverythingAndKeepsNoState) {
  auto cfg = Enabled();
  cfg.Enabled = false;
  Make(cfg);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(agg->Offer(Note("Port 1 down")));
  EXPECT_EQ(agg->GroupCount(), 0u);
  EXPECT_EQ(emitted.Size(), 0u);
}

TEST_F(AggregatorFixture, ShutdownEmitsFinalSummariesForPendingStormsOnly) {
  StartStorm(0, "#a");
  StartStorm(0, "#b");
  clock.At(300);
  agg->Sweep();  // both summarised, nothing pending
  // Two storm notices plus two periodic summaries.
  ASSERT_EQ(emitted.Size(), 4u);
  clock.At(310);
  // Only "#a" has something pending after this; "#b" was summarised already, and "#c" is still
  // counting, so neither gets a final summary.
  EXPECT_FALSE(agg->Offer(Note("Port 8 down", "sw3", "#a")));
  EXPECT_TRUE(agg->Offer(Note("Link up", "sw3", "#c")));

  agg->Shutdown();  // never started: still flushes
  ASSERT_EQ(emitted.Size(), 5u);
  EXPECT_EQ(emitted.At(4)->Text, "Port 8 down \u2014 aggregated 1 similar events from sw3 over 0s (storm ended)");
  EXPECT_EQ(emitted.At(4)->Channel, "#a");
  EXPECT_EQ(agg->GroupCount(), 0u);
  agg->Shutdown();
  EXPECT_EQ(emitted.Size(), 5u) << "a second Shutdown finds nothing";
}

TEST_F(AggregatorFixture, SweepTaskRunsUntilShutdownAndJoins) {
  // The 5 ms period is real time, whereas windows and intervals follow the fake clock, so the task
  // wakes often but finds nothing due until the clock is moved.
  Make(Enabled(), 5ms);
  agg->Start();
  agg->Start();  // no second task
  StartStorm(0);
  clock.At(300);
  // Waits in real time, because the fake clock cannot show when the task has run.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (emitted.Size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(emitted.Size(), 2u) << "the sweep task emitted the periodic summary";
  EXPECT_NE(emitted.threads[1], std::this_thread::get_id());

  // Gives Shutdown one pending event; only a second has passed since the summary at 300, so the
  // task will not report it first.
  clock.At(301);
  EXPECT_FALSE(agg->Offer(Note("Port 9 down")));
  agg->Shutdown();
  ASSERT_EQ(emitted.Size(), 3u);
  EXPECT_NE(emitted.At(2)->Text.find("(storm ended)"), std::string::npos);
  EXPECT_EQ(emitted.threads[2], std::this_thread::get_id()) << "final summaries come from Shutdown's thread";
  // The task is gone: time passing makes nothing happen.
  clock.At(2000);
  // Long enough for about six periods, had the task still been running.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(emitted.Size(), 3u);
}

TEST_F(AggregatorFixture, DestructorStopsARunningTaskWithoutEmitting) {
  Make(Enabled(), 5ms);
  agg->Start();
  StartStorm(0);
  // The fifth arrival is still pending here, yet destruction without Shutdown discards it, leaving
  // the notice as the sole emit.
  agg.reset();
  EXPECT_EQ(emitted.Size(), 1u);
}

TEST_F(AggregatorFixture, NoLockIsHeldWhileEmitting) {
  // The emit callback re-enters the aggregator; a held lock would deadlock.
  std::atomic<int> reentered{0};
  emitted.hook = [&] {
    agg->GroupCount();
    // Uses another channel so that it never joins the storm; being offered just twice, it cannot
    // start one of its own and recurse.
    agg->Offer(Note("Nested 1", "sw1", "#other"));
    ++reentered;
  };
  StartStorm(0);
  clock.At(300);
  agg->Sweep();
  agg->Shutdown();
  // The notice and the periodic summary each run the hook once; Shutdown has nothing pending and
  // emits nothing.
  EXPECT_EQ(reentered.load(), 2);
}

TEST_F(AggregatorFixture, ConcurrentOffersLoseNothing) {
  // Several producers and the sweeper at once; the clock moves on. Every
  // swallowed notification must show up in exactly one summary.
  Make(Enabled(60, 5, 30, 600));
  // 6 * 400 = 2400 offers at 20 ms each advance the clock by 48 seconds. That is within the 60
  // second window, so exactly four pass, and past the 30 second interval, so a summary can fall in
  // the middle of the run.
  constexpr int kThreads = 6, kPerThread = 400;
  std::atomic<int> passed{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) {
      agg->Sweep();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        clock.ms += 20;  // 48s in all
        if (agg->Offer(Note("Port " + std::to_string(i) + " down", "sw" + std::to_string(t)))) ++passed;
      }
    });
  }
  // The producers finish first, then the sweeper, so that Shutdown can collect whatever is still
  // pending with no other thread at work.
  for (auto& p : producers) p.join();
  done = true;
  sweeper.join();
  agg->Shutdown();

  EXPECT_EQ(passed.load(), 4);
  const std::regex countRe(" \u2014 aggregated ([0-9]+) similar events from ");
  int notices = 0, summarised = 0, ended = 0;
  for (const auto& text : emitted.Texts()) {
    std::smatch m;
    if (text.find("message storm detected") != std::string::npos) {
      ++notices;
    } else if (std::regex_search(text, m, countRe)) {
      summarised += std::stoi(m[1]);
      if (text.find("(storm ended)") != std::string::npos) ++ended;
    } else {
      ADD_FAILURE() << "unexpected emit: " << text;
    }
  }
  EXPECT_EQ(notices, 1);
  // 2400 - 4 = 2396, including the arrival that the notice replaced. A lost update would make the
  // sum smaller, and a double report larger.
  EXPECT_EQ(summarised, kThreads * kPerThread - 4);
  // Zero is allowed because Shutdown stays silent when a sweep has already reported the last
  // event.
  EXPECT_LE(ended, 1);
}

TEST(AggregatorWithManagerTest, StormNoticeAndSummaryReachTheOutputsInsteadOfTheFlood) {
  LogCapture log;
  auto manager = NewManager(log.logger);
  auto out = std::make_shared<RecordingOutput>("rocketchat");
  ASSERT_TRUE(manager->RegisterOutput(out).ok());
  // The manager is handed the aggregator below, so a strong pointer back to it in the callback
  // could keep both alive for good.
  std::weak_ptr<Manager> weak = manager;
  auto agg = NewAggregator(Enabled(), log.logger, [weak](const CallContext& ctx, std::shared_ptr<const Notification> n) {
    if (auto m = weak.lock()) {
      // SendDirect is used because Send offers to the aggregator, and its own notices must not be
      // fed back into it.
      EXPECT_TRUE(m->SendDirect(ctx, std::move(n)).ok());
    }
  });
  manager->SetAggregator(agg);
  agg->Start();
  const auto ctx = CallContext::Background();
  // Send reports success for absorbed notifications too, so producers cannot tell that a storm is
  // running.
  for (int i = 1; i <= 30; ++i) EXPECT_TRUE(manager->Send(ctx, Note("Port " + std::to_string(i) + " down")).ok());
  ASSERT_EQ(out->SentCount(), 5u) << "four delivered, then the storm notice";
  EXPECT_NE(out->Sent()[4]->Text.find("message storm detected"), std::string::npos);
  agg->Shutdown();
  // Of the 30 sent, four were delivered and 26 absorbed, the fifth among them. No clock is passed
  // in, so the sends must finish fast enough for the span to read 0s.
  ASSERT_EQ(out->SentCount(), 6u);
  EXPECT_EQ(out->Sent()[5]->Text,
            "Port 30 down \u2014 aggregated 26 similar events from sw1 over 0s (storm ended)");
  EXPECT_TRUE(manager->Close().ok());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The status page's view of running storms: only storming shapes, with the
// count since the start (summaries do not reset it), the hosts and the age.
TEST_F(AggregatorFixture, StormsListsRunningStormsWithCountHostsAndAge) {
  EXPECT_TRUE(agg->Storms().empty());
  StartStorm(0);
  clock.At(10);
  ASSERT_FALSE(agg->Offer(Note("Port 6 down", "sw2")));
  ASSERT_TRUE(agg->Offer(Note("Something else")));  // counting, not storming
  const std::vector<StormView> storms = agg->Storms();
  ASSERT_EQ(storms.size(), 1u);
  EXPECT_EQ(storms[0].text, "Port 6 down");
  // Counts the fifth arrival and "Port 6 down", but not the four that passed; the text shown is
  // the latest one, and the age runs from the start of the storm.
  EXPECT_EQ(storms[0].count, 2);
  EXPECT_EQ(storms[0].hosts, (std::vector<std::string>{"sw1", "sw2"}));
  EXPECT_EQ(storms[0].seconds, 10);
  EXPECT_EQ(storms[0].channel, "#ops");
}

}  // namespace
}  // namespace vantrel
