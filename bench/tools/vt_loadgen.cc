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
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "send_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::bench::Connect;
using vantrel::bench::FramedCorpus;
using vantrel::bench::ProcessCpuSeconds;
using vantrel::bench::ProcessStatus;
using vantrel::bench::ReadCounter;
using vantrel::bench::SendAll;

struct Options : vantrel::bench::SenderOptions {
  int idle = 0;
  double idleRate = 90;
  double idleInterval = 30;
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

// The soft descriptor limit raised to the hard one.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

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

RunResult FullSpeed(const Options& o, const FramedCorpus& corpus) {
  RunResult result;
  double processedBefore = -1;
  if (o.metricsPort > 0) {
    processedBefore = ReadCounter(o, "vantrel_messages_processed_total");
    if (processedBefore < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
  }
  const int64_t idleBefore = idleSent.load();
  const double cpuBefore = ProcessCpuSeconds(o.pid);

  std::atomic<int64_t> sent{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    const int64_t share = o.count / o.connections + (c < o.count % o.connections ? 1 : 0);
    threads.emplace_back([&, share] {
      const int fd = Connect(o.address, o.addressLen, false);
      if (fd < 0) {
        std::perror("vt_loadgen: connect");
        failed = true;
        return;
      }
      int64_t left = share;
      while (left > 0 && Clock::now() < deadline) {
        const size_t frames = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(corpus.frameEnds.size())));
        if (!SendAll(fd, corpus.bytes.data(), corpus.frameEnds[frames - 1])) {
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
      vantrel::bench::Finish(fd, std::chrono::seconds(0));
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
  if (cpuBefore >= 0) result.serviceCPU = ProcessCpuSeconds(o.pid) - cpuBefore;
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
  IdleSenders(const sockaddr_storage& addr, socklen_t addrLen, const FramedCorpus& corpus)
      : addr_(addr), addrLen_(addrLen), corpus_(corpus) {}
  ~IdleSenders() { Close(); }

  // Opens `n` connections; false when one could not be opened.
  bool Open(int n, double rate) {
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(next);
      next += step;
      const int fd = Connect(addr_, addrLen_, false);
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
  const FramedCorpus& corpus_;
  std::vector<int> fds_;
  std::thread trickle_;
  std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const auto take = [&](const std::string& a, const std::string& v) {
    if (a == "--idle") o.idle = std::atoi(v.c_str());
    else if (a == "--idle-rate") o.idleRate = std::atof(v.c_str());
    else if (a == "--idle-interval") o.idleInterval = std::atof(v.c_str());
    else if (a == "--cycles") o.cycles = std::atoi(v.c_str());
    else if (a == "--rounds") o.rounds = std::atoi(v.c_str());
    else return false;
    return true;
  };
  if (!vantrel::bench::ReadCommandLine(argc, argv, take, Usage, o)) return 2;
  if (o.idle < 0 || o.idleRate <= 0 || o.idleRate > 100 || o.idleInterval <= 0 || o.cycles < 1 || o.rounds < 1) {
    Usage();
    return 2;
  }

  // One block of 4000 messages (about 1 MB), sent whole or up to a frame's end.
  const FramedCorpus corpus = vantrel::bench::BuiltInCorpus(4000);

  if (o.idle == 0) {
    const RunResult r = FullSpeed(o, corpus);
    std::printf("sent %lld messages over %d connections in %.3f s: %.0f msgs/s (%.1f MB/s)\n",
                static_cast<long long>(r.sent), o.connections, r.sendSeconds,
                static_cast<double>(r.sent) / r.sendSeconds,
                static_cast<double>(r.sent) * static_cast<double>(corpus.bytes.size()) /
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
  (void)FullSpeed(warmUp, corpus);

  // Runs without and with the idle connections alternate, so that a change in
  // the machine's other load affects both sides alike; medians are compared.
  std::vector<RunResult> without, with;
  bool failed = false;
  auto runs = [&](const char* label, std::vector<RunResult>& into) {
    for (int i = 0; i < o.rounds; ++i) {
      into.push_back(FullSpeed(o, corpus));
      Print(label, o, into.back());
      failed = failed || into.back().failed;
    }
  };
  long long rssBefore = -1, rssIdle = -1, threadsBefore = -1, threadsIdle = -1, threadsWith = -1;
  int closed = 0;
  int64_t trickled = 0;
  for (int cycle = 0; cycle < o.cycles; ++cycle) {
    runs("without idle connections:", without);
    if (cycle == 0) {
      rssBefore = ProcessStatus(o.pid, "VmRSS");
      threadsBefore = ProcessStatus(o.pid, "Threads");
    }
    std::printf("opening %d idle connections at %.0f per second ...\n", o.idle, o.idleRate);
    std::fflush(stdout);
    IdleSenders idle(o.address, o.addressLen, corpus);
    if (!idle.Open(o.idle, o.idleRate)) return 1;
    idle.StartTrickle(o.idleInterval);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (cycle == 0) {
      rssIdle = ProcessStatus(o.pid, "VmRSS");
      threadsIdle = ProcessStatus(o.pid, "Threads");
    }
    // The service's most threads while the full-speed runs go on.
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        threadsWith = std::max(threadsWith, ProcessStatus(o.pid, "Threads"));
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
                "(%.0f bytes each); threads %lld before, %lld with them idle, at most %lld during the full-speed runs\n",
                static_cast<double>(ProcessStatus(o.pid, "VmHWM")) / 1024, static_cast<double>(rssBefore) / 1024,
                static_cast<double>(rssIdle) / 1024,
                static_cast<double>(rssIdle - rssBefore) * 1024 / static_cast<double>(o.idle), threadsBefore,
                threadsIdle, threadsWith);
  }
  return failed ? 1 : 0;
}
