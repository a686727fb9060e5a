#include "metrics/profiling.h"

#include <gperftools/profiler.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "metrics/http_util.h"

namespace vantrel {
namespace {

constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 600;

// The CPU profiler is one per process: held while a profile is recorded.
// Taken with try_lock only, so it never waits; a leaf lock.
std::mutex g_profiler_mu;

constexpr const char* kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>/debug/pprof/</p>
<p>Profiles offered by this vantrel process:</p>
<table>
<tr><td><a href="profile">profile</a></td><td>CPU profile in the pprof format (gperftools). Add ?seconds=N for the duration, default 30, at most 600. Only one profile is recorded at a time.</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of the running process.</td></tr>
</table>
<p>Example: <code>curl -o cpu.prof 'http://HOST:PORT/debug/pprof/profile?seconds=30'</code>, then <code>pprof /path/to/vantrel cpu.prof</code></p>
</body>
</html>
)";

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + addr + ": missing port in address");
  ListenAddress out;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::New("address " + addr + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::New("address " + addr + ": too many colons in address");
  }
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return Error::New("address " + addr + ": invalid port");
  }
  out.host = host;
  out.port = value;
  return out;
}

struct ProfilingListener::Impl {
  std::shared_ptr<Logger> logger;
  httplib::Server server;
  std::thread thread;
  std::atomic<int> port{0};

  // Guards stopping; profile recordings wait on stop_cv so Stop can cut them short.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  void HandleProfile(const httplib::Request& req, httplib::Response& res);
};

void ProfilingListener::Impl::HandleProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultSeconds;
  if (req.has_param("seconds")) {
    std::string text = req.get_param_value("seconds");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds > kMaxSeconds) {
      res.status = 400;
      res.set_content("invalid seconds: want a whole number up to " + std::to_string(kMaxSeconds) + "\n",
                      "text/plain; charset=utf-8");
      return;
    }
    if (seconds <= 0) seconds = kDefaultSeconds;
  }
  std::unique_lock busy(g_profiler_mu, std::try_to_lock);
  if (!busy.owns_lock()) {
    res.status = 409;
    res.set_content("a CPU profile is already being recorded\n", "text/plain; charset=utf-8");
    return;
  }
  std::string path = TempDir() + "/vantrel-cpu-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content("cannot create profile file: " + SystemError("mkstemp", path, errno).message() + "\n",
                    "text/plain; charset=utf-8");
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    res.status = 500;
    res.set_content("cannot enable CPU profiling: the profiler is in use\n", "text/plain; charset=utf-8");
    return;
  }
  logger->Info("Recording CPU profile", {{"seconds", seconds}});
  {
    std::unique_lock lock(stop_mu);
    stop_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping; });
  }
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  if (data.empty()) {
    res.status = 500;
    res.set_content("the profiler wrote no data\n", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(data), "application/octet-stream");
}

std::unique_ptr<ProfilingListener> ProfilingListener::Start(const std::string& addr, std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::Discard();
  auto impl = std::make_unique<Impl>();
  impl->logger = logger;
  Impl* self = impl.get();
  logger->Info("Starting profiling listener", {{"addr", addr}});

  impl->server.set_socket_options(metrics_http::ListenSocketOptions);
  impl->server.set_keep_alive_timeout(1);
  // One thread records a profile; another answers the index or "busy".
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  impl->server.Get("/debug/pprof/?", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  impl->server.Get("/debug/pprof/profile",
                   [self](const httplib::Request& req, httplib::Response& res) { self->HandleProfile(req, res); });
  impl->server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!args.empty() && args.back() == '\0') args.pop_back();
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(args, "text/plain; charset=utf-8");
  });

  Result<ListenAddress> parsed = ParseListenAddress(addr);
  if (!parsed.ok()) {
    logger->Error("profiling listener failed", {{"error", "listen tcp " + parsed.error().message()}});
    return std::unique_ptr<ProfilingListener>(new ProfilingListener(std::move(impl)));
  }
  auto bind = [&](const std::string& host) {
    if (parsed->port == 0) return impl->server.bind_to_any_port(host);
    return impl->server.bind_to_port(host, parsed->port) ? parsed->port : -1;
  };
  errno = 0;
  int port = -1;
  if (parsed->host.empty()) {
    // Every interface: "::" takes IPv4 and IPv6; without IPv6, fall back to IPv4.
    port = bind("::");
    if (port < 0) port = bind("0.0.0.0");
  } else {
    port = bind(parsed->host);
  }
  if (port < 0) {
    int err = errno;
    logger->Error("profiling listener failed",
                  {{"error", "listen tcp " + addr + ": " + metrics_http::BindErrorText(err)}});
    return std::unique_ptr<ProfilingListener>(new ProfilingListener(std::move(impl)));
  }
  impl->port = port;
  impl->thread = metrics_http::ServeInBackground(impl->server, [self](bool ok) {
    bool stopped;
    {
      std::lock_guard lock(self->stop_mu);
      stopped = self->stopping;
    }
    if (!ok && !stopped) self->logger->Error("profiling listener failed", {{"error", "listener stopped serving"}});
  });
  return std::unique_ptr<ProfilingListener>(new ProfilingListener(std::move(impl)));
}

ProfilingListener::ProfilingListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilingListener::~ProfilingListener() { Stop(); }

void ProfilingListener::Stop() {
  {
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ProfilingListener::BoundPort() const { return impl_->port; }

}  // namespace vantrel
