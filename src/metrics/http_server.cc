#include "metrics/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "core/net_address.h"
#include "core/text.h"
#include "core/thread_entry.h"
#include "core/thread_priority.h"

namespace vantrel::metrics_http {
namespace {

// Connections at once; each costs a descriptor, so start-up raises the
// process's limit (see main).
constexpr unsigned kConnectionLimit = 1024;
// From one address: one host cannot take every slot, while a prober on the
// same host as a stray client (loopback) still gets in.
constexpr unsigned kPerAddressLimit = 768;
// Seconds without traffic before a connection is closed, idle keep-alive
// connections included.
constexpr unsigned kIdleTimeoutSeconds = 5;
// Per connection: the read buffer that holds the request line and headers.
constexpr size_t kConnectionMemory = 16 * 1024;
// The largest request body read (and ignored); the endpoints take none.
constexpr uint64_t kMaxBody = 64 * 1024;
// Slow requests (CPU profiles) running at once.
constexpr size_t kMaxSlowRequests = 4;
constexpr int kListenBacklog = 1024;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Socket options for the listening socket: SO_REUSEADDR only, so a restart
// can bind while old connections linger in TIME_WAIT, but a second process
// cannot share a port in use (no SO_REUSEPORT). An IPv6 socket takes IPv4 too.
void ListenSocketOptions(int sock, int family) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) {
    int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

// A listening socket bound to `addr`, or the failed step with its errno.
Result<int> ListenOn(const sockaddr* addr, socklen_t len) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  ListenSocketOptions(fd, addr->sa_family);
  if (bind(fd, addr, len) != 0) {
    int err = errno;
    close(fd);
    return SystemError("bind", err);
  }
  if (listen(fd, kListenBacklog) != 0) {
    int err = errno;
    close(fd);
    return SystemError("listen", err);
  }
  return fd;
}

Result<int> Listen(const std::string& host, int port) {
  if (host.empty()) {
    // Every interface: "::" takes IPv4 and IPv6; without IPv6, IPv4 alone.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port));
    Result<int> fd = ListenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6);
    if (fd.ok()) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port));
    return ListenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string text = rc == EAI_SYSTEM ? SystemErrorText(errno) : gai_strerror(rc);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Error::New("lookup " + host + ": " + text);
  }
  Result<int> fd = Error::New("lookup " + host + ": no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ListenOn(a->ai_addr, a->ai_addrlen);
    if (fd.ok()) break;
  }
  freeaddrinfo(found);
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return 0;
}

HttpResponse PlainResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Hands `r` to the library for sending; the body moves into the response.
MHD_Result Queue(MHD_Connection* connection, HttpResponse r) {
  auto* body = new std::string(std::move(r.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  if (response == nullptr) {
    delete body;
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
  for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return queued;
}

// The address a request came from, without its port.
std::string ClientHost(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "unknown";
  sockaddr_storage addr{};
  const size_t size = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&addr, info->client_addr, size);
  return SockaddrHost(addr);
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key != nullptr ? key : "",
                                                                                    value != nullptr ? value : "");
  return MHD_YES;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

std::optional<std::string> HttpRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  HttpServerOptions options;
  MHD_Daemon* daemon = nullptr;
  int listen_fd = -1;
  int port = 0;

  // One request from its first call to its completion: the library keeps a
  // pointer to it for the connection while the request lasts.
  struct Exchange {
    uint64_t body_bytes = 0;
    bool counted = false;  // in `active`
    // Set by a slow request's thread before it resumes the connection.
    std::optional<HttpResponse> response;
  };

  // Guards active; active_cv is signalled when it drops. A leaf lock.
  std::mutex active_mu;
  std::condition_variable active_cv;
  int active = 0;  // requests being answered: handler started, reply not yet sent

  // Guards quiesced, stopped and slow; taken by Shutdown, Stop and the
  // server thread (starting a slow request), never while calling a handler.
  std::mutex mu;
  bool quiesced = false;
  bool stopped = false;
  struct Slow {
    std::thread thread;
    bool done = false;  // guarded by mu
  };
  std::list<Slow> slow;

  void Count(Exchange* ex) {
    std::lock_guard lock(active_mu);
    ++active;
    ex->counted = true;
  }

  void Uncount() {
    {
      std::lock_guard lock(active_mu);
      --active;
    }
    active_cv.notify_all();
  }

  // The library starts its thread without a hook, so the thread lowers its
  // own priority at its first request; the slow-request threads at their start.
  void LowerPriority() const {
    thread_local bool lowered = false;
    if (lowered || options.nice <= 0) return;
    lowered = true;
    if (Error err = SetThisThreadNice(options.nice); !err.ok() && options.logger) {
      options.logger->Warn("Cannot lower the HTTP server's priority", {{"error", err.message()}});
    }
  }

  HttpResponse Run(const HttpRequest& request) const {
    LowerPriority();
    HttpResponse response;
    RunGuarded([&] { response = options.handler(request); },
               [&](std::string_view what) {
                 response = PlainResponse(500, "internal error: " + std::string(what) + "\n");
               });
    return response;
  }

  // Starts `request` on a thread of its own; false when too many run already.
  bool StartSlow(MHD_Connection* connection, Exchange* ex, HttpRequest request) {
    std::lock_guard lock(mu);
    for (auto it = slow.begin(); it != slow.end();) {
      if (it->done) {
        it->thread.join();
        it = slow.erase(it);
      } else {
        ++it;
      }
    }
    if (stopped || slow.size() >= kMaxSlowRequests) return false;
    Slow& entry = slow.emplace_back();
    // Parked before the thread can resume it.
    MHD_suspend_connection(connection);
    bool started = RunGuarded(
        [&] {
          entry.thread = std::thread([this, connection, ex, &entry, request = std::move(request)] {
            ex->response = Run(request);
            // `ex` belongs to the library again from here on.
            MHD_resume_connection(connection);
            std::lock_guard done_lock(mu);
            entry.done = true;
          });
        },
        [](std::string_view) {});
    if (!started) {
      slow.pop_back();
      ex->response = PlainResponse(503, "cannot start a thread for the request\n");
      MHD_resume_connection(connection);
    }
    return true;
  }

  MHD_Result Access(MHD_Connection* connection, const char* url, const char* method, size_t* upload_size,
                    void** state) {
    auto* ex = static_cast<Exchange*>(*state);
    if (ex == nullptr) {
      // First call: the headers are in, the body (if any) is not read yet.
      ex = new Exchange;
      *state = ex;
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length != nullptr) {
        uint64_t n = 0;
        std::string_view text = Trim(length);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n > kMaxBody) {
          // Answered before the body: the library discards the rest of the
          // request and closes the connection after the reply.
          Count(ex);
          return Queue(connection, PlainResponse(413, "request body too large\n"));
        }
      }
      return MHD_YES;
    }
    if (*upload_size != 0) {
      ex->body_bytes += *upload_size;
      *upload_size = 0;
      // A chunked body has no length up front; past the limit the connection goes.
      return ex->body_bytes > kMaxBody ? MHD_NO : MHD_YES;
    }
    if (ex->response) {
      // A slow request's thread has finished.
      HttpResponse response = std::move(*ex->response);
      ex->response.reset();
      return Queue(connection, std::move(response));
    }
    HttpRequest request;
    request.method = method;
    request.path = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectPair, &request.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectPair, &request.query);
    request.client = ClientHost(connection);
    Count(ex);
    bool is_slow = false;
    RunGuarded([&] { is_slow = options.slow && options.slow(request); }, [](std::string_view) {});
    if (is_slow) {
      if (StartSlow(connection, ex, std::move(request))) return MHD_YES;
      return Queue(connection, PlainResponse(503, "too many slow requests under way\n"));
    }
    return Queue(connection, Run(request));
  }

  void Completed(void** state) {
    auto* ex = static_cast<Exchange*>(*state);
    if (ex == nullptr) return;
    *state = nullptr;
    if (ex->counted) Uncount();
    delete ex;
  }

  // Takes no new connections from here on; connections that arrive meanwhile
  // are refused by the kernel.
  void Quiesce() {
    std::lock_guard lock(mu);
    if (quiesced) return;
    quiesced = true;
    MHD_quiesce_daemon(daemon);
    // Linux stops listening on a shut-down listening socket; the descriptor
    // stays valid until the daemon is gone.
    shutdown(listen_fd, SHUT_RDWR);
  }
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions options) {
  Result<int> fd = Listen(options.host, options.port);
  if (!fd.ok()) return fd.error();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->listen_fd = *fd;
  impl->port = BoundPort(*fd);
  Impl* self = impl.get();

  auto access = [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                   const char*, size_t* upload_size, void** state) -> MHD_Result {
    MHD_Result result = MHD_NO;
    RunGuarded([&] { result = static_cast<Impl*>(cls)->Access(connection, url, method, upload_size, state); },
               [](std::string_view) {});
    return result;
  };
  MHD_RequestCompletedCallback completed = [](void* cls, MHD_Connection*, void** state,
                                              MHD_RequestTerminationCode) {
    static_cast<Impl*>(cls)->Completed(state);
  };
  MHD_LogCallback log = [](void* cls, const char* format, va_list args) {
    auto* s = static_cast<Impl*>(cls);
    if (!s->options.logger) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    RunGuarded([&] { s->options.logger->Debug("HTTP server", {{"detail", std::string(line)}}); },
               [](std::string_view) {});
  };

  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, access, self,                                       //
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(impl->listen_fd),             //
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,                                  //
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,                           //
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,                             //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,                          //
      MHD_OPTION_NOTIFY_COMPLETED, completed, self,                                   //
      MHD_OPTION_EXTERNAL_LOGGER, log, self,                                          //
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    close(impl->listen_fd);
    return Error::New("cannot start the HTTP server");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::port() const { return impl_->port; }

Error HttpServer::Shutdown(const CallContext& ctx) {
  impl_->Quiesce();
  {
    std::unique_lock lock(impl_->active_mu);
    while (impl_->active > 0) {
      if (ctx.Done()) return ctx.Err();
      impl_->active_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  Stop();
  return Error();
}

void HttpServer::Stop() {
  impl_->Quiesce();
  std::list<Impl::Slow> slow;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    slow.swap(impl_->slow);
  }
  // Each resumes its connection as it ends, so none is parked when the daemon stops.
  for (Impl::Slow& s : slow) {
    if (s.thread.joinable()) s.thread.join();
  }
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
  close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::string_view coding = item;
    std::string_view params;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      coding = item.substr(0, semi);
      params = item.substr(semi + 1);
    }
    coding = Trim(coding);
    if (!EqualFoldAscii(coding, "gzip") && coding != "*") continue;
    double q = 1;
    params = Trim(params);
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string value(Trim(params.substr(2)));
      q = std::strtod(value.c_str(), nullptr);
    }
    if (q > 0) return true;
  }
  return false;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: write a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: cannot initialise the compressor");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compression did not finish");
  out.resize(written);
  return out;
}

}  // namespace vantrel::metrics_http
