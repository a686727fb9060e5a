// vt_peer_sender: the syslog load sender of the peer benchmark
// (bench/peers/run), which measures the service against its peers; vt_loadgen
// is the service's own load sender (idle connections and full-speed senders).
// It sends octet-counted RFC 5424 frames over N TCP connections to a loopback
// address: by default a built-in corpus of realistic messages, repeated until
// --count messages or --seconds; with --corpus a pre-framed file
// (bench/tools/vt_peer_corpus), split into N contiguous shares, one per
// connection, each sent once.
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
// /proc/PID/stat, over the same interval), its peak RSS (VmHWM) and its peak
// private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup,
// sampled every 50 ms from start to end); the last line of output is then
// "result messages=N seconds=S msgs_per_s=R cpu_seconds=C hwm_kb=K
// private_peak_kb=P progress=G handled=0|1", where G is the receiver's count
// (lines or processed messages) at the end.
//
// With --rate it paces the sending instead (R messages per second in all,
// for --seconds, cycling through the corpus) and, with --probe-every K,
// replaces every K-th message of a connection by a latency probe
// (bench/peer_corpus.h) whose name and write time (steady clock, ns) go to
// --probe-log.
//
// With --transport udp (and --corpus and --rate) each message of the corpus goes out
// once as a datagram without its octet count (RFC 5426), from N sockets,
// each sending its share at R/N messages per second. Datagrams the receiver
// could not take are lost, so the wait ends when the receiver's count reaches
// what was sent or has not moved for --settle-seconds (default 1); seconds
// then run from the first datagram to the last change of the count.
// Only loopback addresses are accepted.
//
//   vt_peer_sender --port 6514 --connections 4 --count 5000000 --seconds 60 --metrics-port 9090
//   vt_peer_sender --port 16515 --corpus corpus.frames --expect-file matches.log --expect-lines 95123 --pid 4242
//   vt_peer_sender --port 16514 --corpus corpus.frames --rate 40000 --seconds 10 --probe-every 100 --probe-log probes.txt
//   vt_peer_sender --port 16514 --transport udp --corpus corpus.frames --rate 200000 --metrics-port 9090 --pid 4242
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../peer_corpus.h"
#include "send_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vantrel::bench::FramedCorpus;
using vantrel::bench::ProcessCpuSeconds;
using vantrel::bench::ReadCounter;
using vantrel::bench::SendAll;

struct Options : vantrel::bench::SenderOptions {
  std::string corpus;
  std::string expectFile;
  int64_t expectLines = -1;
  double waitSeconds = 120;
  double rate = 0;
  int64_t probeEvery = 0;
  std::string probeLog;
  bool udp = false;
  double settleSeconds = 1;
};

// What the sending threads add up and hand back.
struct Sent {
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> probeSeq{0};
  std::mutex probeMu;
  std::vector<std::pair<std::string, int64_t>> probes;  // guarded by probeMu
};

void Usage() {
  std::fprintf(stderr,
               "usage: vt_peer_sender [--host 127.0.0.1|::1] [--port N] [--connections N] [--count N]\n"
               "                  [--seconds S] [--corpus FILE] [--metrics-port N] [--metrics-path /metrics]\n"
               "                  [--expect-file F --expect-lines N] [--pid PID] [--wait-seconds S]\n"
               "                  [--rate R [--probe-every K --probe-log FILE]]\n"
               "                  [--transport udp --corpus FILE --rate R [--settle-seconds S]]\n");
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Reads a file of octet-counted frames; false when it cannot be read or is
// not such a file.
bool LoadCorpus(const std::string& path, FramedCorpus& c) {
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


// Frame range [first, last) of connection c's share of a corpus file.
int64_t ShareFirst(int64_t frames, int connections, int c) { return frames * c / connections; }

// Paced TCP: every millisecond the messages due by then, cycling through the
// connection's share (or the whole built-in corpus), with latency probes.
void SendPacedTcp(const Options& o, const FramedCorpus& corpus, int c, int fd, Clock::time_point start, Sent& out) {
  const auto frames = static_cast<int64_t>(corpus.frameEnds.size());
  const int64_t first = o.corpus.empty() ? 0 : ShareFirst(frames, o.connections, c);
  const int64_t last = o.corpus.empty() ? frames : ShareFirst(frames, o.connections, c + 1);
  const double perConn = o.rate / o.connections;
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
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
        const uint64_t seq = out.probeSeq.fetch_add(1);
        const std::string m = vantrel::bench::peer::ProbeMessage(seq);
        batch += std::to_string(m.size()) + " " + m;
        batchProbes.push_back(vantrel::bench::peer::ProbeName(seq));
      } else {
        const size_t s = corpus.Start(static_cast<size_t>(next));
        batch.append(corpus.bytes, s, corpus.frameEnds[static_cast<size_t>(next)] - s);
      }
      if (++next == last) next = first;
    }
    const int64_t t = NowNs();
    if (!SendAll(fd, batch.data(), batch.size())) {
      std::perror("vt_loadgen: send");
      out.failed = true;
      break;
    }
    for (auto& p : batchProbes) mine.emplace_back(std::move(p), t);
    out.messages += due;
    out.bytes += static_cast<int64_t>(batch.size());
  }
  std::lock_guard lock(out.probeMu);
  out.probes.insert(out.probes.end(), mine.begin(), mine.end());
}

// Unpaced TCP: the connection's share of the corpus file once, in writes of
// 256 KiB; or the built-in corpus repeated until the connection's part of
// --count or --seconds.
void SendFullSpeedTcp(const Options& o, const FramedCorpus& corpus, int c, int fd, Clock::time_point start,
                      Sent& out) {
  const auto frames = static_cast<int64_t>(corpus.frameEnds.size());
  if (!o.corpus.empty()) {
    const int64_t first = ShareFirst(frames, o.connections, c), last = ShareFirst(frames, o.connections, c + 1);
    const size_t from = corpus.Start(static_cast<size_t>(first)), to = corpus.Start(static_cast<size_t>(last));
    for (size_t off = from; off < to;) {
      const size_t n = std::min<size_t>(to - off, 256 * 1024);
      if (!SendAll(fd, corpus.bytes.data() + off, n)) {
        std::perror("vt_loadgen: send");
        out.failed = true;
        return;
      }
      off += n;
    }
    out.messages += last - first;
    out.bytes += static_cast<int64_t>(to - from);
    return;
  }
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  int64_t left = o.count / o.connections + (c < o.count % o.connections ? 1 : 0);
  while (left > 0 && Clock::now() < deadline) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, frames));
    const size_t bytes = corpus.frameEnds[n - 1];
    if (!SendAll(fd, corpus.bytes.data(), bytes)) {
      std::perror("vt_loadgen: send");
      out.failed = true;
      return;
    }
    left -= static_cast<int64_t>(n);
    out.messages += static_cast<int64_t>(n);
    out.bytes += static_cast<int64_t>(bytes);
  }
}

// Sends over TCP: connects every connection before the clock starts, then
// one thread per connection. False when a connection could not be made.
bool SendTcp(const Options& o, const FramedCorpus& corpus, Clock::time_point& start, Sent& out) {
  std::vector<int> fds;
  for (int c = 0; c < o.connections; ++c) {
    // Each write goes out at once: paced small writes would otherwise wait
    // for the receiver's delayed acknowledgement (Nagle), up to 40 ms.
    const int fd = vantrel::bench::Connect(o.address, o.addressLen, true);
    if (fd < 0) {
      std::perror("vt_loadgen: connect");
      for (int f : fds) ::close(f);
      return false;
    }
    fds.push_back(fd);
  }
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      const int fd = fds[static_cast<size_t>(c)];
      if (o.rate > 0) {
        SendPacedTcp(o, corpus, c, fd, start, out);
      } else {
        SendFullSpeedTcp(o, corpus, c, fd, start, out);
      }
      vantrel::bench::Finish(fd, 30s);
    });
  }
  for (auto& t : threads) t.join();
  return true;
}

// One socket's share of the corpus as datagrams, once, at R/N per second:
// every millisecond the datagrams due by then, in sendmmsg calls of up to 64.
// A datagram the kernel refuses (no buffer, nobody listening) is counted as
// sent: the receiver's count shows it missing.
void SendUdpShare(const Options& o, const FramedCorpus& corpus, int c, Clock::time_point start, Sent& out) {
  const int fd = ::socket(o.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("vt_loadgen: socket");
    out.failed = true;
    return;
  }
  const auto frames = static_cast<int64_t>(corpus.frameEnds.size());
  const int64_t first = ShareFirst(frames, o.connections, c), last = ShareFirst(frames, o.connections, c + 1);
  const double perSocket = o.rate / o.connections;
  constexpr size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  int64_t next = first;
  auto tick = start;
  while (next < last) {
    tick += 1ms;
    std::this_thread::sleep_until(tick);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t due = std::min(first + static_cast<int64_t>(elapsed * perSocket), last) - next;
    for (int64_t sentNow = 0; sentNow < due;) {
      const auto n = static_cast<size_t>(std::min<int64_t>(due - sentNow, kBatch));
      int64_t bytes = 0;
      for (size_t k = 0; k < n; ++k) {
        const size_t f = static_cast<size_t>(next + static_cast<int64_t>(k));
        const size_t s = corpus.Start(f);
        const size_t body = corpus.bytes.find(' ', s) + 1;  // after the octet count
        iov[k] = {const_cast<char*>(corpus.bytes.data() + body), corpus.frameEnds[f] - body};
        msgs[k].msg_hdr = {};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&o.address);
        msgs[k].msg_hdr.msg_namelen = o.addressLen;
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        bytes += static_cast<int64_t>(iov[k].iov_len);
      }
      const int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      // Partly sent or refused: what is left of the batch is skipped, not
      // retried, as a device would.
      (void)r;
      next += static_cast<int64_t>(n);
      sentNow += static_cast<int64_t>(n);
      out.messages += static_cast<int64_t>(n);
      out.bytes += bytes;
    }
  }
  ::close(fd);
}

void SendUdp(const Options& o, const FramedCorpus& corpus, Clock::time_point& start, Sent& out) {
  start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < o.connections; ++c) threads.emplace_back([&, c] { SendUdpShare(o, corpus, c, start, out); });
  for (auto& t : threads) t.join();
}

// How far the receiver has got: its processed counter (minus the value at
// start), or the lines in its alert file.
class ReceiverCount {
 public:
  explicit ReceiverCount(const Options& o) : o_(o), lines_(o.expectFile) {
    if (o.metricsPort > 0) {
      receivedBefore_ = ReadCounter(o, "vantrel_messages_received_total");
      processedBefore_ = ReadCounter(o, "vantrel_messages_processed_total");
      if (receivedBefore_ < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
    }
  }
  bool FromMetrics() const { return o_.metricsPort > 0 && receivedBefore_ >= 0; }
  double Received() const { return ReadCounter(o_, "vantrel_messages_received_total") - receivedBefore_; }
  double Processed() const { return ReadCounter(o_, "vantrel_messages_processed_total") - processedBefore_; }
  int64_t Lines() { return lines_.Count(); }

 private:
  const Options& o_;
  LineCounter lines_;
  double receivedBefore_ = -1, processedBefore_ = -1;
};

struct WaitResult {
  Clock::time_point done;  // when the receiver was seen done (or last moved)
  bool handled = true;     // reached the target in time
  double count = 0;        // the receiver's count at the end
};

// Polls `count` every 2 ms until it reaches `target`; with a positive
// `settle`, also ends when it has not moved for that long (done is then its
// last change). Gives up after `limit`.
WaitResult WaitFor(const std::function<double()>& count, double target, std::chrono::duration<double> settle,
                   Clock::time_point limit) {
  WaitResult w;
  double last = -1;
  auto lastChange = Clock::now();
  for (;;) {
    w.count = count();
    const auto now = Clock::now();
    if (w.count != last) {
      last = w.count;
      lastChange = now;
    }
    w.done = now;
    if (w.count >= target) return w;
    if (settle.count() > 0 && now - lastChange >= settle) {
      w.done = lastChange;
      return w;
    }
    if (now > limit) {
      w.handled = false;
      return w;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Waits for the receiver to handle `total` messages (the metrics) or the
// expected alert lines, prints what it saw, and returns the result.
WaitResult WaitForReceiver(const Options& o, ReceiverCount& rc, int64_t total, Clock::time_point start) {
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(o.waitSeconds));
  const std::chrono::duration<double> settle(o.udp ? o.settleSeconds : 0);
  WaitResult w{Clock::now(), true, 0};
  if (rc.FromMetrics()) {
    w = WaitFor([&] { return std::min(rc.Received(), rc.Processed()); }, static_cast<double>(total), settle, limit);
    const double e2e = std::chrono::duration<double>(w.done - start).count();
    std::printf("service counted received +%.0f, processed +%.0f of %lld sent; end to end %.3f s: %.0f msgs/s\n",
                rc.Received(), rc.Processed(), static_cast<long long>(total), e2e, rc.Processed() / e2e);
  }
  if (!o.expectFile.empty()) {
    w = WaitFor([&] { return static_cast<double>(rc.Lines()); }, static_cast<double>(o.expectLines), settle, limit);
    const auto lines = static_cast<int64_t>(w.count);
    std::this_thread::sleep_for(300ms);
    const int64_t later = rc.Lines();
    std::printf("%s holds %lld lines of %lld expected (%lld 300 ms later)\n", o.expectFile.c_str(),
                static_cast<long long>(lines), static_cast<long long>(o.expectLines), static_cast<long long>(later));
    if (!o.udp && later != o.expectLines) w.handled = false;
    w.count = static_cast<double>(later);
  }
  return w;
}

bool WriteProbes(const std::string& path, const std::vector<std::pair<std::string, int64_t>>& probes) {
  std::ofstream f(path, std::ios::trunc);
  for (const auto& [name, ns] : probes) f << name << " " << ns << "\n";
  if (!f) std::fprintf(stderr, "vt_loadgen: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

bool ReadOptions(int argc, char** argv, Options& o) {
  const auto take = [&](const std::string& a, const std::string& v) {
    if (a == "--corpus") o.corpus = v;
    else if (a == "--expect-file") o.expectFile = v;
    else if (a == "--expect-lines") o.expectLines = std::atoll(v.c_str());
    else if (a == "--wait-seconds") o.waitSeconds = std::atof(v.c_str());
    else if (a == "--rate") o.rate = std::atof(v.c_str());
    else if (a == "--probe-every") o.probeEvery = std::atoll(v.c_str());
    else if (a == "--probe-log") o.probeLog = v;
    else if (a == "--transport" && (v == "tcp" || v == "udp")) o.udp = v == "udp";
    else if (a == "--settle-seconds") o.settleSeconds = std::atof(v.c_str());
    else return false;
    return true;
  };
  if (!vantrel::bench::ReadCommandLine(argc, argv, take, Usage, o)) return false;
  const bool bad = o.waitSeconds <= 0 || o.rate < 0 || o.probeEvery < 0 || o.settleSeconds <= 0 ||
                   (o.expectFile.empty() != (o.expectLines < 0)) ||
                   (o.probeEvery > 0 && (o.rate <= 0 || o.probeLog.empty() || o.udp)) ||
                   (o.udp && (o.rate <= 0 || o.corpus.empty()));
  if (bad) Usage();
  return !bad;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ReadOptions(argc, argv, o)) return 2;
  FramedCorpus corpus;
  if (o.corpus.empty()) {
    corpus = vantrel::bench::BuiltInCorpus(4000);
  } else if (!LoadCorpus(o.corpus, corpus)) {
    std::fprintf(stderr, "vt_loadgen: %s is not a readable file of octet-counted frames\n", o.corpus.c_str());
    return 2;
  }
  if (!o.corpus.empty() && static_cast<int64_t>(corpus.frameEnds.size()) < o.connections) {
    std::fprintf(stderr, "vt_loadgen: the corpus has fewer frames than connections\n");
    return 2;
  }

  ReceiverCount rc(o);
  std::optional<vantrel::bench::MemorySampler> memory;
  if (o.pid > 0) memory.emplace(o.pid, 50ms);
  const double cpuBefore = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  Sent sent;
  auto start = Clock::now();
  if (o.udp) {
    SendUdp(o, corpus, start, sent);
  } else if (!SendTcp(o, corpus, start, sent)) {
    return 1;
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t total = sent.messages.load();
  std::printf("sent %lld messages over %d %s in %.3f s: %.0f msgs/s (%.1f MB/s)\n", static_cast<long long>(total),
              o.connections, o.udp ? "sockets" : "connections", sendSeconds,
              static_cast<double>(total) / sendSeconds, static_cast<double>(sent.bytes.load()) / sendSeconds / 1e6);

  const WaitResult w = WaitForReceiver(o, rc, total, start);
  const double cpuAfter = o.pid > 0 ? ProcessCpuSeconds(o.pid) : -1;
  const long long privatePeak = memory ? memory->Stop() : -1;
  const double seconds = std::chrono::duration<double>(w.done - start).count();
  bool failed = sent.failed.load();
  if (!o.probeLog.empty() && !WriteProbes(o.probeLog, sent.probes)) failed = true;
  if (o.pid > 0) {
    std::printf("result messages=%lld seconds=%.4f msgs_per_s=%.0f cpu_seconds=%.3f hwm_kb=%lld "
                "private_peak_kb=%lld progress=%.0f send_seconds=%.4f handled=%d\n",
                static_cast<long long>(total), seconds, static_cast<double>(total) / seconds, cpuAfter - cpuBefore,
                vantrel::bench::ProcessStatus(o.pid, "VmHWM"), privatePeak, w.count, sendSeconds,
                w.handled ? 1 : 0);
  }
  if (!w.handled) std::fprintf(stderr, "vt_loadgen: the receiver did not handle everything within %.0f s\n", o.waitSeconds);
  return failed || !w.handled ? 1 : 0;
}
