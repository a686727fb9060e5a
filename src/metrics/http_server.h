// HttpServer: the HTTP server behind the metrics port and the profiling
// listener, on libmicrohttpd. One internal thread drives every connection
// through epoll, so a client that connects and sends nothing, or sends its
// request a byte at a time, costs a socket and a little memory but never a
// thread; the handler runs on that thread once a request has fully arrived.
//
// Limits, the same for both ports: 1024 connections at once and 768 from one
// address (the rest are closed at once), 16 KiB of memory per connection
// (request line and headers must fit), a connection with no traffic for 5
// seconds is closed, and a request whose Content-Length is over 64 KiB is
// answered 413 without its body being read (a chunked body past 64 KiB closes
// the connection). Smaller bodies are read and ignored.
//
// Threads: `handler` runs on the server thread and must be quick, since every
// other connection waits while it runs. A request that `slow` picks runs on a
// thread of its own while its connection is parked (at most four at once;
// more get 503), and its handler must return soon after Stop is called.
// Owns the listening socket, the server thread and the slow-request threads;
// Stop or destruction ends them all. All methods are thread-safe.
//
// Also here: the gzip negotiation and compression of the metrics page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace vantrel::metrics_http {

// One request as it arrived: owned copies, so a slow handler may keep it.
struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;
  std::string client;  // the client's address without the port, "unknown" when not known

  // The first header of that name (ASCII case ignored); "" when absent.
  std::string Header(std::string_view name) const;
  // The first query parameter of that name; nullopt when absent, "" for
  // "?name=" or "?name".
  std::optional<std::string> Query(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

struct HttpServerOptions {
  // "" listens on every interface ("::", taking IPv4 too; "0.0.0.0" without
  // IPv6); otherwise a host name or address literal without brackets.
  std::string host;
  int port = 0;  // 0: a free port, see HttpServer::port()
  std::function<HttpResponse(const HttpRequest&)> handler;
  // Optional: true for requests whose handler may take long.
  std::function<bool(const HttpRequest&)> slow;
  // The nice value the server thread and the slow-request threads run at
  // (see core/thread_priority.h); 0 leaves them as they are.
  int nice = 0;
  // Receives the library's own diagnostics, at debug level. May be null.
  std::shared_ptr<Logger> logger;
};

class HttpServer {
 public:
  // Binds (SO_REUSEADDR, never SO_REUSEPORT, so a second process cannot share
  // a port in use) and starts serving. Errors: "bind: address already in use"
  // and the like, "lookup HOST: ...", "cannot start the HTTP server".
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  int port() const;

  // Stops taking connections at once (new ones are refused), waits until
  // the requests under way have been answered, then closes every connection
  // and ends the server thread. When `ctx` ends first its error is returned
  // and the server keeps answering those requests until Stop.
  Error Shutdown(const CallContext& ctx);

  // Stops taking connections, waits for the slow-request threads, closes
  // every connection and ends the server thread; waits for a handler that
  // is running on it. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when an Accept-Encoding header value accepts gzip (a "gzip" or "*"
// coding whose q-value is not 0).
bool AcceptsGzip(std::string_view accept_encoding);

// `data` as a gzip member (RFC 1952).
Result<std::string> Gzip(std::string_view data);

}  // namespace vantrel::metrics_http
