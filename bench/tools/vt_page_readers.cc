// vt_page_readers: the readers of the status page in bench/status_load.py.
// Each reader is a thread with one keep-alive connection that asks for the
// page and the five API answers in turn, as an open page does; with --pace S
// it waits S seconds after each round (the page refreshes every 5 s), with
// --pace 0 it asks again at once, so --readers requests are always in flight.
// Compiled, so that the readers' own CPU on a small machine stays small next
// to the service's. Loopback only; ends after --seconds or on SIGTERM/SIGINT
// and prints one line: "requests N failed N seconds S".
//
//   vt_page_readers --port 9090 [--readers 200] [--pace 0] [--seconds 60]
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPaths[] = {"/",
                                  "/api/v1/links",
                                  "/api/v1/alerts?limit=100",
                                  "/api/v1/storms",
                                  "/api/v1/silences",
                                  "/api/v1/service"};

std::atomic<bool> g_stop{false};
std::atomic<long> g_requests{0};
std::atomic<long> g_failed{0};

void Reader(int port, int k, int readers, double pace) {
  using Clock = std::chrono::steady_clock;
  // Pages opened at different times: spread the first rounds over one period.
  auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace * k / readers));
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  while (!g_stop.load()) {
    if (pace > 0) {
      // Wakes at most once a second meanwhile, to see a stop.
      for (auto now = Clock::now(); now < next && !g_stop.load(); now = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::seconds(1)));
      }
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pace));
    }
    for (const char* path : kPaths) {
      if (g_stop.load()) return;
      auto res = client.Get(path);
      if (res && res->status == 200) {
        g_requests.fetch_add(1);
      } else {
        g_failed.fetch_add(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, readers = 200;
  double pace = 0, seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--readers")) readers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--pace")) pace = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || readers <= 0) {
    std::fprintf(stderr, "usage: vt_page_readers --port N [--readers N] [--pace S] [--seconds S]\n");
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop.store(true); });
  signal(SIGINT, [](int) { g_stop.store(true); });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < readers; ++k) threads.emplace_back(Reader, port, k, readers, pace);
  while (!g_stop.load() && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_stop.store(true);
  for (std::thread& t : threads) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests %ld failed %ld seconds %.2f\n", g_requests.load(), g_failed.load(), took);
  return 0;
}
