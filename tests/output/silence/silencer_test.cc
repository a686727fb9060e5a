/*
 * Runs a Silencer on a temporary state file, with a clock the tests set by hand and a callback
 * that collects what it posts. Offer says whether a notification may go out. One that is held back
 * is tallied by channel and host, and when the silence ends, or its weekly window closes, the
 * tallies become one summary per channel. That can happen through Expire, or on a Tick after time
 * has moved on or a reload has dropped the silence. Instances on the same path share nothing but
 * the file, which is how the tests play a restart.
 */
#include "output/silence/silencer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "core/file.h"
#include "output/log_capture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// In nanoseconds, the unit in which `now` counts.
constexpr int64_t kMinute = 60LL * 1000000000;

// Dereferences without a check, so it is fit only for literals known to parse.
int64_t At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The key links an alert to its later recovery. With an empty key `resolves` has no effect.
std::shared_ptr<Notification> Alert(const std::string& host, const std::string& channel, std::string key = "",
                                    bool resolves = false) {
  auto n = NewNotification(channel, host + " link down");
  n->WithHostname(host).WithPluginID("linkstates");
  if (!key.empty()) n->WithAlertKey(std::move(key), resolves);
  return n;
}

// The callbacks given to a Silencer point back into this fixture. Silencers are locals of the test
// bodies, so they are gone before the members they use.
class SilencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantrel-silences-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "silences.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The clock callback reads `now` at each call, so assigning to `now` moves time for a Silencer
  // that already exists. `path` is handed over at construction, so a test that wants another file
  // sets it first. `posted` has no lock: the test that starts the background task reads it only
  // after Stop.
  std::unique_ptr<Silencer> Make() {
    auto s = std::make_unique<Silencer>(
        log.logger, [this] { return now; }, [this](std::shared_ptr<const Notification> n) { posted.push_back(n); },
        path);
    s->Load();
    return s;
  }
  // Start is left out, and Add then counts from the current time. With the fixture's clock at
  // 10:00, an end of 12:00 gives a silence of two hours, and an end of 09:00 is refused.
  static SilenceConfig ForSw7(const std::string& end) {
    SilenceConfig d;
    d.Host = "^sw7$";
    d.Comment = "core switch upgrade";
    d.End = end;
    return d;
  }
  // Channel and text are joined so that one comparison checks where a summary went, what it says
  // and in which order it came.
  std::vector<std::string> PostedTexts() const {
    std::vector<std::string> out;
    for (const auto& n : posted) out.push_back(n->Channel + " " + n->Text);
    return out;
  }

  fs::path dir;
  std::string path;
  LogCapture log;
  int64_t now = At("2026-12-18T10:00:00Z");
  std::vector<std::shared_ptr<const Notification>> posted;
};

TEST_F(SilencerTest, HoldsBackMatchesAndSummarisesPerChannelWhenExpired) {
  auto s = Make();
  auto id = s->Add(ForSw7("2026-12-18T12:00:00Z"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s->Offer(Alert("sw7", "#net")));
  EXPECT_FALSE(s->Offer(Alert("sw7", "#core")));
  EXPECT_TRUE(s->Offer(Alert("sw8", "#net")));
  EXPECT_EQ(log.Count("Notification silenced"), 4u);
  EXPECT_EQ(log.Record("Notification silenced").value("silence_id", ""), *id);
  ASSERT_EQ(s->List().size(), 1u);
  // The total over both channels: 3 on #net and 1 on #core.
  EXPECT_EQ(s->List()[0].held, 4);

  // Expire posts the summaries itself, with no Tick needed. #core comes out ahead of #net although
  // #net had the first notification.
  ASSERT_TRUE(s->Expire(*id).ok());
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#core Silence 'core switch upgrade' ended: 1 notification held back (sw7: 1)",
                               "#net Silence 'core switch upgrade' ended: 3 notifications held back (sw7: 3)"}));
  // Once expired, the silence neither holds anything back nor shows in the list, and its id can't
  // be expired a second time.
  EXPECT_TRUE(s->Offer(Alert("sw7", "#net")));
  EXPECT_TRUE(s->List().empty());
  EXPECT_FALSE(s->Expire(*id).ok());
}

TEST_F(SilencerTest, SummaryNamesHostsMostFirst) {
  SilenceConfig d = ForSw7("2026-12-18T12:00:00Z");
  d.Host = "^sw[78]$";
  auto s = Make();
  ASSERT_TRUE(s->Add(d).ok());
  for (int i = 0; i < 35; ++i) (void)s->Offer(Alert("sw7", "#net"));
  for (int i = 0; i < 2; ++i) (void)s->Offer(Alert("sw8", "#net"));
  // Exactly the end, which is no longer part of the window, so this Tick already closes the
  // silence. The summary adds up both hosts, 35 + 2 = 37.
  now = At("2026-12-18T12:00:00Z");
  s->Tick();
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#net Silence 'core switch upgrade' ended: 37 notifications held back (sw7: 35, sw8: 2)"}));
  EXPECT_TRUE(s->List().empty());
}

// A recovery whose alert nobody saw would only confuse, so the key of a held-back alert is
// remembered beyond the end of the silence.
TEST_F(SilencerTest, RecoveryOfAHeldBackAlertIsHeldBackToo) {
  auto s = Make();
  auto id = s->Add(ForSw7("2026-12-18T12:00:00Z"));
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net", "linkstates/sw7/xe-0/0/1")));
  EXPECT_TRUE(s->Offer(Alert("sw9", "#net", "linkstates/sw9/xe-0/0/1")));
  ASSERT_TRUE(s->Expire(*id).ok());
  // After the silence: the answer to the held-back alert still stays away,
  // once; the answer to an alert that was posted goes out.
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net", "linkstates/sw7/xe-0/0/1", true)));
  // The recovery before this one used up the remembered key, so the same key now passes.
  EXPECT_TRUE(s->Offer(Alert("sw7", "#net", "linkstates/sw7/xe-0/0/1", true)));
  EXPECT_TRUE(s->Offer(Alert("sw9", "#net", "linkstates/sw9/xe-0/0/1", true)));
}

TEST_F(SilencerTest, SilencesTalliesAndKeysSurviveARestart) {
  {
    auto s = Make();
    ASSERT_TRUE(s->Add(ForSw7("2026-12-18T12:00:00Z")).ok());
    // Only the first of the five carries a key, so the file has to bring back both a tally of 5
    // and the key k1.
    for (int i = 0; i < 5; ++i) (void)s->Offer(Alert("sw7", "#net", i == 0 ? "k1" : ""));
    s->Stop();  // writes the tallies
  }
  // A new instance on the same path. It still holds back sw7, and the held-back recovery of k1
  // counts as well, so the summary says 5 + 2 = 7.
  auto s = Make();
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net")));
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net", "k1", true)));
  now = At("2026-12-18T12:00:01Z");
  s->Tick();
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#net Silence 'core switch upgrade' ended: 7 notifications held back (sw7: 7)"}));
  // The end is stored: a third start has nothing left.
  posted.clear();
  auto third = Make();
  third->Tick();
  EXPECT_TRUE(third->List().empty());
  EXPECT_TRUE(posted.empty());
}

TEST_F(SilencerTest, CorruptFileIsSetAsideNotFatal) {
  { std::ofstream(path) << "{\"version\":1,\"silences\":[{\"id\":\"x\""; }
  // The stream above is a temporary, closed at the end of its statement, so the cut-off JSON is on
  // disk before Make loads it.
  auto s = Make();
  EXPECT_EQ(log.Count("State file is corrupt, set aside; starting empty"), 1u);
  EXPECT_EQ(log.Record("State file is corrupt, set aside; starting empty").value("level", ""), "error");
  EXPECT_EQ(log.Record("State file is corrupt, set aside; starting empty").value("state", ""), "silences");
  EXPECT_TRUE(fs::exists(path + ".corrupt"));
  EXPECT_TRUE(s->List().empty());
  // Moving the bad file away leaves the path free: a new silence can be stored, and the next
  // instance reads it back.
  ASSERT_TRUE(s->Add(ForSw7("2026-12-18T12:00:00Z")).ok());
  auto again = Make();
  EXPECT_EQ(again->List().size(), 1u);
}

// One valid silence is stored first, so that a refused Add has something it could damage. The file
// must stay the same byte for byte, and the list must keep its one entry.
TEST_F(SilencerTest, RefusedAddChangesNothing) {
  auto s = Make();
  ASSERT_TRUE(s->Add(ForSw7("2026-12-18T12:00:00Z")).ok());
  auto before = ReadFileBounded(path, 1 << 20);
  ASSERT_TRUE(before.ok());
  SilenceConfig bad = ForSw7("2026-12-18T09:00:00Z");  // ends before now (its start)
  EXPECT_FALSE(s->Add(bad).ok());
  bad = ForSw7("2026-12-18T12:00:00Z");
  bad.Host.clear();
  auto refused = s->Add(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("no matcher"), std::string::npos);
  EXPECT_EQ(*ReadFileBounded(path, 1 << 20), *before);
  EXPECT_EQ(s->List().size(), 1u);
}

// A silence that can't be stored must not take effect either, or it would vanish at the next
// start. After the refusal the list is empty and sw7 passes.
TEST_F(SilencerTest, UnwritableFileRefusesTheAdd) {
  std::ofstream(dir / "plain") << "x";
  struct Case {
    const char* name;
    std::string path;
    bool keptDirectory;
  } cases[] = {
      {"its directory cannot be made", (dir / "plain" / "silences.json").string(), false},
      // A file that could not be read at start is never overwritten.
      {"unreadable at start", (dir / "unreadable.json").string(), true},
  };
  // A directory stands where the file should be, so reading it fails. The "keep" inside shows
  // afterwards that it was neither replaced nor moved aside.
  fs::create_directories(dir / "unreadable.json" / "keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = c.path;
    auto s = Make();
    auto r = s->Add(ForSw7("2026-12-18T12:00:00Z"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("silence not stored"), std::string::npos);
    EXPECT_TRUE(s->List().empty());
    EXPECT_TRUE(s->Offer(Alert("sw7", "#net")));
    EXPECT_EQ(fs::is_directory(path + "/keep"), c.keptDirectory);
  }
}

// A weekly silence does not end for good, so the closing of its window is what triggers the
// summary. While the window is open, at 09:30, a Tick posts nothing.
TEST_F(SilencerTest, WeeklyConfiguredSilenceSummarisesWhenItsWindowCloses) {
  SilenceConfig d;
  d.Comment = "wednesday work";
  d.Plugin = "linkstates";
  d.Days = {"wed"};
  d.From = "09:00";
  d.To = "10:00";
  auto compiled = CompileConfiguredSilences({d});
  ASSERT_TRUE(compiled.ok());
  EXPECT_EQ((*compiled)[0]->ID(), ConfigSilenceID(d));
  auto s = Make();
  s->SetConfigured(*compiled);
  now = At("2026-12-16T09:30:00Z");
  EXPECT_FALSE(s->Offer(Alert("sw1", "#net")));
  s->Tick();
  EXPECT_TRUE(posted.empty());
  // 09:30 plus 30 minutes is 10:00, the first instant outside the window.
  now += 30 * kMinute;
  EXPECT_TRUE(s->Offer(Alert("sw1", "#net")));
  s->Tick();
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#net Silence 'wednesday work' ended: 1 notification held back (sw1: 1)"}));
  // This silence comes from the configuration and was not made with Add; Expire refuses its id.
  EXPECT_FALSE(s->Expire((*compiled)[0]->ID()).ok());
}

TEST_F(SilencerTest, ReloadThatDropsASilenceSummarisesIt) {
  SilenceConfig d = ForSw7("2026-12-18T12:00:00Z");
  auto s = Make();
  s->SetConfigured(*CompileConfiguredSilences({d}));
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net")));
  // The new list replaces the old one, so an empty list drops the silence. Its tally must outlive
  // it until the summary is posted.
  s->SetConfigured({});
  EXPECT_TRUE(s->Offer(Alert("sw7", "#net")));
  s->Tick();
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#net Silence 'core switch upgrade' ended: 1 notification held back (sw7: 1)"}));
}

TEST_F(SilencerTest, ChannelMatcherSeesTheChannelAfterTheMappings) {
  SilenceConfig d = ForSw7("2026-12-18T12:00:00Z");
  // With the host matcher gone, the channel alone decides. sw7 on #net is held back because the
  // routing sends it to #core-net, while sw8 on #net stays there and passes.
  d.Host.clear();
  d.Channel = "#core-net";
  auto s = Make();
  s->SetRouting([](const Notification& n) { return n.Hostname == "sw7" ? "#core-net" : n.Channel; });
  ASSERT_TRUE(s->Add(d).ok());
  EXPECT_FALSE(s->Offer(Alert("sw7", "#net")));
  EXPECT_TRUE(s->Offer(Alert("sw8", "#net")));
  EXPECT_FALSE(s->Offer(Alert("sw8", "#core-net")));
}

// Offers on many threads while the task ticks and writes the file: every
// held-back notification is counted once.
TEST_F(SilencerTest, CountsStayExactUnderConcurrentOffersAndTicks) {
  auto s = Make();
  auto id = s->Add(ForSw7("2026-12-18T12:00:00Z"));
  ASSERT_TRUE(id.ok());
  // A tick every millisecond makes ticks and file writes likely to fall between the offers.
  s->Start(std::chrono::milliseconds(1));
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int t = 0; t < 4; ++t) {
    // The keys differ by thread and round, so the stored state grows while it is being written.
    // Four threads of 200 rounds give 800 notifications held back for sw7 and 800 passed for sw8.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        (void)s->Offer(Alert("sw7", "#net", "k" + std::to_string(t) + "-" + std::to_string(i)));
        if (s->Offer(Alert("sw8", "#net"))) ++passed;
      }
    });
  }
  // Joining before Expire puts all 800 into a single summary; an offer made later would pass
  // instead of being counted.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->Expire(*id).ok());
  s->Stop();
  EXPECT_EQ(passed.load(), 800);
  EXPECT_EQ(PostedTexts(), (std::vector<std::string>{
                               "#net Silence 'core switch upgrade' ended: 800 notifications held back (sw7: 800)"}));
}

// Apart from its comment, the bad entry differs from the good one only in its time zone. A zone is
// thus checked even when the entry has no weekly window.
TEST(SilenceConfigured, FirstErrorNamesTheEntry) {
  SilenceConfig good;
  good.Host = "x";
  good.End = "2030-01-01T00:00:00Z";
  SilenceConfig bad = good;
  bad.Comment = "typo";
  bad.TimeZone = "Europe/Berlinn";
  auto r = CompileConfiguredSilences({good, bad});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("silence silences[1] ('typo'): "), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vantrel
