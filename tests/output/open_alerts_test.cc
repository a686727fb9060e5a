/*
 * Exercises the store of alerts that still wait for their recovery, first in memory and then
 * through its state file. An entry goes through Raise, RecordPost, Resolve and Answered: Resolve
 * hands the alert out once, and Answered drops the entry when no recovery is left to post. The
 * file tests reload what an earlier store wrote and feed in damaged content. The fixture gives
 * each test its own directory and captures the log, since some outcomes are visible only there.
 */
#include "output/open_alerts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "metrics/shared_metrics.h"
#include "output/log_capture.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

struct OpenAlertsFixture : ::testing::Test {
  // The process id and the test name keep runs in parallel processes out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("open-alerts-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Nothing creates the "state" directory up front, so a store that is to write here has to make
  // it itself.
  std::string path = (dir / "state" / "open-alerts.json").string();
  LogCapture log;

  // Cleaning before the test as well removes what an aborted run with the same process id left
  // behind.
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }

  void WriteFile(const std::string& content) {
    fs::create_directories(dir / "state");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(OpenAlertsFixture, AnAlertIsAnsweredOnceAndForgottenWhenItsRecoveryIsPosted) {
  auto store = OpenAlerts::Load("", log.logger);
  EXPECT_FALSE(store->Resolve("k").has_value()) << "nothing open";
  store->Raise("k", 100, "down");
  store->Raise("k", 200, "down again");  // still open: the first time counts
  store->NoteChannel("k", "#net");
  store->RecordPost("k", "#net", "id-1");
  EXPECT_EQ(store->ChannelOf("k"), "#net");

  std::optional<OpenAlert> a = store->Resolve("k");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Opened, 100);
  EXPECT_EQ(a->Summary, "down");
  EXPECT_FALSE(store->Resolve("k").has_value()) << "answered once";
  EXPECT_EQ(store->PostID("k", "#net"), "id-1") << "kept until the recovery is posted";
  store->Answered("k");
  EXPECT_EQ(store->Size(), 0u);

  // Raised again after its answer: a new alert with a new time.
  store->Raise("k", 300, "down");
  store->Answered("k");  // not resolved: stays
  ASSERT_EQ(store->Size(), 1u);
  // Opened is 300 and not 100, which shows that the first entry was really gone and not merely
  // reopened.
  EXPECT_EQ(store->Resolve("k")->Opened, 300);
}

TEST_F(OpenAlertsFixture, AnAlertRaisedAgainBeforeItsAnswerIsPostedKeepsItsEntry) {
  // Down, up, down, up arrive before the chat server took any of them.
  auto store = OpenAlerts::Load("", log.logger);
  store->Raise("k", 1, "down");
  ASSERT_TRUE(store->Resolve("k"));
  store->Raise("k", 2, "down");
  // Two recoveries are now waiting to be posted, so it takes two Answered calls to remove the
  // entry: the size is 1 after the first and 0 after the second.
  ASSERT_TRUE(store->Resolve("k"));
  store->RecordPost("k", "#net", "id-1");
  store->Answered("k");  // the first up is posted
  EXPECT_EQ(store->Size(), 1u) << "the second down still needs its post id";
  // A later post to the same channel replaces the recorded id.
  store->RecordPost("k", "#net", "id-2");
  EXPECT_EQ(store->PostID("k", "#net"), "id-2");
  store->Answered("k");
  EXPECT_EQ(store->Size(), 0u);
}

TEST_F(OpenAlertsFixture, LeastRecentlyUsedKeysAreDroppedAndCounted) {
  auto store = OpenAlerts::Load("", log.logger, 3);
  // Comparing the difference makes the check independent of what the counter held before.
  const double before = OpenAlertEvictedValue();
  store->Raise("a", 1, "");
  store->Raise("b", 2, "");
  store->Raise("c", 3, "");
  store->RecordPost("a", "#x", "id");  // "a" used again: "b" is now the oldest
  store->Raise("d", 4, "");
  std::vector<std::string> keys;
  for (const auto& alert : store->Snapshot()) keys.push_back(alert.Key);
  // Snapshot lists the least recently used key first. After "b" is evicted, "c" is the oldest,
  // then "a" because of its RecordPost, then "d".
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(OpenAlertEvictedValue() - before, 1.0);
}

TEST_F(OpenAlertsFixture, EveryChangeReachesTheFileAndIsReadBack) {
  {
    // The inner scope destroys this store before the same file is loaded again below.
    auto store = OpenAlerts::Load(path, log.logger);
    EXPECT_EQ(log.Record("No state file yet, starting empty").value("state", ""), "open alerts") << "missing is empty";
    store->Raise("links/sw7/xe-0/0/1", 1700000000000000000, "sw7: went down \"quoted\"");
    store->NoteChannel("links/sw7/xe-0/0/1", "#net");
    store->RecordPost("links/sw7/xe-0/0/1", "#net", "msg-1");
    store->Raise("bgp/down/r1", 5, "r1");
    // Resolved but not yet answered, so the entry must stay in the file. After the reload it still
    // counts towards the size of 2, yet Resolve gives nothing for it.
    ASSERT_TRUE(store->Resolve("bgp/down/r1"));
    store->Sync();  // on disk now, before the store goes away
    auto decoded = DecodeOpenAlerts(ReadFile(path));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, store->Snapshot());
    // Other users of the machine get no access to the file at all.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_all, fs::perms::none);
  }
  auto again = OpenAlerts::Load(path, log.logger);
  ASSERT_EQ(again->Size(), 2u);
  EXPECT_EQ(again->PostID("links/sw7/xe-0/0/1", "#net"), "msg-1");
  EXPECT_FALSE(again->Resolve("bgp/down/r1").has_value()) << "still answered";
  EXPECT_EQ(log.Record("Open alerts loaded").value("count", 0), 2);
}

TEST_F(OpenAlertsFixture, ACorruptFileIsSetAsideAndTheStoreStartsEmpty) {
  // Valid JSON is not enough: another version, a missing list or key, a fractional time, a post id
  // that is not a string, a repeated key and a negative count each condemn the whole file. An
  // empty file is corrupt too, unlike a missing one.
  const char* files[] = {
      "",
      "not json",
      "[]",
      R"({"version":2,"alerts":[]})",
      R"({"version":1})",
      R"({"version":1,"alerts":[{"opened":1}]})",
      R"({"version":1,"alerts":[{"key":"k","opened":1.5}]})",
      R"({"version":1,"alerts":[{"key":"k","opened":1,"posts":{"#c":7}}]})",
      R"({"version":1,"alerts":[{"key":"k","opened":1},{"key":"k","opened":2}]})",
      R"({"version":1,"alerts":[{"key":"k","opened":1,"pending":-1}]})",
  };
  for (const char* content : files) {
    WriteFile(content);
    // A fresh capture for each round keeps Record from finding the message of an earlier one.
    LogCapture capture;
    auto store = OpenAlerts::Load(path, capture.logger);
    EXPECT_EQ(store->Size(), 0u) << content;
    const auto record = capture.Record("State file is corrupt, set aside; starting empty");
    EXPECT_EQ(record.value("level", ""), "error") << content;
    EXPECT_EQ(record.value("state", ""), "open alerts") << content;
    EXPECT_EQ(record.value("moved_to", ""), path + ".corrupt") << content;
    // Each round uses the same ".corrupt" name, so setting a file aside has to replace the one
    // already there.
    EXPECT_EQ(ReadFile(path + ".corrupt"), content);
  }
}

TEST(OpenAlertsFile, EncodesWhatItDecodes) {
  // The second entry holds the harder values: a non-ASCII key, a negative time and an empty post
  // id beside a filled one.
  const std::vector<OpenAlert> alerts = {
      {"a", 1, "x", {}, false, 0},
      {"b/\xC3\xA9", -5, "", {{"#one", "id1"}, {"#two", ""}}, true, 2},
  };
  const std::string text = EncodeOpenAlerts(alerts);
  auto decoded = DecodeOpenAlerts(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, alerts);
  EXPECT_TRUE(DecodeOpenAlerts(R"({"version":1,"alerts":[],"later":{"x":1}})").ok()) << "unknown members ignored";
}

}  // namespace
}  // namespace vantrel
