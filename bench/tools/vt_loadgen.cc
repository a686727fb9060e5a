// vt_loadgen: a syslog load sender for loopback measurements of the service.
// It sends a pre-framed corpus of realistic RFC 5424 messages over N TCP
// connections to a loopback address, stops after --count messages or
// --seconds, and, with --metrics-port, waits until the service's
// vantrel_messages_received_total / processed_total have grown by the number
// sent and reports the end-to-end rate. Only loopback addresses are accepted.
//
//   vt_loadgen --port 6514 --connections 4 --count 5000000 --seconds 60 --metrics-port 9090
//
// With --idle N it measures what many mostly idle senders cost. After a
// shorter warm-up run it makes --cycles cycles of: --rounds full-speed runs
// as above; N more connections opened at --idle-rate per second (below the
// service's fixed limit of 100 new connections per second) and held open,
// each sending one message every --idle-interval seconds; --rounds
// full-speed runs while they are held; the idle connections closed. A last
// --rounds runs without them follow. Alternating keeps a change in the
// machine's other load from falling on one side only. It prints the median
// full-speed rate with and without them, and with --pid the service's CPU
// time per message, its peak RSS (VmHWM), its RSS before and after the idle
// connections were first opened, and its thread count. The service needs
// max_connections above N + the full-speed connections.
//
//   vt_loadgen --port 6514 --metrics-port 9090 --count 2000000 --idle 10000 --pid $(pidof vantrel)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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
  int idle = 0;
  double idleRate = 90;
  double idleInterval = 30;
  int pid = 0;
  int cycles = 2;
  int rounds = 3;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vt_loadgen [--host 127.0.0.1|::1] [--port N] [--connections N] [--count N]\n"
               "                  [--seconds S] [--metrics-port N] [--metrics-path /metrics]\n"
               "                  [--idle N [--idle-rate R] [--idle-interval S] [--pid P] [--cycles C]\n"
               "                  [--rounds R]]\n");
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

// A number from /proc/<pid>/status ("VmHWM", "VmRSS": kB; "Threads"); -1
// when unavailable.
long ProcStatus(int pid, const std::string& key) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// CPU seconds (user and system) the process has used so far; -1 when
// unavailable.
double ProcCPUSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The soft descriptor limit raised to the hard one.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int Connect(const sockaddr_storage& addr, socklen_t addrLen) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    const ssize_t sent = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    off += static_cast<size_t>(sent);
  }
  return true;
}

// The corpus, pre-framed: one block of 4000 messages (about 1 MB) with the
// end of every frame, so that a final partial block ends on a frame boundary.
struct Corpus {
  std::string block;
  std::vector<size_t> frameEnds;
  std::string Frame(size_t i) const {
    const size_t begin = i == 0 ? 0 : frameEnds[i - 1];
    return block.substr(begin, frameEnds[i] - begin);
  }
};

// One full-speed run.
struct RunResult {
  int64_t sent = 0;
  double sendSeconds = 0;
  double endToEndSeconds = 0;  // until the service had processed them; 0: not measured
  double serviceCPU = -1;      // the service's CPU seconds meanwhile (--pid)
  bool failed = false;
};

// Messages the idle connections have sent so far (they are counted by the
// service too, so the end-to-end wait allows for them).
std::atomic<int64_t> idleSent{0};

RunResult FullSpeed(const Options& o, const sockaddr_storage& addr, socklen_t addrLen, const Corpus& corpus) {
  RunResult result;
  double processedBefore = -1;
  if (o.metricsPort > 0) {
    processedBefore = ReadCounter(o, "vantrel_messages_processed_total");
    if (processedBefore < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
  }
  const int64_t idleBefore = idleSent.load();
  const double cpuBefore = ProcCPUSeconds(o.pid);

  std::atomic<int64_t> sent{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    const int64_t share = o.count / o.connections + (c < o.count % o.connections ? 1 : 0);
    threads.emplace_back([&, share] {
      const int fd = Connect(addr, addrLen);
      if (fd < 0) {
        std::perror("vt_loadgen: connect");
        failed = true;
        return;
      }
      int64_t left = share;
      while (left > 0 && Clock::now() < deadline) {
        const size_t frames = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(corpus.frameEnds.size())));
        if (!SendAll(fd, corpus.block.data(), corpus.frameEnds[frames - 1])) {
          std::perror("vt_loadgen: send");
          failed = true;
          ::close(fd);
          return;
        }
        left -= static_cast<int64_t>(frames);
        sent += static_cast<int64_t>(frames);
      }
      // Closing waits for the server to read everything, so the
      // per-connection threads end when the server has consumed their stream.
      ::shutdown(fd, SHUT_WR);
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  result.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.sent = sent.load();
  result.failed = failed.load();

  if (processedBefore >= 0) {
    double processed = 0;
    const auto waitEnd = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < waitEnd) {
      processed = ReadCounter(o, "vantrel_messages_processed_total") - processedBefore;
      const double want = static_cast<double>(result.sent + idleSent.load() - idleBefore);
      if (processed >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.endToEndSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (processed < static_cast<double>(result.sent)) result.failed = true;
  }
  if (cpuBefore >= 0) result.serviceCPU = ProcCPUSeconds(o.pid) - cpuBefore;
  return result;
}

double Rate(const RunResult& r) {
  return static_cast<double>(r.sent) / (r.endToEndSeconds > 0 ? r.endToEndSeconds : r.sendSeconds);
}

double CPUPerMillion(const RunResult& r) { return r.serviceCPU / static_cast<double>(r.sent) * 1e6; }

void Print(const char* label, const Options& o, const RunResult& r) {
  std::printf("%-26s %lld messages over %d connections: sent in %.3f s", label, static_cast<long long>(r.sent),
              o.connections, r.sendSeconds);
  if (r.endToEndSeconds > 0) std::printf(", processed after %.3f s", r.endToEndSeconds);
  std::printf(": %.0f msgs/s", Rate(r));
  if (r.serviceCPU >= 0) std::printf(", service CPU %.2f s per million", CPUPerMillion(r));
  std::printf("%s\n", r.failed ? " (FAILED)" : "");
}

// Idle connections: opened at `rate` per second and each sending one
// message every `interval` seconds, spread evenly, until Stop.
class IdleSenders {
 public:
  IdleSenders(const sockaddr_storage& addr, socklen_t addrLen, const Corpus& corpus)
      : addr_(addr), addrLen_(addrLen), corpus_(corpus) {}
  ~IdleSenders() { Close(); }

  // Opens `n` connections; false when one could not be opened.
  bool Open(int n, double rate) {
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      next += step;
      const int fd = Connect(addr_, addrLen_);
      if (fd < 0) {
        std::perror("vt_loadgen: idle connect");
        return false;
      }
      fds_.push_back(fd);
      if ((i + 1) % 1000 == 0) std::printf("  %d idle connections open\n", i + 1);
      std::fflush(stdout);
    }
    return true;
  }

  void StartTrickle(double interval) {
    trickle_ = std::thread([this, interval] {
      const auto step = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(interval / static_cast<double>(fds_.size())));
      auto next = Clock::now();
      for (size_t i = 0; !stop_.load(); i = (i + 1) % fds_.size()) {
        std::this_thread::sleep_until(next);
        next += step;
        const std::string frame = corpus_.Frame(i % corpus_.frameEnds.size());
        if (SendAll(fds_[i], frame.data(), frame.size())) idleSent += 1;
      }
    });
  }

  // Connections the service has closed (rate limit, read timeout).
  int ClosedByService() const {
    int closed = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++closed;
    }
    return closed;
  }

  void Close() {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  const sockaddr_storage addr_;
  const socklen_t addrLen_;
  const Corpus& corpus_;
  std::vector<int> fds_;
  std::thread trickle_;
  std::atomic<bool> stop_{false};
};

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
    else if (a == "--idle") o.idle = std::atoi(val().c_str());
    else if (a == "--idle-rate") o.idleRate = std::atof(val().c_str());
    else if (a == "--idle-interval") o.idleInterval = std::atof(val().c_str());
    else if (a == "--pid") o.pid = std::atoi(val().c_str());
    else if (a == "--cycles") o.cycles = std::atoi(val().c_str());
    else if (a == "--rounds") o.rounds = std::atoi(val().c_str());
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
  if (o.connections < 1 || o.count < 1 || o.seconds <= 0 || o.seconds > 3600 || o.idle < 0 || o.idleRate <= 0 ||
      o.idleRate > 100 || o.idleInterval <= 0 || o.cycles < 1 || o.rounds < 1) {
    Usage();
    return 2;
  }
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(o.port));
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(o.port));

  Corpus corpus;
  for (const auto& m : vantrel::bench::SyslogMessages(4000)) {
    corpus.block += std::to_string(m.size()) + " " + m;
    corpus.frameEnds.push_back(corpus.block.size());
  }

  if (o.idle == 0) {
    const RunResult r = FullSpeed(o, addr, addrLen, corpus);
    std::printf("sent %lld messages over %d connections in %.3f s: %.0f msgs/s (%.1f MB/s)\n",
                static_cast<long long>(r.sent), o.connections, r.sendSeconds,
                static_cast<double>(r.sent) / r.sendSeconds,
                static_cast<double>(r.sent) * static_cast<double>(corpus.block.size()) /
                    static_cast<double>(corpus.frameEnds.size()) / r.sendSeconds / 1e6);
    if (r.endToEndSeconds > 0) {
      std::printf("service processed all %lld; end to end %.3f s: %.0f msgs/s\n", static_cast<long long>(r.sent),
                  r.endToEndSeconds, Rate(r));
    }
    return r.failed ? 1 : 0;
  }

  const rlim_t fdLimit = RaiseDescriptorLimit();
  if (fdLimit < static_cast<rlim_t>(o.idle + o.connections + 64)) {
    std::fprintf(stderr, "vt_loadgen: %d idle connections need more descriptors than the limit of %llu\n", o.idle,
                 static_cast<unsigned long long>(fdLimit));
    return 2;
  }

  // A first, shorter run that is not counted: the service's caches and pools
  // warm up.
  Options warmUp = o;
  warmUp.count = std::max<int64_t>(o.count / 4, o.connections);
  (void)FullSpeed(warmUp, addr, addrLen, corpus);

  // Runs without and with the idle connections alternate, so that a change in
  // the machine's other load affects both sides alike; medians are compared.
  std::vector<RunResult> without, with;
  bool failed = false;
  auto runs = [&](const char* label, std::vector<RunResult>& into) {
    for (int i = 0; i < o.rounds; ++i) {
      into.push_back(FullSpeed(o, addr, addrLen, corpus));
      Print(label, o, into.back());
      failed = failed || into.back().failed;
    }
  };
  long rssBefore = -1, rssIdle = -1, threadsBefore = -1, threadsIdle = -1, threadsWith = -1;
  int closed = 0;
  int64_t trickled = 0;
  for (int cycle = 0; cycle < o.cycles; ++cycle) {
    runs("without idle connections:", without);
    if (cycle == 0) {
      rssBefore = ProcStatus(o.pid, "VmRSS");
      threadsBefore = ProcStatus(o.pid, "Threads");
    }
    std::printf("opening %d idle connections at %.0f per second ...\n", o.idle, o.idleRate);
    std::fflush(stdout);
    IdleSenders idle(addr, addrLen, corpus);
    if (!idle.Open(o.idle, o.idleRate)) return 1;
    idle.StartTrickle(o.idleInterval);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (cycle == 0) {
      rssIdle = ProcStatus(o.pid, "VmRSS");
      threadsIdle = ProcStatus(o.pid, "Threads");
    }
    // The service's most threads while the full-speed runs go on.
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        threadsWith = std::max(threadsWith, ProcStatus(o.pid, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    runs("with idle connections:", with);
    running = false;
    sampler.join();
    closed += idle.ClosedByService();
    idle.Close();
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  runs("without idle connections:", without);
  trickled = idleSent.load();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  auto rates = [](const std::vector<RunResult>& rs) {
    std::vector<double> v;
    for (const RunResult& r : rs) v.push_back(Rate(r));
    return v;
  };
  auto cpus = [](const std::vector<RunResult>& rs) {
    std::vector<double> v;
    for (const RunResult& r : rs) v.push_back(CPUPerMillion(r));
    return v;
  };
  const double base = median(rates(without)), loaded = median(rates(with));
  std::printf("\nidle connections: %d opened %d time(s), %d closed by the service meanwhile, %lld messages sent on "
              "them (one per %.0f s each)\n",
              o.idle, o.cycles, closed, static_cast<long long>(trickled), o.idleInterval);
  std::printf("full speed, median of %zu runs each: %.0f msgs/s with them against %.0f without: %+.1f%%\n",
              with.size(), loaded, base, (loaded / base - 1) * 100);
  if (o.pid > 0) {
    const double baseCPU = median(cpus(without)), loadedCPU = median(cpus(with));
    std::printf("service CPU per million messages, median: %.2f s with them against %.2f s without: %+.1f%%\n",
                loadedCPU, baseCPU, (loadedCPU / baseCPU - 1) * 100);
    std::printf("service: peak RSS (VmHWM) %.1f MB; RSS %.1f MB before the idle connections, %.1f MB with them "
                "(%.0f bytes each); threads %ld before, %ld with them idle, at most %ld during the full-speed runs\n",
                static_cast<double>(ProcStatus(o.pid, "VmHWM")) / 1024, static_cast<double>(rssBefore) / 1024,
                static_cast<double>(rssIdle) / 1024,
                static_cast<double>(rssIdle - rssBefore) * 1024 / static_cast<double>(o.idle), threadsBefore,
                threadsIdle, threadsWith);
  }
  return failed ? 1 : 0;
}
