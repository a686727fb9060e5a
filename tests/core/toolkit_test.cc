/*
 * Checks the shared tools for background ticks, file access and rate limiting. The periodic task
 * runs on its own thread and the real clock, so its tests poll with a limit or leave wide margins.
 * The token bucket takes the time as an argument, so its tests step through minutes without
 * sleeping and can compare exact waits. The file tests work in a directory of their own and
 * compare error texts, since callers see the failed operation and path there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/periodic_task.h"
#include "core/text.h"
#include "core/token_bucket.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Polls every 2 ms until the condition holds or the limit has passed. The condition is tested
// before the clock, so one that already holds returns at once; the full 5 s are spent only on a
// failure.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vt-toolkit-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // The result is dropped on purpose, so a failed cleanup does not fail a test. The quoted path
  // comes from the fixed template above and holds no quote itself.
  ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PeriodicTask, TicksTriggersAndStops) {
  // Atomic because the callback runs on the task's thread while the test reads the count.
  std::atomic<int> ticks{0};
  PeriodicTask task;
  task.Start(10ms, [&] { ++ticks; });
  EXPECT_TRUE(WaitFor([&] { return ticks >= 3; }));
  task.Stop();
  // Read once Stop has returned, so a higher value later can only mean a tick after Stop. The 30
  // ms that follow are three periods long.
  const int after = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after) << "no tick after Stop";
  task.Stop();  // idempotent
  task.Start(10ms, [&] { ++ticks; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after) << "a stopped task never starts again";

  std::atomic<int> triggered{0};
  PeriodicTask slow;
  // With a period of an hour, a tick within the wait can come only from Trigger.
  slow.Start(1h, [&] { ++triggered; });
  slow.Trigger();
  EXPECT_TRUE(WaitFor([&] { return triggered == 1; }));
}

TEST(PeriodicTask, FinalTickAndErrorsKeepTheTaskAlive) {
  std::atomic<int> ticks{0};
  std::atomic<int> errors{0};
  // A plain string, though the task's thread writes it: the test reads it only after Stop, when no
  // tick is running any more.
  std::string lastError;
  {
    PeriodicTask task;
    task.Start(
        5ms,
        [&] {
          // The count goes up before the throw, so only the first tick fails and the later ones
          // show that the task lives on.
          if (++ticks == 1) throw std::runtime_error("boom");
        },
        PeriodicTask::OnStop::kFinalTick, [&](std::string_view what) {
          lastError = std::string(what);
          ++errors;
        });
    EXPECT_TRUE(WaitFor([&] { return ticks >= 3; })) << "a throwing tick does not end the task";
    task.Stop();
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(lastError, "boom");

  std::atomic<int> final{0};
  PeriodicTask once;
  // The hour-long period leaves the final tick as the only one that can run, which makes the count
  // exactly 1.
  once.Start(1h, [&] { ++final; }, PeriodicTask::OnStop::kFinalTick);
  once.Stop();
  EXPECT_EQ(final, 1) << "the final tick runs before Stop returns";
}

TEST(PeriodicTask, ZeroPeriodUsesTheFallback) {
  std::atomic<int> ticks{0};
  PeriodicTask task;
  // A period of zero is replaced by the last argument. In 70 ms a 20 ms period gives about three
  // ticks; the bounds of 1 and 5 allow for a slow machine, while a loop without a wait would go
  // far past 5.
  task.Start(0s, [&] { ++ticks; }, PeriodicTask::OnStop::kNoTick, nullptr, 20ms);
  std::this_thread::sleep_for(70ms);
  task.Stop();
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 5) << "no spinning";
}

TEST(File, DurableWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = JoinPath(dir.path(), "state.json");
  ASSERT_FALSE(WriteFileDurably(path, "old", 0644));
  ASSERT_FALSE(WriteFileDurably(path, "new content", 0644));
  EXPECT_EQ(Slurp(path), "new content");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The write bits of group and others are cleared on both sides and so left out of the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // A target whose directory is missing fails and names the temporary file.
  Error err = WriteFileDurably(JoinPath(dir.path(), "missing/x.json"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir.path() + "/missing/x.json.tmp: no such file or directory");

  // A rename onto a directory fails; the old target and no temporary remain.
  const std::string sub = JoinPath(dir.path(), "sub");
  ASSERT_FALSE(MakeDirs(JoinPath(sub, "inner")));
  err = WriteFileDurably(sub, "data", 0644);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The system's reason after the last colon is not
  // compared.
  EXPECT_EQ(err.message().rfind("rename " + sub + ".tmp " + sub + ": ", 0), 0u) << err.message();
  EXPECT_NE(::access((sub + ".tmp").c_str(), F_OK), 0);
}

TEST(File, BoundedReadAndDirectories) {
  TempDir dir;
  const std::string path = JoinPath(dir.path(), "f");
  ASSERT_FALSE(WriteFileDurably(path, std::string(100, 'x'), 0644));
  auto whole = ReadFileBounded(path, 100);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 100u);
  // The bound is inclusive: 100 bytes pass a bound of 100 and fail one of 99.
  auto tooBig = ReadFileBounded(path, 99);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "read " + path + ": file larger than 99 bytes");
  EXPECT_EQ(tooBig.error().kind(), Error::Kind::kTooLarge);
  const Error isDir = ReadFileBounded(dir.path(), 10).error();
  EXPECT_EQ(isDir.message(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(isDir.kind(), Error::Kind::kOther);
  const Error missing = ReadFileBounded(path + "-none", 10).error();
  EXPECT_EQ(missing.message(), "open " + path + "-none: no such file or directory");
  EXPECT_TRUE(missing.IsNotFound());
  ASSERT_EQ(::symlink((path + "-nowhere").c_str(), (path + "-dangling").c_str()), 0);
  EXPECT_TRUE(ReadFileBounded(path + "-dangling", 10).error().IsNotFound()) << "a dangling link reads as missing";

  EXPECT_FALSE(MakeDirs(JoinPath(dir.path(), "a/b/c")));
  EXPECT_FALSE(MakeDirs(JoinPath(dir.path(), "a/b/c"))) << "an existing directory is fine";
  // The parent here is a regular file, so the directory cannot be made, and the message names the
  // path that failed.
  EXPECT_EQ(MakeDirs(JoinPath(path, "below")).message(), "mkdir " + path + "/below: not a directory");

  EXPECT_EQ(DirName("/var/lib/x.json"), "/var/lib");
  EXPECT_EQ(DirName("x.json"), ".");
  EXPECT_EQ(DirName("/x.json"), "/");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  // An empty directory adds no slash; "/b" would point to the root instead of the current
  // directory.
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(Text, NeutralizeMentions) {
  EXPECT_EQ(NeutralizeMentions("plain"), "plain");
  // A zero-width space (E2 80 8B) follows each "@", so the text looks the same but no longer reads
  // as a mention. The literal is split before "all" because 'a' is a hex digit and would be taken
  // into the \x8B escape.
  EXPECT_EQ(NeutralizeMentions("@all @@x"), "@\xE2\x80\x8B" "all @\xE2\x80\x8B@\xE2\x80\x8Bx");
}

TEST(TokenBucket, RefillsAtRateAndCapsAtCapacity) {
  // Two tokens a second, at most two held, and full at the start.
  TokenBucket bucket(2, 2);
  // One second ahead, so that the time points passed in lie after the bucket's own creation.
  const auto t0 = TokenBucket::Clock::now() + 1s;
  EXPECT_TRUE(bucket.AllowAt(t0));
  EXPECT_TRUE(bucket.AllowAt(t0));
  EXPECT_FALSE(bucket.AllowAt(t0));
  // The bucket is empty and one token takes 1/2 s at this rate.
  EXPECT_EQ(bucket.WaitTime(t0), 500ms);
  EXPECT_TRUE(bucket.AllowAt(t0 + 600ms));  // 1.2 tokens
  // One of the 1.2 tokens was spent just before, and the remaining 0.2 does not pay for a call.
  EXPECT_FALSE(bucket.AllowAt(t0 + 600ms));
  EXPECT_TRUE(bucket.AllowAt(t0 + 10s));  // held at 2
  EXPECT_TRUE(bucket.AllowAt(t0 + 10s));
  EXPECT_FALSE(bucket.AllowAt(t0 + 10s));

  TokenBucket never(0, 0);
  EXPECT_FALSE(never.Allow());
  // Without a refill no wait would be long enough, which is reported as the largest duration.
  EXPECT_EQ(never.WaitTime(TokenBucket::Clock::now()), TokenBucket::Clock::duration::max());
}

// Once a minute per key; a full table first forgets the keys whose minute is
// over, so a key still inside its minute keeps being held back.
TEST(TokenBucket, KeyedOncePerIntervalWithABoundedTable) {
  // One token per 60 s, one held per key, and room for two keys.
  KeyedTokenBuckets perKey(1.0 / 60, 1, 2);
  const auto t0 = TokenBucket::Clock::now() + 1s;
  EXPECT_TRUE(perKey.AllowAt("a", t0));
  EXPECT_FALSE(perKey.AllowAt("a", t0 + 30s));
  EXPECT_TRUE(perKey.AllowAt("b", t0 + 30s));
  // The refused call at 30 s did not restart the wait: 61 s after the last allowed call the token
  // is back.
  EXPECT_TRUE(perKey.AllowAt("a", t0 + 61s));
  // b was last allowed 65 s ago and has its token back, so forgetting it changes nothing. a was
  // allowed 34 s ago, and forgetting it would let it through too early.
  EXPECT_TRUE(perKey.AllowAt("c", t0 + 95s));  // full: b's minute is over, b goes
  EXPECT_EQ(perKey.size(), 2u);
  EXPECT_FALSE(perKey.AllowAt("a", t0 + 95s));  // a stayed, still inside its minute
}

}  // namespace
}  // namespace vantrel
