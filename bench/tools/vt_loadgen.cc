// vt_loadgen: a syslog load sender for loopback measurements of the service.
// It sends a pre-framed corpus of realistic RFC 5424 messages over N TCP
// connections to a loopback address, stops after --count messages or
// --seconds, and, with --metrics-port, waits until the service's
// vantrel_messages_received_total / processed_total have grown by the number
// sent and reports the end-to-end rate. Only loopback addresses are accepted.
//
//   vt_loadgen --port 6514 --connections 4 --count 5000000 --seconds 60 --metrics-port 9090
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../corpus.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 601;
  int connections = 4;
  int64_t count = 1000000;
  double seconds = 30;
  int metricsPort = 0;
  std::string metricsPath = "/metrics";
};

void Usage() {
  std::fprintf(stderr,
               "usage: vt_loadgen [--host 127.0.0.1|::1] [--port N] [--connections N] [--count N]\n"
               "                  [--seconds S] [--metrics-port N] [--metrics-path /metrics]\n");
}

bool IsLoopback(const std::string& host, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Reads one counter from the metrics page; -1 when unavailable.
double ReadCounter(const Options& o, const std::string& name) {
  httplib::Client cli(o.host == "::1" ? "[::1]" : o.host, o.metricsPort);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get(o.metricsPath.c_str());
  if (!res || res->status != 200) return -1;
  std::istringstream in(res->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") o.host = val();
    else if (a == "--port") o.port = std::atoi(val().c_str());
    else if (a == "--connections") o.connections = std::atoi(val().c_str());
    else if (a == "--count") o.count = std::atoll(val().c_str());
    else if (a == "--seconds") o.seconds = std::atof(val().c_str());
    else if (a == "--metrics-port") o.metricsPort = std::atoi(val().c_str());
    else if (a == "--metrics-path") o.metricsPath = val();
    else {
      Usage();
      return 2;
    }
  }
  sockaddr_storage addr;
  socklen_t addrLen = 0;
  if (!IsLoopback(o.host, addr, addrLen)) {
    std::fprintf(stderr, "vt_loadgen: only loopback addresses are allowed, not %s\n", o.host.c_str());
    return 2;
  }
  if (o.connections < 1 || o.count < 1 || o.seconds <= 0 || o.seconds > 3600) {
    Usage();
    return 2;
  }
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(o.port));
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(o.port));

  // One pre-framed block of 4000 messages (about 1 MB), with frame ends so a
  // final partial block ends on a frame boundary.
  const auto messages = vantrel::bench::SyslogMessages(4000);
  std::string block;
  std::vector<size_t> frameEnds;
  for (const auto& m : messages) {
    block += std::to_string(m.size()) + " " + m;
    frameEnds.push_back(block.size());
  }

  double receivedBefore = -1, processedBefore = -1;
  if (o.metricsPort > 0) {
    receivedBefore = ReadCounter(o, "vantrel_messages_received_total");
    processedBefore = ReadCounter(o, "vantrel_messages_processed_total");
    if (receivedBefore < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
  }

  std::atomic<int64_t> sent{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    const int64_t share = o.count / o.connections + (c < o.count % o.connections ? 1 : 0);
    threads.emplace_back([&, share] {
      int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
        std::perror("vt_loadgen: connect");
        failed = true;
        if (fd >= 0) ::close(fd);
        return;
      }
      int64_t left = share;
      while (left > 0 && Clock::now() < deadline) {
        const size_t frames = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(frameEnds.size())));
        const size_t bytes = frameEnds[frames - 1];
        size_t off = 0;
        while (off < bytes) {
          ssize_t n = ::send(fd, block.data() + off, bytes - off, MSG_NOSIGNAL);
          if (n <= 0) {
            std::perror("vt_loadgen: send");
            failed = true;
            ::close(fd);
            return;
          }
          off += static_cast<size_t>(n);
        }
        left -= static_cast<int64_t>(frames);
        sent += static_cast<int64_t>(frames);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    });
    // Closing waits for the server to read everything, so the per-connection
    // threads end when the server has consumed their stream.
  }
  for (auto& t : threads) t.join();
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t total = sent.load();
  std::printf("sent %lld messages over %d connections in %.3f s: %.0f msgs/s (%.1f MB/s)\n",
              static_cast<long long>(total), o.connections, sendSeconds, static_cast<double>(total) / sendSeconds,
              static_cast<double>(total) * static_cast<double>(block.size()) / static_cast<double>(frameEnds.size()) /
                  sendSeconds / 1e6);

  if (o.metricsPort > 0 && receivedBefore >= 0) {
    double received = 0, processed = 0;
    const auto waitEnd = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < waitEnd) {
      received = ReadCounter(o, "vantrel_messages_received_total") - receivedBefore;
      processed = ReadCounter(o, "vantrel_messages_processed_total") - processedBefore;
      if (received >= static_cast<double>(total) && processed >= static_cast<double>(total)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double e2e = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("service counted received +%.0f, processed +%.0f of %lld sent; end to end %.3f s: %.0f msgs/s\n",
                received, processed, static_cast<long long>(total), e2e, processed / e2e);
    if (processed < static_cast<double>(total)) failed = true;
  }
  return failed ? 1 : 0;
}
