// The intake end to end over loopback, in one process: a sender on the
// benchmark thread and the real listeners (TCPServer plain and with TLS,
// UDPServer) reading, parsing and dispatching to a registry with a counting
// plugin, alone ("bare") or next to the rule plugin with the ten rules of
// rule_bench ("rules"). Each iteration sends 200,000 messages of the corpus
// (RFC 5424, 150-300 bytes) and waits until the counting plugin has seen them.
// TCP and TLS: one connection, octet-counted frames written about 1 MiB at a
// time. UDP: one socket, sendmmsg batches of 64 datagrams; the sender keeps at
// most kUDPWindow datagrams unprocessed, the pacing TCP gets from its window.
// The sender is the slower end there, so the listener often finds one or two
// datagrams per wake-up. "udp_backlog" measures the listener as the
// bottleneck, as TCP's is: datagrams queue behind a held receive thread in
// rounds of kBacklogRound and are then drained in full batches.
//
// Counters:
//   msgs_per_s   messages seen by the plugins per second of wall time
//   cpu_s_per_M  CPU seconds (user + system) of the whole process per million
//                messages: listener threads and sender alike, with the kernel
//                work of both ends of the loopback. The per-core cost.
//   recv_cpu_s_per_M  the same without the sender thread: the listener's
//                threads (and the output path). The loopback's receive work
//                in the kernel mostly runs on the sending thread and is not in it.
//   cores        CPU seconds per wall second (how many cores were busy)
//   dropped      datagrams sent but never seen (UDP; kernel drops)
// The aim: a UDP message costs no more CPU than a TCP one.
//
//   make bench && build-bench/bench/transport_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corpus.h"
#include "intake/parser.h"
#include "intake/tcp_server.h"
#include "intake/tls.h"
#include "intake/udp_server.h"
#include "logging/logger.h"
#include "plugins/registry.h"
#include "rule_settings.h"
#include "support/self_signed_tls.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kCorpusSize = 5000;
constexpr int64_t kPerIteration = 200000;
static_assert(kPerIteration % kCorpusSize == 0, "a stream iteration sends the framed corpus whole");
constexpr int kDatagramBatch = 64;
// Datagrams sent but not yet seen by the plugins, at most; the sender waits
// down to half of it. Far below what the 8 MiB receive buffer holds.
constexpr int64_t kUDPWindow = 2048;
// Datagrams queued behind a held receive thread in the backlog runs: well
// within the 8 MiB receive buffer (about 1 KiB of kernel memory each).
constexpr int64_t kBacklogRound = 4000;
// A wait for messages gives up when the count has not moved for kStall, and
// in any case after kWaitLimit.
constexpr auto kStall = 300ms;
constexpr auto kWaitLimit = 60s;

// Counts the messages it is given; WaitUntil blocks until a count is reached.
class CountingPlugin : public Plugin {
 public:
  std::string ID() const override { return "counter"; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  ProcessResult ProcessMessage(const CallContext&, MessageMap&) override {
    arrived_.fetch_add(1, std::memory_order_relaxed);
    if (held_.load(std::memory_order_relaxed)) {
      std::unique_lock lock(mu_);
      released_.wait(lock, [&] { return !held_.load(); });
    }
    const int64_t n = seen_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == target_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mu_);
      reached_.notify_all();
    }
    return {false, Error::Ok()};
  }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }

  int64_t Seen() const { return seen_.load(std::memory_order_relaxed); }
  // Messages that reached the plugin, the held one included.
  int64_t Arrived() const { return arrived_.load(std::memory_order_relaxed); }

  // While held, the next message stops its receive thread in the plugin, so
  // what is sent meanwhile queues up in the socket.
  void Hold() { held_.store(true); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_.store(false);
    }
    released_.notify_all();
  }

  // True once `target` messages were seen; false when the count stalled for
  // kStall or kWaitLimit passed.
  bool WaitUntil(int64_t target) {
    target_.store(target, std::memory_order_relaxed);
    const auto deadline = Clock::now() + kWaitLimit;
    std::unique_lock lock(mu_);
    int64_t last = Seen();
    while (!reached_.wait_for(lock, kStall, [&] { return Seen() >= target; })) {
      const int64_t now = Seen();
      if (now == last || Clock::now() > deadline) return false;
      last = now;
    }
    return true;
  }

 private:
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> arrived_{0};
  std::atomic<int64_t> target_{-1};
  std::atomic<bool> held_{false};
  std::mutex mu_;  // guards nothing but the wake-ups of WaitUntil and Release
  std::condition_variable reached_;
  std::condition_variable released_;
};

const std::vector<std::string>& Corpus() {
  static const auto messages = bench::SyslogMessages(kCorpusSize);
  return messages;
}

int PortOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
}

ServerConfig LoopbackConfig() {
  ServerConfig config;
  config.ListenAddress = "127.0.0.1";
  config.Port = 0;
  config.UDPPort = 0;
  config.TLS.Port = 0;
  return config;
}


// A TCPServer (TLS when `tls` is set) on 127.0.0.1, an ephemeral port,
// serving on its own thread until destroyed.
class StreamListener {
 public:
  StreamListener(std::shared_ptr<Registry> registry, std::shared_ptr<const TLSContext> tls)
      : server_(std::make_shared<TCPServer>(LoopbackConfig(), Logger::Discard(), NewParser(Logger::Discard()),
                                            std::move(registry), nullptr, std::move(tls))),
        thread_([this] { (void)server_->Start(); }) {
    const auto deadline = Clock::now() + 5s;
    while (server_->Addr().empty() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    port_ = PortOf(server_->Addr());
  }
  ~StreamListener() {
    (void)server_->Stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::shared_ptr<TCPServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A socket of `type` connected to 127.0.0.1:`port`; -1 on failure. Sends
// and receives on it give up after kWaitLimit, so a stuck listener ends the
// benchmark with an error instead of hanging it.
int ConnectLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{static_cast<time_t>(std::chrono::seconds(kWaitLimit).count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a benchmark iteration drives: sends `count` messages of the corpus.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(int64_t count) = 0;
};

// One TCP connection, optionally inside TLS (the client does not verify the
// throwaway certificate), writing the framed corpus in large buffers.
class StreamSender : public Sender {
 public:
  StreamSender(std::shared_ptr<Registry> registry, std::shared_ptr<const TLSContext> tls)
      : listener_(std::move(registry), tls), stream_(bench::Framed(Corpus())) {
    fd_ = ConnectLoopback(SOCK_STREAM, listener_.Port());
    if (fd_ < 0 || !tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ != nullptr) ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StreamSender() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  Error Send(int64_t count) override {
    if (fd_ < 0) return Error::New("not connected");
    for (int64_t sent = 0; sent < count; sent += kCorpusSize) {
      if (!Write(stream_.data(), stream_.size())) return Error::New("write failed");
    }
    return Error::Ok();
  }

 private:
  bool Write(const char* p, size_t n) {
    if (ssl_ != nullptr) {
      // Without partial writes SSL_write returns once all of it is written.
      return SSL_write(ssl_, p, static_cast<int>(n)) == static_cast<int>(n);
    }
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  StreamListener listener_;
  const std::string stream_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// One connected UDP socket sending the corpus with sendmmsg, paced by the
// count of the plugin: at most kUDPWindow datagrams unseen.
class DatagramSender : public Sender {
 public:
  DatagramSender(std::shared_ptr<Registry> registry, CountingPlugin& counter)
      : server_(LoopbackConfig(), Logger::Discard(), NewParser(Logger::Discard()), std::move(registry), nullptr),
        counter_(counter) {
    if (server_.Start()) return;
    fd_ = ConnectLoopback(SOCK_DGRAM, PortOf(server_.Addr()));
    base_ = counter_.Seen();
  }
  ~DatagramSender() override {
    if (fd_ >= 0) ::close(fd_);
    server_.Stop();
  }

  // With a backlog the datagrams are sent in rounds of kBacklogRound while
  // the receive thread is held, then drained at once: the listener's cost
  // when it is the bottleneck (full recvmmsg batches), not when it waits
  // for a sender.
  void UseBacklog() { backlog_ = true; }

  Error Send(int64_t count) override {
    if (!backlog_) return sendPaced(count);
    for (int64_t done = 0; done < count;) {
      const int64_t round = std::min<int64_t>(kBacklogRound, count - done);
      const int64_t arrived = counter_.Arrived();
      counter_.Hold();
      if (Error err = sendPaced(1)) return err;
      // The held datagram has reached the plugin: the rest queues.
      for (auto until = Clock::now() + kStall; counter_.Arrived() == arrived && Clock::now() < until;) {
        std::this_thread::sleep_for(20us);
      }
      Error err = sendPaced(round - 1);
      counter_.Release();
      if (err) return err;
      if (!counter_.WaitUntil(Expected())) WriteOff();
      done += round;
    }
    return Error::Ok();
  }

 private:
  Error sendPaced(int64_t count) {
    if (fd_ < 0) return Error::New("not connected");
    const auto& corpus = Corpus();
    mmsghdr msgs[kDatagramBatch];
    iovec iovs[kDatagramBatch];
    for (int64_t done = 0; done < count;) {
      if (!backlog_) Pace();
      const int batch = static_cast<int>(std::min<int64_t>(kDatagramBatch, count - done));
      for (int i = 0; i < batch; ++i) {
        const std::string& m = corpus[static_cast<size_t>(next_)];
        next_ = next_ + 1 == kCorpusSize ? 0 : next_ + 1;
        iovs[i] = {const_cast<char*>(m.data()), m.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (int off = 0; off < batch;) {
        const int n = ::sendmmsg(fd_, msgs + off, static_cast<unsigned>(batch - off), 0);
        if (n < 0) {
          if (errno == EINTR || errno == ENOBUFS) continue;
          return Error::New("sendmmsg failed");
        }
        off += n;
      }
      done += batch;
      sent_ += batch;
    }
    return Error::Ok();
  }

 public:
  // The count the plugin reaches once everything sent so far is seen,
  // less what was given up for lost.
  int64_t Expected() const { return base_ + sent_ - lost_; }
  // Gives up on the datagrams still unseen.
  void WriteOff() { lost_ = std::max<int64_t>(lost_, base_ + sent_ - counter_.Seen()); }
  int64_t Dropped() const { return std::max<int64_t>(0, sent_ - (counter_.Seen() - base_)); }

 private:
  void Pace() {
    if (Expected() - counter_.Seen() <= kUDPWindow) return;
    int64_t last = counter_.Seen();
    auto moved = Clock::now();
    while (Expected() - counter_.Seen() > kUDPWindow / 2) {
      std::this_thread::sleep_for(20us);
      const int64_t now = counter_.Seen();
      if (now != last) {
        last = now;
        moved = Clock::now();
      } else if (Clock::now() - moved > kStall) {
        WriteOff();  // the kernel dropped them
        return;
      }
    }
  }

  UDPServer server_;
  CountingPlugin& counter_;
  bool backlog_ = false;
  int fd_ = -1;
  int next_ = 0;
  int64_t base_ = 0;
  int64_t sent_ = 0;
  int64_t lost_ = 0;
};

enum class Transport { kTCP, kTLS, kUDP, kUDPBacklog };

// CPU seconds of the process (RUSAGE_SELF) or of the calling thread
// (RUSAGE_THREAD), user and system.
double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Intake(benchmark::State& state, Transport transport, bool rules) {
  auto registry = std::make_shared<Registry>(Logger::Discard());
  registry->SetOutput(bench::NullManager());
  auto counter = std::make_shared<CountingPlugin>();
  (void)registry->RegisterPlugin(counter);
  if (rules) {
    Error err;
    auto plugin = bench::NewBenchRulePlugin(err);
    if (!plugin) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    (void)registry->RegisterPlugin(plugin);
  }

  std::unique_ptr<Sender> sender;
  DatagramSender* datagrams = nullptr;
  if (transport == Transport::kUDP || transport == Transport::kUDPBacklog) {
    auto d = std::make_unique<DatagramSender>(registry, *counter);
    if (transport == Transport::kUDPBacklog) d->UseBacklog();
    datagrams = d.get();
    sender = std::move(d);
  } else {
    std::shared_ptr<const TLSContext> tls;
    if (transport == Transport::kTLS) {
      if (!testsupport::SelfSignedServerTLS().ok()) {
        state.SkipWithError(testsupport::SelfSignedServerTLS().error().message().c_str());
        return;
      }
      tls = testsupport::SelfSignedServerTLS().value();
    }
    sender = std::make_unique<StreamSender>(registry, tls);
  }

  // Warm up (per-thread parsers, caches) outside the measurement.
  if (Error err = sender->Send(kCorpusSize)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  if (!counter->WaitUntil(datagrams ? datagrams->Expected() : kCorpusSize) && datagrams) datagrams->WriteOff();
  const int64_t start = counter->Seen();
  const int64_t droppedBefore = datagrams ? datagrams->Dropped() : 0;

  const double cpuBefore = CPUSeconds(RUSAGE_SELF);
  const double senderBefore = CPUSeconds(RUSAGE_THREAD);
  const auto wallBefore = Clock::now();
  int64_t sent = 0;
  for (auto _ : state) {
    if (Error err = sender->Send(kPerIteration)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    sent += kPerIteration;
    if (datagrams != nullptr) {
      if (!counter->WaitUntil(datagrams->Expected())) datagrams->WriteOff();
    } else if (!counter->WaitUntil(start + sent)) {
      state.SkipWithError("messages lost on a stream connection");
      break;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  const double cpu = CPUSeconds(RUSAGE_SELF) - cpuBefore;
  const double senderCPU = CPUSeconds(RUSAGE_THREAD) - senderBefore;
  const int64_t dropped = datagrams ? datagrams->Dropped() - droppedBefore : start + sent - counter->Seen();
  const double seen = static_cast<double>(sent - dropped);
  if (seen <= 0) return;

  state.counters["msgs_per_s"] = seen / wall;
  state.counters["cpu_s_per_M"] = cpu / seen * 1e6;
  state.counters["recv_cpu_s_per_M"] = (cpu - senderCPU) / seen * 1e6;
  state.counters["cores"] = cpu / wall;
  state.counters["dropped"] = static_cast<double>(dropped);
}

#define VT_INTAKE_BENCH(name, transport, rules)                              \
  BENCHMARK_CAPTURE(BM_Intake, name, transport, rules)                       \
      ->Iterations(5)                                                        \
      ->UseRealTime()                                                        \
      ->Unit(benchmark::kMillisecond)

VT_INTAKE_BENCH(tcp_bare, Transport::kTCP, false);
VT_INTAKE_BENCH(tcp_rules, Transport::kTCP, true);
VT_INTAKE_BENCH(tls_bare, Transport::kTLS, false);
VT_INTAKE_BENCH(tls_rules, Transport::kTLS, true);
VT_INTAKE_BENCH(udp_bare, Transport::kUDP, false);
VT_INTAKE_BENCH(udp_rules, Transport::kUDP, true);
VT_INTAKE_BENCH(udp_backlog_bare, Transport::kUDPBacklog, false);
VT_INTAKE_BENCH(udp_backlog_rules, Transport::kUDPBacklog, true);

}  // namespace
}  // namespace vantrel
