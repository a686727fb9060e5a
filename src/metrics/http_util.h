// Small helpers shared by the metrics server and the profiling listener:
// listening-socket options, gzip content negotiation and compression.
// Pure functions, thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace httplib {
struct Request;
class Server;
}  // namespace httplib

namespace vantrel::metrics_http {

// Socket options for listening sockets: SO_REUSEADDR only, so a restart can
// bind while old connections linger in TIME_WAIT, but a second process cannot
// share a port that is in use (no SO_REUSEPORT). IPv6 sockets accept IPv4
// too, so "::" listens on every interface of both families.
void ListenSocketOptions(int sock);

// True when an Accept-Encoding header value accepts gzip (a "gzip" or "*"
// coding whose q-value is not 0).
bool AcceptsGzip(std::string_view accept_encoding);

// The HTTP library compresses text and JSON bodies on its own (gzip or br)
// when the request's Accept-Encoding allows it. The metrics server does its
// own content negotiation, so once a request has been answered it calls this
// to take the header out of the (library-owned, mutable) request object, and
// the body goes out exactly as the handler set it.
void DropAcceptEncoding(const httplib::Request& req);

// Runs `server`'s accept loop (bound already) on a new thread and returns once
// the loop is running, so that a stop() right after cannot be missed (the
// library ignores stop() before its loop has started). `on_end(ok)` runs on
// that thread when serving ends; `ok` is false when it ended by an error.
std::thread ServeInBackground(httplib::Server& server, std::function<void(bool ok)> on_end);

// The text of a failed bind/listen for an error value: "bind: address already
// in use" for errno EADDRINUSE; "bind: cannot listen" when errno is 0.
std::string BindErrorText(int err);

// `data` as a gzip member (RFC 1952).
Result<std::string> Gzip(std::string_view data);

}  // namespace vantrel::metrics_http
