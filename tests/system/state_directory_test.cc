// One service per state directory: a second service started on the state
// directory of a running one exits at once with status 1, naming the first's
// pid, and touches nothing there; the first keeps its control socket and
// still answers `vantrel silence`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config_text.h"
#include "service_process.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

std::string Config(int port) {
  ConfigText c(port, 0);
  c.logging = {"info", "text", "stdout"};
  return c.Render();
}

TEST(StateDirectoryTest, ASecondServiceOnTheSameDirectoryExitsAndTheFirstRunsOn) {
  TempDir dir;
  dir.Write("first.yaml", Config(FreePort()));
  dir.Write("second.yaml", Config(FreePort()));
  const std::string state = dir.File("state");  // both take it from STATE_DIRECTORY

  ServiceProcess first({{"-c", dir.File("first.yaml")}, dir.path(), {}});
  ASSERT_TRUE(first.WaitForLine({"Control socket listening"}, seconds(20))) << first.Stdout();
  ASSERT_TRUE(first.WaitForLine({"TCP server started"}, seconds(20))) << first.Stdout();

  RunResult second = RunToEnd({{"-c", dir.File("second.yaml")}, dir.path(), {}}, seconds(20));
  EXPECT_EQ(second.status, 1);
  const std::string expected =
      "state directory " + state + " is in use by another vantrel process (pid " + std::to_string(first.pid()) + ")";
  EXPECT_NE(second.out.find(expected), std::string::npos) << second.out << second.err;
  EXPECT_EQ(second.out.find("Control socket"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("TCP server started"), std::string::npos) << second.out;

  EXPECT_TRUE(std::filesystem::exists(state + "/control.sock"));
  RunResult listed = RunToEnd({{"-c", dir.File("first.yaml"), "silence", "list"}, dir.path(), {}}, seconds(20));
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(seconds(30)), 0) << first.Stdout();
  // The directory is free again once the first has gone.
  ServiceProcess third({{"-c", dir.File("second.yaml")}, dir.path(), {}});
  EXPECT_TRUE(third.WaitForLine({"TCP server started"}, seconds(20))) << third.Stdout();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(seconds(30)), 0) << third.Stdout();
}

}  // namespace
}  // namespace vantrel::systest
