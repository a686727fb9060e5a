#include "intake/poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = Poller::Clock;

// An entry on its own eventfd, readable once written to.
struct Item : PollEntry {
  explicit Item(int id) : id(id) { fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Item() { ::close(fd); }
  void MakeReadable() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  int id;
};

// What the handler was given, in order.
class Recorder {
 public:
  struct Call {
    int id;
    uint32_t events;
    Clock::time_point at;
  };
  void Record(PollEntry& e, uint32_t events) {
    std::lock_guard lock(mu_);
    calls_.push_back({static_cast<Item&>(e).id, events, Clock::now()});
    cv_.notify_all();
  }
  // The calls once there are `n`, or what there is after `limit`.
  std::vector<Call> Await(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(poller_.Start([](std::string_view what) { ADD_FAILURE() << what; }).ok()); }
  void TearDown() override { poller_.Stop(); }

  Recorder recorder_;
  Poller poller_{"vt-test-io", [this](PollEntry& e, uint32_t events) { recorder_.Record(e, events); }};
};

// Deadlines are kept per lane; an entry armed out of order within its lane
// and one in another lane that is due before the deadline the thread sleeps
// towards are both handed on at their own time, in deadline order.
TEST_F(PollerTest, DeadlinesInOrderAcrossLanes) {
  Item a(1), b(2), c(3);
  const auto t0 = Clock::now();
  ASSERT_TRUE(poller_.Arm(a, EPOLLIN, t0 + 600ms, 1).ok());
  std::this_thread::sleep_for(50ms);  // the thread now sleeps towards a's deadline
  ASSERT_TRUE(poller_.Arm(b, EPOLLIN, t0 + 150ms, 0).ok());
  ASSERT_TRUE(poller_.Arm(c, EPOLLIN, t0 + 300ms, 1).ok());
  EXPECT_EQ(poller_.ArmedCount(), 3u);
  const auto calls = recorder_.Await(3);
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<int> order{calls[0].id, calls[1].id, calls[2].id};
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  for (const auto& call : calls) EXPECT_EQ(call.events, 0u) << call.id;
  EXPECT_GE(calls[0].at, t0 + 150ms);
  EXPECT_LT(calls[0].at, t0 + 450ms);  // not held back until a's deadline
  EXPECT_GE(calls[2].at, t0 + 600ms);
  EXPECT_EQ(poller_.ArmedCount(), 0u);

  // An entry whose deadline passed has left the epoll set: readiness no
  // longer reports it.
  b.MakeReadable();
  EXPECT_EQ(recorder_.Await(4, 200ms).size(), 3u);
}

// Readiness before the deadline hands the entry on once (one-shot): it stays
// quiet while readable until armed again, and its deadline no longer counts.
TEST_F(PollerTest, ReadinessHandsOnOncePerArm) {
  Item d(4);
  ASSERT_TRUE(poller_.Arm(d, EPOLLIN, Clock::now() + 300ms, 1).ok());
  d.MakeReadable();
  auto calls = recorder_.Await(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].events & EPOLLIN, 0u);
  EXPECT_EQ(recorder_.Await(2, 500ms).size(), 1u);  // neither again nor at the old deadline

  ASSERT_TRUE(poller_.Arm(d, EPOLLIN, Clock::time_point::max(), 1).ok());
  calls = recorder_.Await(2);
  ASSERT_EQ(calls.size(), 2u);  // still readable: at once
  EXPECT_NE(calls[1].events & EPOLLIN, 0u);
  poller_.Remove(d);
}

}  // namespace
}  // namespace vantrel
