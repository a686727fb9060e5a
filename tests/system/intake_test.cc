// Drives the built service from outside: util-linux logger and raw sockets send
// syslog over loopback TCP, and the metrics page must count every message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "config_text.h"
#include "support/metrics_scrape.h"
#include "support/net_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vantrel::systest::ConfigText;
using vantrel::testsupport::FreePort;
using vantrel::testsupport::MetricValue;
using vantrel::testsupport::WaitFor;

// The service running in a temporary directory with its own config; stopped
// with SIGTERM (then SIGKILL) at the end.
class Service {
 public:
  Service() {
    dir_ = fs::temp_directory_path() / ("vantrel-intake-" + std::to_string(::getpid()) + "-" + std::to_string(FreePort()));
    fs::create_directories(dir_);
    syslogPort = FreePort();
    metricsPort = FreePort();
    ConfigText config(syslogPort, metricsPort);
    config.server_extra = "    max_message_size: 1024\n";
    config.logging.level = "info";
    config.chat_extra = "    enabled: false\n";
    config.extra = "plugins: []\n";
    std::ofstream(dir_ / "config.yaml") << config.Render();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const std::string log = (dir_ / "service.log").string();
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      if (f == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(127);
      const std::string cfg = (dir_ / "config.yaml").string();
      ::execl(VANTREL_BINARY, VANTREL_BINARY, "--config", cfg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, 20s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Stops the service and returns its exit status (-1 if killed).
  int Stop() {
    ::kill(pid_, SIGTERM);
    const bool exited = WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, 20s);
    pid_ = -1;
    return exited && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string Log() const {
    std::ifstream in(dir_ / "service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A counter from the metrics page; -1 while the page is not served.
  double Counter(const std::string& name) const { return MetricValue(metricsPort, name); }
  bool Ready() const {
    return WaitFor([&] { return Counter("vantrel_messages_received_total") >= 0 && Log().find("TCP server started") != std::string::npos; }, 15s);
  }

  int syslogPort = 0;
  int metricsPort = 0;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
};

void SendRaw(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

TEST(IntakeSystemTest, LoggerMessagesAreCountedAndBadInputIsSurvived) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "util-linux logger not installed";
  Service svc;
  ASSERT_TRUE(svc.Ready()) << svc.Log();

  for (int i = 0; i < 5; ++i) {
    const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(svc.syslogPort) +
                            " -t vtsys 'system test message " + std::to_string(i) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return svc.Counter("vantrel_messages_processed_total") == 5; }, 10s))
      << svc.Counter("vantrel_messages_processed_total") << "\n" << svc.Log();
  EXPECT_EQ(svc.Counter("vantrel_messages_received_total"), 5);

  // Garbage, an oversized frame (limit 1024), a half frame and a message that
  // does not parse: none of it stops the service, and a good sender after it
  // is still served.
  SendRaw(svc.syslogPort, std::string("\x00\xff garbage\n", 11));
  SendRaw(svc.syslogPort, "5000 " + std::string(5000, 'x') + "17 <13>1 - - - - - -");
  SendRaw(svc.syslogPort, "300 <13>1 - half");
  SendRaw(svc.syslogPort, "9 not valid");
  ASSERT_EQ(std::system(("logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(svc.syslogPort) +
                         " -t vtsys 'after the bad input'")
                            .c_str()),
            0);
  // Processed: 5 + the good frame after the oversized one + the logger line.
  ASSERT_TRUE(WaitFor([&] { return svc.Counter("vantrel_messages_processed_total") == 7; }, 10s)) << svc.Log();
  // Received: + oversized, the good frame, "not valid", the last logger line.
  EXPECT_EQ(svc.Counter("vantrel_messages_received_total"), 9);
  // Failed: garbage (framing), oversized, "not valid".
  EXPECT_EQ(svc.Counter("vantrel_messages_failed_total"), 3);

  EXPECT_EQ(svc.Stop(), 0);
  const std::string log = svc.Log();
  EXPECT_NE(log.find("Corrupt octet-counted framing, closing connection"), std::string::npos) << log;
  EXPECT_NE(log.find("Dropping oversized frame"), std::string::npos);
  EXPECT_NE(log.find("Failed to parse syslog message"), std::string::npos);
  EXPECT_NE(log.find("Shutting down TCP server"), std::string::npos);
}

}  // namespace
