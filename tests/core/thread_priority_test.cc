#include "core/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace vantrel {
namespace {

// The nice value belongs to the calling thread alone: the thread that lowers
// its priority runs at kBackgroundNice, the rest of the process as before.
TEST(ThreadPriorityTest, LowersOnlyTheCallingThread) {
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int inside = -100;
  std::thread t([&] {
    ASSERT_TRUE(SetThisThreadNice(kBackgroundNice).ok());
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  t.join();
  EXPECT_EQ(inside, std::max(before, kBackgroundNice));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

}  // namespace
}  // namespace vantrel
