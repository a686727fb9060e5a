// The metrics port and the profiling listener of the running service under
// stray clients: with 512 idle connections and 32 clients sending a request
// a byte a second (64 and 8 on the profiling listener), the probes and the
// profiling index still answer within a second; a body over 64 KiB is
// refused with 413 before a byte of it is sent; idle connections are closed
// by the server; the service raises its own open-file limit to hold them.
// Loopback only; every client and wait is bounded and ends with the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>

#include "config_text.h"
#include "service_process.h"

namespace vantrel::systest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TCP connection to 127.0.0.1:`port`; -1 when it failed.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` has passed.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string reply;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

struct Reply {
  std::string text;  // "" when nothing came back
  std::chrono::milliseconds took{0};
  int status() const {
    // "HTTP/1.1 200 OK"
    if (text.size() < 12 || text.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(text.c_str() + 9);
  }
};

// Sends `request` on a new connection and reads the reply until the server
// closes, at most 3 seconds.
Reply Exchange(int port, const std::string& request) {
  Reply r;
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return r;
  for (size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  r.text = ReadToEnd(fd, 3s);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return r;
}

Reply Get(int port, const std::string& path) {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// Connections that a careless or hostile client leaves open: `idle` ones
// that never send a byte, and `trickling` ones that send a request one byte
// a second from a thread of their own (for at most a minute).
class StrayClients {
 public:
  StrayClients(int port, int idle, int trickling) {
    for (int i = 0; i < idle; i++) {
      if (int fd = Connect(port); fd >= 0) idle_.push_back(fd);
    }
    for (int i = 0; i < trickling; i++) {
      if (int fd = Connect(port); fd >= 0) trickling_.push_back(fd);
    }
    thread_ = std::thread([this] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";
      const auto end = Clock::now() + 60s;
      for (size_t i = 0; i < request.size() && !stop_ && Clock::now() < end; i++) {
        for (int fd : trickling_) (void)::send(fd, &request[i], 1, MSG_NOSIGNAL);
        sent_ = static_cast<int>(i + 1);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 1s, [this] { return stop_.load(); });
      }
    });
  }
  ~StrayClients() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : trickling_) ::close(fd);
  }

  size_t idle() const { return idle_.size(); }
  size_t trickling() const { return trickling_.size(); }
  int bytes_sent() const { return sent_; }

  // How many idle connections the server has closed (reads end of file).
  size_t ClosedByServer() const {
    size_t closed = 0;
    for (int fd : idle_) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) closed++;
    }
    return closed;
  }

 private:
  std::vector<int> idle_, trickling_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Raises this process's soft open-file limit to the hard one; the hard one.
rlim_t RaiseOwnFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max;
}

TEST(StrayClientsTest, ProbesAnswerWithinASecondAndLargeBodiesAreRefused) {
  const rlim_t hard = RaiseOwnFileLimit();
  ASSERT_GE(hard, 1024u) << "the test needs about 700 descriptors";
  TempDir dir;
  const int syslog = FreePort(), metrics = FreePort(), profiling = FreePort();
  ConfigText config(syslog, metrics);
  config.metrics_extra = "    profiling_listen: 127.0.0.1:" + std::to_string(profiling) + "\n";
  dir.Write("vantrel.yaml", config.Render());
  // The service starts with a soft limit of 256 descriptors, too few for
  // the connections below unless it raises its own limit.
  std::unique_ptr<ServiceProcess> service;
  {
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    service = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"-c", "vantrel.yaml"}, dir.path(), {}});
    setrlimit(RLIMIT_NOFILE, &saved);
  }
  ServiceProcess& p = *service;
  ASSERT_TRUE(p.WaitForLine({"msg=\"TCP server started\""}, 20s)) << p.Stdout() << p.Stderr();
  ASSERT_EQ(Get(metrics, "/ready").status(), 200) << p.Stdout();
  ASSERT_EQ(Get(profiling, "/debug/pprof/").status(), 200) << p.Stdout();

  {
    StrayClients metrics_stray(metrics, 512, 32);
    StrayClients profiling_stray(profiling, 64, 8);
    ASSERT_EQ(metrics_stray.idle(), 512u);
    ASSERT_EQ(metrics_stray.trickling(), 32u);
    ASSERT_EQ(profiling_stray.idle() + profiling_stray.trickling(), 72u);

    struct Probe {
      int port;
      const char* path;
      const char* body_has;
    };
    const Probe probes[] = {
        {metrics, "/metrics", "# TYPE vantrel_uptime_seconds gauge"},
        {metrics, "/health", "\"status\":"},
        {metrics, "/ready", "{\"status\":\"ready\"}"},
        {profiling, "/debug/pprof/", "href=\"profile\""},
        {profiling, "/debug/pprof/cmdline", "vantrel"},
    };
    std::chrono::milliseconds slowest{0};
    // Three rounds a second apart, all before the server's 5-second idle
    // timeout could have closed the idle connections.
    for (int round = 0; round < 3; round++) {
      for (const Probe& probe : probes) {
        SCOPED_TRACE(std::string(probe.path) + " round " + std::to_string(round));
        const Reply r = Get(probe.port, probe.path);
        EXPECT_EQ(r.status(), 200) << r.text;
        EXPECT_THAT(r.text, HasSubstr(probe.body_has));
        EXPECT_LT(r.took, 1s);
        slowest = std::max(slowest, r.took);
      }
      std::this_thread::sleep_for(1s);
    }
    std::printf("slowest answer with %zu idle and %zu trickling clients: %lld ms\n",
                metrics_stray.idle() + profiling_stray.idle(),
                metrics_stray.trickling() + profiling_stray.trickling(), static_cast<long long>(slowest.count()));
    // The trickling clients were still at it.
    EXPECT_GE(metrics_stray.bytes_sent(), 3);

    // Bodies: the headers alone are sent for the large ones, so a reply
    // proves the server did not wait for the body.
    const std::string small(1024, 'x');
    struct Body {
      int port;
      std::string request;
      int status;  // 0: closed without a reply
    };
    const Body bodies[] = {
        {metrics, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 413},
        {metrics, "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 413},
        {metrics, "PUT /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413},
        {metrics, "POST /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1024\r\n\r\n" + small,
         200},
        {metrics,
         "POST /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("10000\r\n") + std::string(65536, 'x') + "\r\n10\r\n" + std::string(16, 'x') + "\r\n",
         0},
        {profiling, "POST /debug/pprof/ HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 413},
    };
    for (const Body& b : bodies) {
      SCOPED_TRACE(b.request.substr(0, b.request.find("\r\n\r\n")));
      const Reply r = Exchange(b.port, b.request);
      EXPECT_EQ(r.status(), b.status) << r.text;
      // The server closed the connection (a body left unread is not waited for).
      EXPECT_LT(r.took, 1s);
    }

    // Idle connections are closed by the server, not kept for ever.
    EXPECT_TRUE(testsupport::WaitFor([&] { return metrics_stray.ClosedByServer() == metrics_stray.idle(); }, 10s,
                                     100ms))
        << metrics_stray.ClosedByServer() << " of " << metrics_stray.idle() << " closed";
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return profiling_stray.ClosedByServer() == profiling_stray.idle(); }, 5s, 100ms));
  }

  // The service raised its soft limit to the hard one.
  EXPECT_THAT(Get(metrics, "/metrics").text, HasSubstr("\nprocess_max_fds " + std::to_string(hard) + "\n"));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
}

}  // namespace
}  // namespace vantrel::systest
