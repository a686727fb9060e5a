/*
 * Checks the listen address parser directly and the profiling listener over real HTTP on loopback.
 * Fixture starts a listener on port 0, so the kernel picks a free port, and its clients read that
 * port back through BoundPort, where 0 means that listening failed. The captured log explains
 * failed assertions and also serves as a signal: the tests that need a recording in progress poll
 * it for the "Recording CPU profile" line before taking their next step.
 */
#include "metrics/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/net_util.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;

TEST(ListenAddressTest, ParsesTheUsualForms) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error is expected
    int port;
    const char* error;
  };
  // An error message repeats the whole input before the reason, so "localhost:" yields "address
  // localhost:: invalid port", where the first colon belongs to the input and the second is the
  // separator.
  const Case cases[] = {
      {"127.0.0.1:6060", "127.0.0.1", 6060, ""},
      {":6060", "", 6060, ""},
      {"localhost:6060", "localhost", 6060, ""},
      {"[::1]:6060", "::1", 6060, ""},
      {"0.0.0.0:0", "0.0.0.0", 0, ""},
      {"6060", nullptr, 0, "address 6060: missing port in address"},
      {"localhost:", nullptr, 0, "address localhost:: invalid port"},
      {"localhost:http", nullptr, 0, "address localhost:http: invalid port"},
      {"localhost:65536", nullptr, 0, "address localhost:65536: invalid port"},
      {"::1:6060", nullptr, 0, "address ::1:6060: too many colons in address"},
      {"[::1:6060", nullptr, 0, "address [::1:6060: missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = ParseListenAddress(c.addr);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.error);
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->host, c.host);
      EXPECT_EQ(parsed->port, c.port);
    }
  }
}

// The members are destroyed in reverse order, so the listener goes before this reference to the
// log it writes to.
struct Fixture {
  std::shared_ptr<MemoryLogWriter> log = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<ProfilingListener> listener;

  explicit Fixture(const std::string& addr = "127.0.0.1:0") {
    listener = StartProfilingListener(addr, Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log));
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", listener->BoundPort());
    // Leaves room for the one and two second recordings; the 30 second one would outlast it, but
    // Stop is expected to end that first.
    c.set_read_timeout(20);
    return c;
  }
};

TEST(ProfilingListenerTest, IndexListsTheProfilesAndNothingElseIsServed) {
  Fixture f;
  ASSERT_NE(f.listener->BoundPort(), 0) << f.log->Text();
  EXPECT_TRUE(f.log->Contains({"Starting profiling listener", "addr=\"127.0.0.1:0\""})) << f.log->Text();
  for (const char* path : {"/debug/pprof/", "/debug/pprof"}) {
    auto res = f.Client().Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
    EXPECT_THAT(res->body, HasSubstr("href=\"profile\""));
    EXPECT_THAT(res->body, HasSubstr("seconds="));
  }
  for (const char* path : {"/", "/metrics", "/health", "/ready", "/debug/pprof/heap"}) {
    auto res = f.Client().Get(path);
    // A result is true once any response has arrived, even a 404, so transport failures and wrong
    // statuses are reported separately.
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto cmdline = f.Client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("test_metrics"));
}

TEST(ProfilingListenerTest, RecordsACpuProfileForTheRequestedSeconds) {
  Fixture f;
  ASSERT_NE(f.listener->BoundPort(), 0) << f.log->Text();
  std::atomic<bool> done{false};
  // The profiler samples consumed CPU time, so one thread has to stay busy; volatile keeps its
  // loop from being optimised away.
  std::thread burner([&] {
    volatile uint64_t x = 0;
    while (!done) x = x * 31 + 7;
  });
  auto start = std::chrono::steady_clock::now();
  auto res = f.Client().Get("/debug/pprof/profile?seconds=1");
  auto took = std::chrono::steady_clock::now() - start;
  // Stop and join the burner before the first ASSERT, because returning with a joinable
  // std::thread would terminate the program.
  done = true;
  burner.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"profile\"");
  // The gperftools CPU profile header: words 0, 3 (header size), 0 (version).
  ASSERT_GT(res->body.size(), 5 * sizeof(uintptr_t));
  // The words are pointer-sized, 24 bytes in all on a 64-bit build, and are copied out because the
  // body's buffer promises no alignment for them.
  uintptr_t header[3];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  // The profile ends with the process's memory map, which pprof needs.
  EXPECT_THAT(res->body, HasSubstr("test_metrics"));
}

TEST(ProfilingListenerTest, OneProfileAtATime) {
  Fixture f;
  ASSERT_NE(f.listener->BoundPort(), 0) << f.log->Text();
  int first_status = 0;
  std::thread first([&] {
    if (auto res = f.Client().Get("/debug/pprof/profile?seconds=2")) first_status = res->status;
  });
  // Wait until the first one is recording (it logs when it starts).
  for (int i = 0; i < 200 && !f.log->Contains({"Recording CPU profile"}); i++) {
    // At most 200 polls of 10 ms, so a recording that never starts holds the test up for about two
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = f.Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  // The join also makes first_status readable here without an atomic; it would still be 0 had no
  // response come.
  first.join();
  EXPECT_EQ(first_status, 200);
}

TEST(ProfilingListenerTest, BadSecondsAreRefused) {
  Fixture f;
  ASSERT_NE(f.listener->BoundPort(), 0) << f.log->Text();
  // An empty value counts as a bad one, not as a missing parameter, and 601 is refused although it
  // is a whole number.
  for (const char* q : {"abc", "1.5", "601", ""}) {
    auto res = f.Client().Get(std::string("/debug/pprof/profile?seconds=") + q);
    ASSERT_TRUE(res) << q;
    EXPECT_EQ(res->status, 400) << q;
  }
}

TEST(ProfilingListenerTest, StopCutsAProfileShort) {
  Fixture f;
  ASSERT_NE(f.listener->BoundPort(), 0) << f.log->Text();
  std::thread request([&] { f.Client().Get("/debug/pprof/profile?seconds=30"); });
  for (int i = 0; i < 200 && !f.log->Contains({"Recording CPU profile"}); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  f.listener->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The thread uses f by reference, so it must finish before f is destroyed.
  request.join();
}

TEST(ProfilingListenerTest, FailureToListenIsLoggedAndHarmless) {
  testsupport::PortHolder taken;
  ASSERT_NE(taken.port(), 0);
  // One address fails when binding, the other already when parsing; both must still give a
  // listener object that reports port 0 and accepts Stop.
  for (std::string addr : {"127.0.0.1:" + std::to_string(taken.port()), std::string("nonsense")}) {
    SCOPED_TRACE(addr);
    Fixture f(addr);
    EXPECT_EQ(f.listener->BoundPort(), 0);
    EXPECT_TRUE(f.log->Contains({"Starting profiling listener"}));
    EXPECT_TRUE(f.log->Contains({"profiling listener failed", "error="})) << f.log->Text();
    f.listener->Stop();
  }
}

}  // namespace
}  // namespace vantrel
