// vt_peer_sender: the syslog load sender of the peer benchmark
// (bench/peers/run), which measures the service against its peers; vt_loadgen
// is the service's own load sender (idle connections and full-speed senders). It sends octet-counted RFC 5424 frames
// over N TCP connections to a loopback address: by default a built-in corpus
// of realistic messages, repeated until --count messages or --seconds; with
// --corpus a pre-framed file (bench/tools/vt_peer_corpus), split into N
// contiguous shares, one per connection, each sent once.
//
// When it has sent everything it waits until the receiver has handled it all
// and reports the end-to-end rate (the clock runs from the first write to the
// moment the receiver is seen done):
//   --metrics-port P        vantrel: its /metrics counters
//                           vantrel_messages_received_total and
//                           vantrel_messages_processed_total have grown by the
//                           number sent
//   --expect-file F --expect-lines N
//                           any receiver that writes one line per alert: F
//                           holds N lines (checked again 300 ms later, so a
//                           receiver that writes more is reported)
// With --pid it also reports the receiver's CPU seconds (user + system, from
// /proc/PID/stat, over the same interval) and its peak RSS (VmHWM); the last
// line of output is then "result messages=N seconds=S msgs_per_s=R
// cpu_seconds=C hwm_kb=K".
//
// With --rate it paces the sending instead (R messages per second in all,
// for --seconds, cycling through the corpus) and, with --probe-every K,
// replaces every K-th message of a connection by a latency probe
// (bench/peer_corpus.h) whose name and write time (steady clock, ns) go to
// --probe-log. Only loopback addresses are accepted.
//
//   vt_peer_sender --port 6514 --connections 4 --count 5000000 --seconds 60 --metrics-port 9090
//   vt_peer_sender --port 16515 --corpus corpus.frames --expect-file matches.log --expect-lines 95123 --pid 4242
//   vt_peer_sender --port 16514 --corpus corpus.frames --rate 40000 --seconds 10 --probe-every 100 --probe-log probes.txt
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../corpus.h"
#include "../peer_corpus.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  int port = 601;
  int connections = 4;
  int64_t count = 1000000;
  double seconds = 30;
  int metricsPort = 0;
  std::string metricsPath = "/metrics";
  std::string corpus;
  std::string expectFile;
  int64_t expectLines = -1;
  int pid = 0;
  double waitSeconds = 120;
  double rate = 0;
  int64_t probeEvery = 0;
  std::string probeLog;
};

void Usage() {
  std::fprintf(stderr,
               "usage: vt_peer_sender [--host 127.0.0.1|::1] [--port N] [--connections N] [--count N]\n"
               "                  [--seconds S] [--corpus FILE] [--metrics-port N] [--metrics-path /metrics]\n"
               "                  [--expect-file F --expect-lines N] [--pid PID] [--wait-seconds S]\n"
               "                  [--rate R [--probe-every K --probe-log FILE]]\n");
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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

// User + system CPU seconds of process `pid` (all its threads, living and
// ended); -1 when unreadable.
double ProcessCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in kB (VmHWM, VmRSS); -1 when unreadable.
long long ProcessStatusKb(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The frames of a pre-framed corpus: the bytes and where each frame ends.
struct Corpus {
  std::string bytes;
  std::vector<size_t> frameEnds;
};

bool LoadCorpus(const std::string& path, Corpus& c) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  c.bytes = ss.str();
  size_t pos = 0;
  while (pos < c.bytes.size()) {
    const size_t blank = c.bytes.find(' ', pos);
    if (blank == std::string::npos || blank == pos || blank - pos > 9) return false;
    const size_t len = std::strtoull(c.bytes.c_str() + pos, nullptr, 10);
    pos = blank + 1 + len;
    if (pos > c.bytes.size()) return false;
    c.frameEnds.push_back(pos);
  }
  return !c.frameEnds.empty();
}

// The built-in corpus: 4000 messages of corpus.h.
Corpus BuiltInCorpus() {
  Corpus c;
  for (const auto& m : vantrel::bench::SyslogMessages(4000)) {
    c.bytes += std::to_string(m.size()) + " " + m;
    c.frameEnds.push_back(c.bytes.size());
  }
  return c;
}

int Connect(const sockaddr_storage& addr, socklen_t len) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Each write goes out at once: paced small writes would otherwise wait
  // for the receiver's delayed acknowledgement (Nagle), up to 40 ms.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Closes the sending side and waits for the receiver to close, so that the
// thread ends when the receiver has read the whole stream.
void Finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  const timeval limit{30, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[256];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

// Newlines in `path` counted so far; reads only what was appended since the
// last call.
class LineCounter {
 public:
  explicit LineCounter(std::string path) : path_(std::move(path)) {}
  int64_t Count() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return lines_;
    if (static_cast<int64_t>(st.st_size) < offset_) {  // replaced: start again
      offset_ = 0;
      lines_ = 0;
    }
    if (static_cast<int64_t>(st.st_size) == offset_) return lines_;
    std::ifstream f(path_, std::ios::binary);
    f.seekg(offset_);
    char buf[1 << 16];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
      const auto n = f.gcount();
      lines_ += std::count(buf, buf + n, '\n');
      offset_ += n;
    }
    return lines_;
  }

 private:
  std::string path_;
  int64_t offset_ = 0;
  int64_t lines_ = 0;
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
    else if (a == "--corpus") o.corpus = val();
    else if (a == "--expect-file") o.expectFile = val();
    else if (a == "--expect-lines") o.expectLines = std::atoll(val().c_str());
    else if (a == "--pid") o.pid = std::atoi(val().c_str());
    else if (a == "--wait-seconds") o.waitSeconds = std::atof(val().c_str());
    else if (a == "--rate") o.rate = std::atof(val().c_str());
    else if (a == "--probe-every") o.probeEvery = std::atoll(val().c_str());
    else if (a == "--probe-log") o.probeLog = val();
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
  if (o.connections < 1 || o.count < 1 || o.seconds <= 0 || o.seconds > 3600 || o.waitSeconds <= 0 ||
      o.rate < 0 || o.probeEvery < 0 || (o.expectFile.empty() != (o.expectLines < 0)) ||
      (o.probeEvery > 0 && (o.rate <= 0 || o.probeLog.empty()))) {
    Usage();
    return 2;
  }
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(o.port));
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(o.port));

  Corpus corpus;
  if (o.corpus.empty()) {
    corpus = BuiltInCorpus();
  } else if (!LoadCorpus(o.corpus, corpus)) {
    std::fprintf(stderr, "vt_loadgen: %s is not a readable file of octet-counted frames\n", o.corpus.c_str());
    return 2;
  }
  const int64_t frames = static_cast<int64_t>(corpus.frameEnds.size());
  if (!o.corpus.empty() && frames < o.connections) {
    std::fprintf(stderr, "vt_loadgen: the corpus has fewer frames than connections\n");
    return 2;
  }
  // Frame range [first, last) of connection c's share of a corpus file.
  auto shareFirst = [&](int c) { return frames * c / o.connections; };
  auto frameStart = [&](int64_t f) { return f == 0 ? size_t{0} : corpus.frameEnds[static_cast<size_t>(f - 1)]; };

  double receivedBefore = -1, processedBefore = -1;
  if (o.metricsPort > 0) {
    receivedBefore = ReadCounter(o, "vantrel_messages_received_total");
    processedBefore = ReadCounter(o, "vantrel_messages_processed_total");
    if (receivedBefore < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
  }

  // All connections are made before the clock starts.
  std::vector<int> fds;
  for (int c = 0; c < o.connections; ++c) {
    const int fd = Connect(addr, addrLen);
    if (fd < 0) {
      std::perror("vt_loadgen: connect");
      for (int f : fds) ::close(f);
      return 1;
    }
    fds.push_back(fd);
  }

  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> sentBytes{0};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> probeSeq{0};
  std::mutex probeMu;
  std::vector<std::pair<std::string, int64_t>> probes;
  const double cpuBefore = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      const int fd = fds[static_cast<size_t>(c)];
      auto fail = [&] {
        std::perror("vt_loadgen: send");
        failed = true;
        ::close(fd);
      };
      if (o.rate > 0) {
        // Paced: every millisecond the messages due by then, cycling through
        // the connection's share (or the whole built-in corpus).
        const int64_t first = o.corpus.empty() ? 0 : shareFirst(c);
        const int64_t last = o.corpus.empty() ? frames : shareFirst(c + 1);
        const double perConn = o.rate / o.connections;
        int64_t next = first, done = 0;
        std::string batch;
        std::vector<std::pair<std::string, int64_t>> mine;
        std::vector<std::string> batchProbes;
        auto tick = start;
        while (Clock::now() < deadline) {
          tick += 1ms;
          std::this_thread::sleep_until(tick);
          const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
          const int64_t due = static_cast<int64_t>(elapsed * perConn) - done;
          if (due <= 0) continue;
          batch.clear();
          batchProbes.clear();
          for (int64_t k = 0; k < due; ++k) {
            ++done;
            if (o.probeEvery > 0 && done % o.probeEvery == 0) {
              const uint64_t seq = probeSeq.fetch_add(1);
              const std::string m = vantrel::bench::peer::ProbeMessage(seq);
              batch += std::to_string(m.size()) + " " + m;
              batchProbes.push_back(vantrel::bench::peer::ProbeName(seq));
            } else {
              const size_t s = frameStart(next);
              batch.append(corpus.bytes, s, corpus.frameEnds[static_cast<size_t>(next)] - s);
            }
            if (++next == last) next = first;
          }
          const int64_t t = NowNs();
          if (!SendAll(fd, batch.data(), batch.size())) return fail();
          for (auto& p : batchProbes) mine.emplace_back(std::move(p), t);
          sent += due;
          sentBytes += static_cast<int64_t>(batch.size());
        }
        std::lock_guard lock(probeMu);
        probes.insert(probes.end(), mine.begin(), mine.end());
      } else if (!o.corpus.empty()) {
        // The connection's share of the file, once, in writes of 256 KiB.
        const size_t from = frameStart(shareFirst(c));
        const size_t to = frameStart(shareFirst(c + 1));
        for (size_t off = from; off < to;) {
          const size_t n = std::min<size_t>(to - off, 256 * 1024);
          if (!SendAll(fd, corpus.bytes.data() + off, n)) return fail();
          off += n;
        }
        sent += shareFirst(c + 1) - shareFirst(c);
        sentBytes += static_cast<int64_t>(to - from);
      } else {
        // The built-in corpus, repeated until the connection's part of --count
        // or --seconds.
        const int64_t share = o.count / o.connections + (c < o.count % o.connections ? 1 : 0);
        int64_t left = share;
        while (left > 0 && Clock::now() < deadline) {
          const size_t n = static_cast<size_t>(std::min<int64_t>(left, frames));
          const size_t bytes = corpus.frameEnds[n - 1];
          if (!SendAll(fd, corpus.bytes.data(), bytes)) return fail();
          left -= static_cast<int64_t>(n);
          sent += static_cast<int64_t>(n);
          sentBytes += static_cast<int64_t>(bytes);
        }
      }
      Finish(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t total = sent.load();
  std::printf("sent %lld messages over %d connections in %.3f s: %.0f msgs/s (%.1f MB/s)\n",
              static_cast<long long>(total), o.connections, sendSeconds, static_cast<double>(total) / sendSeconds,
              static_cast<double>(sentBytes.load()) / sendSeconds / 1e6);

  // Waits for the receiver; `done` is the moment it was first seen done.
  auto done = Clock::now();
  bool handled = true;
  const auto waitEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.waitSeconds));
  if (o.metricsPort > 0 && receivedBefore >= 0) {
    double received = 0, processed = 0;
    for (;;) {
      received = ReadCounter(o, "vantrel_messages_received_total") - receivedBefore;
      processed = ReadCounter(o, "vantrel_messages_processed_total") - processedBefore;
      done = Clock::now();
      if (received >= static_cast<double>(total) && processed >= static_cast<double>(total)) break;
      if (done > waitEnd) {
        handled = false;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    const double e2e = std::chrono::duration<double>(done - start).count();
    std::printf("service counted received +%.0f, processed +%.0f of %lld sent; end to end %.3f s: %.0f msgs/s\n",
                received, processed, static_cast<long long>(total), e2e, processed / e2e);
  }
  if (!o.expectFile.empty()) {
    LineCounter counter(o.expectFile);
    int64_t lines = 0;
    for (;;) {
      lines = counter.Count();
      done = Clock::now();
      if (lines >= o.expectLines) break;
      if (done > waitEnd) {
        handled = false;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(300ms);
    const int64_t later = counter.Count();
    std::printf("%s holds %lld lines of %lld expected (%lld 300 ms later)\n", o.expectFile.c_str(),
                static_cast<long long>(lines), static_cast<long long>(o.expectLines), static_cast<long long>(later));
    if (later != o.expectLines) handled = false;
  }
  const double cpuAfter = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  const double seconds = std::chrono::duration<double>(done - start).count();

  if (!o.probeLog.empty()) {
    std::ofstream f(o.probeLog, std::ios::trunc);
    for (const auto& [name, ns] : probes) f << name << " " << ns << "\n";
    if (!f) {
      std::fprintf(stderr, "vt_loadgen: cannot write %s\n", o.probeLog.c_str());
      failed = true;
    }
  }
  if (o.pid > 0) {
    std::printf("result messages=%lld seconds=%.4f msgs_per_s=%.0f cpu_seconds=%.3f hwm_kb=%lld handled=%d\n",
                static_cast<long long>(total), seconds, static_cast<double>(total) / seconds, cpuAfter - cpuBefore,
                ProcessStatusKb(o.pid, "VmHWM"), handled ? 1 : 0);
  }
  if (!handled) std::fprintf(stderr, "vt_loadgen: the receiver did not handle everything within %.0f s\n", o.waitSeconds);
  return failed || !handled ? 1 : 0;
}
