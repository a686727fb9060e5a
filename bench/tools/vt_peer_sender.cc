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
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const auto take = [&](const std::string& a, const std::string& v) {
    if (a == "--corpus") o.corpus = v;
    else if (a == "--expect-file") o.expectFile = v;
    else if (a == "--expect-lines") o.expectLines = std::atoll(v.c_str());
    else if (a == "--wait-seconds") o.waitSeconds = std::atof(v.c_str());
    else if (a == "--rate") o.rate = std::atof(v.c_str());
    else if (a == "--probe-every") o.probeEvery = std::atoll(v.c_str());
    else if (a == "--probe-log") o.probeLog = v;
    else return false;
    return true;
  };
  if (!vantrel::bench::ReadCommandLine(argc, argv, take, Usage, o)) return 2;
  if (o.waitSeconds <= 0 || o.rate < 0 || o.probeEvery < 0 || (o.expectFile.empty() != (o.expectLines < 0)) ||
      (o.probeEvery > 0 && (o.rate <= 0 || o.probeLog.empty()))) {
    Usage();
    return 2;
  }

  FramedCorpus corpus;
  if (o.corpus.empty()) {
    corpus = vantrel::bench::BuiltInCorpus(4000);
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
  auto frameStart = [&](int64_t f) { return corpus.Start(static_cast<size_t>(f)); };

  double receivedBefore = -1, processedBefore = -1;
  if (o.metricsPort > 0) {
    receivedBefore = ReadCounter(o, "vantrel_messages_received_total");
    processedBefore = ReadCounter(o, "vantrel_messages_processed_total");
    if (receivedBefore < 0) std::fprintf(stderr, "vt_loadgen: metrics page not readable; end-to-end figures skipped\n");
  }

  // All connections are made before the clock starts.
  std::vector<int> fds;
  for (int c = 0; c < o.connections; ++c) {
    // Each write goes out at once: paced small writes would otherwise wait
    // for the receiver's delayed acknowledgement (Nagle), up to 40 ms.
    const int fd = vantrel::bench::Connect(o.address, o.addressLen, true);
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
      vantrel::bench::Finish(fd, 30s);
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
                vantrel::bench::ProcessStatus(o.pid, "VmHWM"), handled ? 1 : 0);
  }
  if (!handled) std::fprintf(stderr, "vt_loadgen: the receiver did not handle everything within %.0f s\n", o.waitSeconds);
  return failed || !handled ? 1 : 0;
}
