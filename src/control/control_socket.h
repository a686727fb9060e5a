// The control socket: a Unix stream socket on which `vantrel silence` talks
// to the running service. One request per connection: the client writes it
// (at most kMaxRequestBytes, ended by a newline or by closing its side) and
// reads one reply; a request that is too large, unfinished at the deadline,
// or not understood gets an error reply from the handler or from here. The
// socket file is created with mode 0660 and removed by Stop; a socket file
// already there is replaced only when nobody serves it any more (a connect
// is refused), never taken from a process that answers. Served on a thread of its own, one connection after the
// other, so a slow client delays only other commands, never intake.
//
// Owned by the Service, which Starts it and Stops it at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "logging/logger.h"

namespace vantrel {

class ControlSocket {
 public:
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  static constexpr std::chrono::seconds kDeadline{5};

  // Turns a request into its reply; runs on the socket's thread. Must not throw.
  using Handler = std::function<std::string(std::string_view request)>;
  // The reply given when the handler is not asked: {"ok":false,"error":...}.
  using ErrorReply = std::function<std::string(std::string_view message)>;

  // Binds `path` and starts serving. Fails when the directory is missing, the
  // path is taken by something that is not a socket or by a socket that a
  // process still serves, or bind/listen fail.
  static Result<std::unique_ptr<ControlSocket>> Start(const std::string& path, Handler handler,
                                                      ErrorReply errorReply, std::shared_ptr<Logger> logger,
                                                      std::chrono::milliseconds deadline = kDeadline);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Stops serving (a connection under way is cut at once), joins the thread
  // and removes the socket file. Idempotent.
  void Stop();

 private:
  ControlSocket(std::string path, int listenFd, int stopFd, Handler handler, ErrorReply errorReply,
                std::shared_ptr<Logger> logger, std::chrono::milliseconds deadline);
  void serve();
  void serveConnection(int fd);

  const std::string path_;
  const int listenFd_;
  const int stopFd_;  // eventfd: readable once Stop was called
  const Handler handler_;
  const ErrorReply errorReply_;
  std::shared_ptr<Logger> logger_;
  const std::chrono::milliseconds deadline_;
  std::thread thread_;
  bool stopped_ = false;  // Stop is called by the owner only
};

// The client side: connects to `path`, sends `request` and a newline, and
// returns the reply, all within `timeout`.
Result<std::string> ControlExchange(const std::string& path, std::string_view request,
                                    std::chrono::milliseconds timeout);

}  // namespace vantrel
