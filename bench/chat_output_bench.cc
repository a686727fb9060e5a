// Costs of the chat output, whose Send only queues and whose delivery worker
// posts (src/output/rocketchat):
//   BM_SendQueueing    Send on the caller's thread (CPU column: that thread
//                      only) while the worker posts what was queued;
//   BM_DeliveredPost   the whole process's CPU per delivered post
//                      (cpu_us_per_post; the CPU column is the sending
//                      thread's alone): a burst of notifications over four
//                      channels, timed until the chat server has answered
//                      every one;
//   BM_RouteAndLayout  the routing plus layout step alone.
// The chat server is vt_chat_sink (bench/tools) in a process of its own, so
// that its CPU is never counted as the output's; it answers every post at
// once or, for BM_DeliveredPost/sink_delay_ms:50, after 50 ms. Every case is
// bounded: a fixed number of notifications, and waits of at most a minute.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "output/rocketchat/rocketchat_output.h"

namespace vantrel {
namespace {

// vt_chat_sink, from the directory of this executable, as a child process
// that ends with this one (--exit-with-parent, and SIGTERM at exit).
class Sink {
 public:
  explicit Sink(int delayMs) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    path = path.substr(0, path.rfind('/') + 1) + "vt_chat_sink";
    const std::string delay = std::to_string(delayMs);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(path.c_str(), path.c_str(), "--port", "0", "--delay-ms", delay.c_str(), "--exit-with-parent",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "vt_chat_sink listening on 127.0.0.1:PORT, ..."
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) port_ = std::atoi(colon + 1);
    }
    if (f != nullptr) std::fclose(f);
    if (port_ == 0) std::fprintf(stderr, "chat_output_bench: %s did not start\n", path.c_str());
  }
  ~Sink() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hooks/bench/token"; }
  // Posts the sink has received since it started, once there are `atLeast`
  // (a minute at most); -1 when it cannot tell.
  int64_t posts(int64_t atLeast = 0) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(std::chrono::seconds(70));
    auto res = cli.Get("/wait?posts=" + std::to_string(atLeast));
    if (!res || res->status != 200) return -1;
    const size_t p = res->body.find("\"posts\":");
    return p == std::string::npos ? -1 : std::atoll(res->body.c_str() + p + 8);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One sink per delay, started on first use and ended at exit.
Sink& SinkFor(int delayMs) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Sink>> sinks;
  std::lock_guard lock(mu);
  auto& s = sinks[delayMs];
  if (!s) s = std::make_unique<Sink>(delayMs);
  return *s;
}

// An output posting to `sink`, the limiter out of the way; without a disk
// buffer, with a memory queue large enough that no case here drops.
std::shared_ptr<RocketChatOutput> NewOutput(const Sink& sink) {
  RocketChatOutputConfig c;
  c.WebhookURL = sink.url();
  c.RateLimitPerSec = 1e9;
  c.Timeout = std::chrono::seconds(5);
  c.QueueSize = 1 << 20;
  c.ChannelMappings = {{"", "", "critical", "#pager"}, {"", "link down", "", "#net"}};
  return std::move(NewRocketChatOutput(&c, Logger::Discard())).value();
}

constexpr int kChannels = 4;

// The same alert for each of four channels (none of the mappings applies).
const std::vector<std::shared_ptr<const Notification>>& Samples() {
  static const auto* samples = [] {
    auto* v = new std::vector<std::shared_ptr<const Notification>>();
    for (int i = 0; i < kChannels; ++i) {
      auto n = NewNotification("#ops-" + std::to_string(i),
                               "Interface ge-0/0/1 changed state to down (flap count 4 in 60s)");
      n->WithSeverity("error").WithPluginID("links").WithHostname("edge-sw-17");
      v->push_back(n);
    }
    return v;
  }();
  return *samples;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits (a minute at most) until the output has delivered all it accepted.
void Drain(RocketChatOutput& output) {
  output.Drain(CallContext::WithTimeout(CallContext::Background(), std::chrono::seconds(60)));
}

// The same wait, cheaper while many posts are under way: Drain's waiter is
// woken by every finished post, and a thread that looks at the queue now and
// then is woken as often, each wake costing more CPU than a post (a service
// at work has no such waiter). This one blocks until the sink has received
// `posts`, then drains the few answers still under way. False when the
// posts did not all arrive within a minute.
bool WaitDelivered(RocketChatOutput& output, const Sink& sink, int64_t posts) {
  if (sink.posts(posts) < posts) return false;
  Drain(output);
  return true;
}

// Send alone: the caller's cost of handing over a notification while the
// worker is busy posting the earlier ones to a sink that answers at once.
// A fixed count per thread; the queue never fills, so nothing is dropped.
void BM_SendQueueing(benchmark::State& state) {
  static std::shared_ptr<RocketChatOutput> output;  // made and closed by thread 0
  Sink& sink = SinkFor(0);
  if (!sink.ok()) {
    state.SkipWithError("vt_chat_sink did not start");
    return;
  }
  if (state.thread_index() == 0) output = NewOutput(sink);
  // Threads start their loops together, after thread 0's set-up.
  const auto& samples = Samples();
  const CallContext ctx = CallContext::Background();
  int64_t failures = 0;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    if (!output || output->Send(ctx, samples[i++ % samples.size()])) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0 && output) {
    Drain(*output);  // after the timed loop
    (void)output->Close();
    output.reset();
  }
}
BENCHMARK(BM_SendQueueing)->Iterations(20000)->Threads(1)->Threads(2)->UseRealTime();

// Process CPU per delivered post (getrusage: the sending thread, the
// delivery worker and whatever else the output runs; not the sink) and
// posts per second: each iteration sends `posts` notifications over four
// channels at once and waits until the output has delivered them all.
void BM_DeliveredPost(benchmark::State& state) {
  const int delayMs = static_cast<int>(state.range(0));
  const int64_t posts = state.range(1);
  Sink& sink = SinkFor(delayMs);
  if (!sink.ok()) {
    state.SkipWithError("vt_chat_sink did not start");
    return;
  }
  std::shared_ptr<RocketChatOutput> output = NewOutput(sink);
  const auto& samples = Samples();
  const CallContext ctx = CallContext::Background();
  // One round untimed first: connections made, handles and buffers warm.
  for (int i = 0; i < kChannels; ++i) (void)output->Send(ctx, samples[static_cast<size_t>(i)]);
  Drain(*output);
  const int64_t before = sink.posts();
  int64_t target = before;
  double cpu = 0;
  double wall = 0;
  bool late = false;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < posts; ++i) (void)output->Send(ctx, samples[static_cast<size_t>(i % kChannels)]);
    target += posts;
    if (!WaitDelivered(*output, sink, target)) late = true;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += ProcessCpuSeconds() - cpu0;
  }
  const int64_t delivered = sink.posts() - before;
  const int64_t expected = static_cast<int64_t>(state.iterations()) * posts;
  (void)output->Close();
  if (late || delivered != expected) {
    state.SkipWithError(("the sink received " + std::to_string(delivered) + " posts, not " +
                         std::to_string(expected)).c_str());
    return;
  }
  state.counters["cpu_us_per_post"] = cpu / static_cast<double>(expected) * 1e6;
  state.counters["posts_per_s"] = static_cast<double>(expected) / wall;
  state.SetItemsProcessed(expected);
}
BENCHMARK(BM_DeliveredPost)
    ->ArgNames({"sink_delay_ms", "posts"})
    ->Args({0, 2000})
    ->Args({50, 200})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RouteAndLayout(benchmark::State& state) {
  RocketChatOutputConfig c;
  c.WebhookURL = "http://127.0.0.1:9/hooks/bench/token";  // never posted to
  c.ChannelMappings = {{"", "", "critical", "#pager"}, {"", "link down", "", "#net"}, {"links", "", "", "#links"}};
  auto output = std::move(NewRocketChatOutput(&c, Logger::Discard())).value();
  auto n = Samples()[0];
  for (auto _ : state) {
    benchmark::DoNotOptimize(output->resolveChannel(*n));
    benchmark::DoNotOptimize(output->formatMessage(*n));
  }
  state.SetItemsProcessed(state.iterations());
  (void)output->Close();
}
BENCHMARK(BM_RouteAndLayout);

}  // namespace
}  // namespace vantrel
