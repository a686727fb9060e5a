#include "runtime/state_lock.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(StateLockTest, OneHolderAtATimeAndTheSecondLearnsItsPid) {
  char tmpl[] = "/tmp/vt-state-lock-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string dir = root + "/state";  // made by the lock

  auto first = StateLock::Acquire(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  std::ifstream in(dir + "/lock");
  std::string pid;
  std::getline(in, pid);
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // Every open of the file is a lock of its own: this process is refused too.
  auto second = StateLock::Acquire(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "state directory " + dir + " is in use by another vantrel process (pid " + pid + ")");

  first->reset();
  auto third = StateLock::Acquire(dir);
  EXPECT_TRUE(third.ok()) << third.error().message();
  third->reset();

  // A directory that cannot be made is an error of its own.
  std::ofstream(root + "/plain") << "x";
  auto refused = StateLock::Acquire(root + "/plain/state");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "state directory " + root + "/plain/state: mkdir " + root +
                                           "/plain/state: not a directory");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantrel
