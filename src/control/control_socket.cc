/*
 * Carries one text request and one reply per connection over a Unix stream socket, on both the
 * serving and the asking side. Start claims the path, opens the listening socket and an eventfd,
 * then launches a thread running serve, which accepts clients and hands them one at a time to
 * serveConnection. Waits for input or for buffer space go through WaitReady, which watches a
 * deadline and, on the server, the eventfd that Stop signals. ControlExchange is the counterpart:
 * it sends one line and reads until the server closes.
 */
#include "control/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/thread_entry.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxReplyBytes = 16 << 20;

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below sizeof(sun_path), so at least one byte of the zeroed array remains
  // after the copy and terminates the path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Error::New("control socket path \"" + path + "\" is empty or too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int RemainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`: 1 ready, 0 deadline passed, -1
// stopped (stopFd readable) or failed.
int WaitReady(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    // Rebuilt on each turn: after a signal interrupts poll, the next wait gets only the time still
    // left before the deadline.
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int timeout = RemainingMillis(deadline);
    const int n = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Stop is tested before readiness, so a client that keeps sending cannot hold up shutdown.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) return -1;
    if (n == 0) return 0;
    // Error and hang-up events also count as ready; the caller's next recv or send then reports
    // what happened.
    return 1;
  }
}

// Writes all of `data` before `deadline`; false when it could not.
bool WriteAll(int fd, std::string_view data, int stopFd, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. MSG_DONTWAIT matters for ControlExchange, whose socket is blocking: a full buffer
    // must lead to WaitReady, where the deadline applies.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitReady(fd, POLLOUT, stopFd, deadline) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Whether a process still serves the socket file at `addr`: a dead one
// (left by a service that did not stop in order) refuses the connection.
// Anything but a refusal counts as alive, so a socket is never taken from
// its owner.
Error CheckSocketIsDead(const std::string& path, const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved first, because close may overwrite errno.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (err == ECONNREFUSED) return Error();
  // The probe socket is non-blocking, so a live server with a full backlog shows up as EAGAIN
  // rather than as a wait.
  if (err == 0 || err == EAGAIN || err == EINPROGRESS) {
    return Error::New("control socket " + path + " is in use by a running process");
  }
  return Error::Wrap("control socket " + path + " cannot be checked", SystemError("connect", path, err));
}

}  // namespace

Result<std::unique_ptr<ControlSocket>> ControlSocket::Start(const std::string& path, Handler handler,
                                                            ErrorReply errorReply, std::shared_ptr<Logger> logger,
                                                            std::chrono::milliseconds deadline) {
  auto addr = Address(path);
  if (!addr.ok()) return addr.error();
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused as not being a socket,
  // even if it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::New("control socket " + path + ": exists and is not a socket");
    if (Error e = CheckSocketIsDead(path, *addr)) return e;
    ::unlink(path.c_str());  // left behind by a service that did not stop in order
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  // When bind fails the path is left alone, since this call did not create what is there. The
  // later failure branches do unlink it, because by then the file is ours.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("bind", path, err);
  }
  // The mode is set before listen: connects are refused until then, so no client gets in under the
  // mode that the umask gave the file.
  if (::chmod(path.c_str(), 0660) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return SystemError("listen", path, err);
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return SystemError("eventfd", err);
  }
  std::unique_ptr<ControlSocket> s(new ControlSocket(path, fd, stopFd, std::move(handler), std::move(errorReply),
                                                     logger ? std::move(logger) : Logger::Discard(), deadline));
  // The thread keeps a raw pointer. That holds because the object stays at its heap address when
  // the unique_ptr moves, and because the destructor joins the thread before the fields go away.
  s->thread_ = std::thread([raw = s.get()] {
    RunGuarded([raw] { raw->serve(); },
               [raw](std::string_view what) { raw->logger_->Error("Control socket failed", {{"error", what}}); });
  });
  s->logger_->Info("Control socket listening", {{"path", path}});
  return s;
}

ControlSocket::ControlSocket(std::string path, int listenFd, int stopFd, Handler handler, ErrorReply errorReply,
                             std::shared_ptr<Logger> logger, std::chrono::milliseconds deadline)
    : path_(std::move(path)),
      listenFd_(listenFd),
      stopFd_(stopFd),
      handler_(std::move(handler)),
      errorReply_(std::move(errorReply)),
      logger_(std::move(logger)),
      deadline_(deadline) {}

ControlSocket::~ControlSocket() { Stop(); }

// Must not be called from the handler: that runs on the very thread joined here.
void ControlSocket::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Nothing reads the eventfd, so this single write leaves it readable and ends each later
  // WaitReady of the thread too.
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Join comes before the closes; otherwise the thread could poll a descriptor number that is
  // closed or already reused. A handler that is running is not interrupted, so Stop waits for it
  // to return.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
  ::unlink(path_.c_str());
}

void ControlSocket::serve() {
  for (;;) {
    if (WaitReady(listenFd_, POLLIN, stopFd_, Clock::time_point::max()) != 1) return;
    // Accepted sockets do not inherit the listener's flags on Linux, so both are asked for again.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // the client went away, or no descriptor left: try the next one
    serveConnection(fd);
    ::close(fd);
  }
}

// Leaves `fd` open on every return path; serve closes it.
void ControlSocket::serveConnection(int fd) {
  // Fixed once for the whole request, so a client sending byte by byte does not gain time with
  // each byte. Replies get a fresh period of the same length.
  const auto deadline = Clock::now() + deadline_;
  std::string request;
  char buf[4096];
  for (;;) {
    const int ready = WaitReady(fd, POLLIN, stopFd_, deadline);
    if (ready < 0) return;
    if (ready == 0) {
      logger_->Warn("Control request timed out");
      (void)WriteAll(fd, errorReply_("request not complete before the deadline") + "\n", stopFd_,
                     Clock::now() + deadline_);
      return;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return;
    // The client closed its side: what has arrived so far, even nothing, is the request.
    if (n == 0) break;
    request.append(buf, static_cast<size_t>(n));
    // Only the first line counts; bytes after the newline are dropped.
    if (size_t nl = request.find('\n'); nl != std::string::npos) {
      request.resize(nl);
      break;
    }
    if (request.size() > kMaxRequestBytes) {
      logger_->Warn("Control request too large");
      (void)WriteAll(fd, errorReply_("request larger than " + std::to_string(kMaxRequestBytes) + " bytes") + "\n",
                     stopFd_, Clock::now() + deadline_);
      return;
    }
  }
  // The check in the loop is skipped when a newline turns up. With 65,000 bytes held, a chunk
  // whose newline sits at offset 66,000 leaves the loop with a request above the 65,536 limit, and
  // is caught here.
  if (request.size() > kMaxRequestBytes) {
    (void)WriteAll(fd, errorReply_("request larger than " + std::to_string(kMaxRequestBytes) + " bytes") + "\n",
                   stopFd_, Clock::now() + deadline_);
    return;
  }
  std::string reply;
  // If the handler throws, the second callback fills `reply`, so the client still gets an answer
  // and the serving thread carries on.
  if (!RunGuarded([&] { reply = handler_(request); },
                  [&](std::string_view what) { reply = errorReply_("internal error: " + std::string(what)); })) {
    logger_->Error("Control request failed", {{"error", reply}});
  }
  (void)WriteAll(fd, reply + "\n", stopFd_, Clock::now() + deadline_);
}

Result<std::string> ControlExchange(const std::string& path, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  auto addr = Address(path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket", errno);
  const auto deadline = Clock::now() + timeout;
  // The Error argument is built before the body runs, so errno is read before close can change it.
  auto fail = [fd](Error e) {
    ::close(fd);
    return e;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return fail(SystemError("connect", path, errno));
  }
  std::string line(request);
  line += '\n';
  // There is no stop descriptor on this side, hence -1. The shutdown that follows ends only the
  // sending direction; the reply can still be read.
  if (!WriteAll(fd, line, -1, deadline)) return fail(Error::New("send to " + path + ": failed or timed out"));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    const int ready = WaitReady(fd, POLLIN, -1, deadline);
    if (ready == 0) return fail(Error::New("no reply from " + path + " in time"));
    if (ready < 0) return fail(SystemError("poll", path, errno));
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SystemError("recv", path, errno));
    // The server closes after its reply, so end of stream marks the end; a newline inside the
    // reply does not.
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > kMaxReplyBytes) return fail(Error::New("reply from " + path + " too large"));
  }
  ::close(fd);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  // Reached when the server closed without answering, for instance while stopping, or when its
  // reply was only newlines.
  if (reply.empty()) return Error::New("empty reply from " + path);
  return reply;
}

}  // namespace vantrel
