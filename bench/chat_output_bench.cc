// Throughput of the chat output: Send through the client to a loopback chat
// server that answers every webhook post at once, the limiter set out of the
// way; and the routing plus layout step alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "output/rocketchat/rocketchat_output.h"

namespace vantrel {
namespace {

// A webhook endpoint on 127.0.0.1 that answers 200 at once.
class InstantChat {
 public:
  InstantChat() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_tcp_nodelay(true);
    server_.Post("/hooks/bench/token", [this](const httplib::Request&, httplib::Response& res) {
      posts_.fetch_add(1, std::memory_order_relaxed);
      res.set_content("{\"success\":true}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InstantChat() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hooks/bench/token"; }
  int64_t posts() const { return posts_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int64_t> posts_{0};
};

struct Fixture {
  InstantChat chat;
  std::shared_ptr<RocketChatOutput> output;
  Fixture() {
    RocketChatOutputConfig c;
    c.WebhookURL = chat.url();
    c.RateLimitPerSec = 1e9;
    c.Timeout = std::chrono::seconds(5);
    c.ChannelMappings = {{"", "", "critical", "#pager"}, {"", "link down", "", "#net"}, {"links", "", "", "#links"}};
    output = std::move(NewRocketChatOutput(&c, Logger::Discard())).value();
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // lives for the whole run; threads share it
  return *f;
}

std::shared_ptr<const Notification> Sample() {
  auto n = NewNotification("#ops", "Interface ge-0/0/1 changed state to down (flap count 4 in 60s)");
  n->WithSeverity("error").WithPluginID("links").WithHostname("edge-sw-17");
  return n;
}

void BM_Send(benchmark::State& state) {
  Fixture& f = Shared();
  auto n = Sample();
  const CallContext ctx = CallContext::Background();
  int64_t failures = 0;
  for (auto _ : state) {
    if (f.output->Send(ctx, n)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_Send)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_RouteAndLayout(benchmark::State& state) {
  Fixture& f = Shared();
  auto n = Sample();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.output->resolveChannel(*n));
    benchmark::DoNotOptimize(f.output->formatMessage(*n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteAndLayout);

}  // namespace
}  // namespace vantrel
