/*
 * Serves debug pages over HTTP: an index, the process's command line and a CPU profile recorded on
 * request. Start parses the address, ties the server's handler to Impl::Handle and returns a
 * listener whether or not the server came up. Handle routes by path and passes profile requests to
 * HandleProfile, which holds the process-wide profiler lock until the recording has been read
 * back. Stop raises a flag that wakes a waiting recording before it stops the server, so shutdown
 * need not sit out the full duration.
 */
#include "metrics/profiling.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "metrics/http_server.h"

namespace vantrel {
namespace {

// Also used when the request asks for zero or a negative number of seconds.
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

// An empty TMPDIR counts as unset; otherwise the profile file would land in the root directory.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

}  // namespace

// Splits at the last colon, so the colons of a bracketed IPv6 host stay in the host part.
// "[::1]:9090" gives "::1" and 9090, ":9090" gives an empty host, and "::1:9090" is refused
// because its host holds a colon without brackets.
Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + addr + ": missing port in address");
  ListenAddress out;
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A host of just "[" fails here too, so the substr below has two brackets to strip.
    if (host.back() != ']') return Error::New("address " + addr + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::New("address " + addr + ": too many colons in address");
  }
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not part of a number, so the end check is what
  // refuses "80x". Numbers too large for an int come back in ec, and 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return Error::New("address " + addr + ": invalid port");
  }
  out.host = host;
  out.port = value;
  return out;
}

struct ProfilingListener::Impl {
  std::shared_ptr<Logger> logger;
  // Null when it could not listen.
  std::unique_ptr<metrics_http::HttpServer> server;

  // Guards stopping; profile recordings wait on stop_cv so Stop can cut them short.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  // Set once and never cleared, so a recording that begins after Stop finishes its wait at once.
  bool stopping = false;

  metrics_http::HttpResponse Handle(const metrics_http::HttpRequest& req);
  metrics_http::HttpResponse HandleProfile(const metrics_http::HttpRequest& req);
};

namespace {

metrics_http::HttpResponse Text(int status, std::string body) {
  metrics_http::HttpResponse res;
  res.status = status;
  res.body = std::move(body);
  return res;
}

// Used both to route the request in Handle and to pick the server's slow requests. The two must
// agree, or a recording could run on the thread that serves everyone else.
bool IsProfile(const metrics_http::HttpRequest& req) { return req.path == "/debug/pprof/profile"; }

}  // namespace

metrics_http::HttpResponse ProfilingListener::Impl::Handle(const metrics_http::HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return Text(404, "404 page not found\n");
  if (req.path == "/debug/pprof/" || req.path == "/debug/pprof") {
    metrics_http::HttpResponse res;
    res.content_type = "text/html; charset=utf-8";
    res.body = kIndex;
    return res;
  }
  if (IsProfile(req)) return HandleProfile(req);
  if (req.path == "/debug/pprof/cmdline") {
    // The kernel separates the arguments with NUL bytes. Only the final one is dropped, so those
    // between arguments stay in the body.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!args.empty() && args.back() == '\0') args.pop_back();
    metrics_http::HttpResponse res = Text(200, std::move(args));
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return res;
  }
  return Text(404, "404 page not found\n");
}

// Runs on a thread of its own (the server's `slow` requests), for up to
// kMaxSeconds or until Stop.
metrics_http::HttpResponse ProfilingListener::Impl::HandleProfile(const metrics_http::HttpRequest& req) {
  int seconds = kDefaultSeconds;
  if (std::optional<std::string> text = req.Query("seconds")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    // A leading minus sign parses, so "-5" passes this check and becomes the default below, while
    // "601", "5s" and an empty value get 400.
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || seconds > kMaxSeconds) {
      return Text(400, "invalid seconds: want a whole number up to " + std::to_string(kMaxSeconds) + "\n");
    }
    if (seconds <= 0) seconds = kDefaultSeconds;
  }
  // Taken only once the parameters are valid and held until return, so it covers the reading and
  // removal of the file as well as the recording.
  std::unique_lock busy(g_profiler_mu, std::try_to_lock);
  if (!busy.owns_lock()) return Text(409, "a CPU profile is already being recorded\n");
  std::string path = TempDir() + "/vantrel-cpu-XXXXXX";
  // mkstemp replaces the X characters in place, so path holds the real name from here on. The
  // descriptor is closed because the profiler opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    return Text(500, "cannot create profile file: " + SystemError("mkstemp", path, errno).message() + "\n");
  }
  close(fd);
  // Returns 0 on failure, which can happen even with our lock held if profiling was turned on by
  // other means, such as the gperftools environment variable.
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    return Text(500, "cannot enable CPU profiling: the profiler is in use\n");
  }
  logger->Info("Recording CPU profile", {{"seconds", seconds}});
  {
    std::unique_lock lock(stop_mu);
    // The predicate ignores spurious wake-ups and is tested before sleeping. When Stop ends the
    // wait early, the samples taken so far are still read into the response.
    stop_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping; });
  }
  // Must come before the file is read, because the profiler writes out its remaining samples when
  // it stops.
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  if (data.empty()) return Text(500, "the profiler wrote no data\n");
  metrics_http::HttpResponse res;
  res.content_type = "application/octet-stream";
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.body = std::move(data);
  return res;
}

std::unique_ptr<ProfilingListener> ProfilingListener::Start(const std::string& addr, std::shared_ptr<Logger> logger) {
  if (!logger) logger = Logger::Discard();
  auto impl = std::make_unique<Impl>();
  impl->logger = logger;
  // The handler keeps a raw pointer because impl is moved into the listener later; the move leaves
  // the object at the same address. The destructor calls Stop before that object goes away.
  Impl* self = impl.get();
  logger->Info("Starting profiling listener", {{"addr", addr}});

  Result<ListenAddress> parsed = ParseListenAddress(addr);
  if (!parsed.ok()) {
    logger->Error("profiling listener failed", {{"error", "listen tcp " + parsed.error().message()}});
    // The listener has no server in this case, so BoundPort gives 0 and Stop only sets the flag.
    return std::unique_ptr<ProfilingListener>(new ProfilingListener(std::move(impl)));
  }
  metrics_http::HttpServerOptions options;
  options.host = parsed->host;
  options.port = parsed->port;
  options.handler = [self](const metrics_http::HttpRequest& req) { return self->Handle(req); };
  // A profile takes seconds: it runs on a thread of its own so the index, a
  // "busy" answer and everyone else's connections go on meanwhile.
  options.slow = IsProfile;
  options.logger = logger;
  auto started = metrics_http::HttpServer::Start(std::move(options));
  if (!started.ok()) {
    logger->Error("profiling listener failed", {{"error", "listen tcp " + addr + ": " + started.error().message()}});
  } else {
    impl->server = std::move(started).value();
  }
  return std::unique_ptr<ProfilingListener>(new ProfilingListener(std::move(impl)));
}

ProfilingListener::ProfilingListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilingListener::~ProfilingListener() { Stop(); }

void ProfilingListener::Stop() {
  {
    // The flag is changed under the lock so that a recording which has just tested it, but is not
    // yet asleep, cannot miss the notification.
    std::lock_guard lock(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->server) impl_->server->Stop();
}

int ProfilingListener::BoundPort() const { return impl_->server ? impl_->server->port() : 0; }

}  // namespace vantrel
