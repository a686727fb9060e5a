/*
 * Opens listening TCP and bound UDP sockets from a textual address, and holds the small helpers
 * for using them. Both listen calls go through Bind, which splits and checks the address, picks
 * the wildcard or the resolver path, and leaves creating and configuring each socket to
 * BindListen. Sockets made here are non-blocking and close-on-exec, so a reader has to expect
 * ReadSocket to answer kWouldBlock and wait before it tries again. System call failures come back
 * as values built from errno rather than as exceptions.
 */
#include "intake/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace vantrel {
namespace {

// Probe interval and count once keep-alive probing has started.
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Splits "host:port" / "[host]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    // The port is mandatory after the bracket. For "[::1]:514" the bracket closes at index 4, so
    // the host is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  // The split is at the last colon, so "::1:514" leaves the host "::1" and is refused here. ":514"
  // passes with an empty host, which Bind takes as every interface.
  if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
  port = address.substr(colon + 1);
  return true;
}

// A stream socket is bound with SO_REUSEADDR and listens; a datagram socket
// is bound with SO_REUSEPORT, so that several sockets of this process share
// the port and the kernel spreads the datagrams over them.
Result<FileDescriptor> BindListen(int family, const sockaddr* addr, socklen_t len, bool dualStack, int type) {
  FileDescriptor fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return SystemError("socket", errno);
  int one = 1;
  const int reuse = type == SOCK_STREAM ? SO_REUSEADDR : SO_REUSEPORT;
  if (::setsockopt(fd.get(), SOL_SOCKET, reuse, &one, sizeof one) != 0) {
    return SystemError("setsockopt", errno);
  }
  // Set explicitly both ways, so the system-wide default does not decide whether IPv4 is accepted.
  // It has to happen before bind, when the address is claimed.
  if (family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      return SystemError("setsockopt", errno);
    }
  }
  if (::bind(fd.get(), addr, len) != 0) return SystemError("bind", errno);
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) return SystemError("listen", errno);
  return fd;
}

// ListenTCP and ListenUDP: `type` is SOCK_STREAM or SOCK_DGRAM; errors read
// "listen tcp <address>: ..." or "listen udp <address>: ...".
Result<FileDescriptor> Bind(const std::string& address, int type) {
  const std::string op = type == SOCK_STREAM ? "listen tcp " : "listen udp ";
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Error::New(op + address + ": invalid address");
  char* end = nullptr;
  const long portNum = std::strtol(port.c_str(), &end, 10);
  // An empty port needs its own test, since strtol then stops at the terminator and yields 0. A
  // number too large for long is clamped to its limits and fails the range check. Port 0 is
  // allowed and lets the kernel choose one.
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535) {
    return Error::New(op + address + ": invalid port");
  }

  // Every interface: the IPv6 wildcard taking IPv4 too, or the IPv4 wildcard
  // when the host has no IPv6 at all.
  if (host.empty() || host == "::") {
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only EAFNOSUPPORT selects IPv4. After any other probe failure, such as running out of
    // descriptors, the IPv6 attempt goes ahead and reports its own error.
    const bool noIPv6 = probe < 0 && errno == EAFNOSUPPORT;
    if (probe >= 0) ::close(probe);
    if (!noIPv6) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      in6.sin6_port = htons(static_cast<uint16_t>(portNum));
      auto fd = BindListen(AF_INET6, reinterpret_cast<sockaddr*>(&in6), sizeof in6, true, type);
      if (!fd.ok()) return Error::Wrap(op + address, fd.error());
      return fd;
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(static_cast<uint16_t>(portNum));
    auto fd4 = BindListen(AF_INET, reinterpret_cast<sockaddr*>(&in), sizeof in, false, type);
    if (!fd4.ok()) return Error::Wrap(op + address, fd4.error());
    return fd4;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error::New(op + address + ": " + LowerInitial(::gai_strerror(rc)));
  // Addresses are tried in resolver order and the first that binds wins. If none does, only the
  // last failure is reported.
  Error last = Error::New("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    bool wildcard6 = false;
    if (ai->ai_family == AF_INET6) {
      // Catches other spellings of the wildcard, such as "0::0", which the string comparison above
      // misses, so they take IPv4 too.
      wildcard6 = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    auto fd = BindListen(ai->ai_family, ai->ai_addr, ai->ai_addrlen, wildcard6, type);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return Error::Wrap(op + address, last);
}

}  // namespace

Error FileDescriptor::Close() {
  if (fd_ < 0) return Error::Ok();
  // The member is cleared before closing, so a second call does nothing. On Linux the descriptor
  // is gone even after EINTR; retrying could close a number already reused elsewhere, hence that
  // error counts as success.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", errno);
  return Error::Ok();
}

std::string JoinHostPort(const std::string& address, int64_t port) {
  std::string out;
  // A colon marks an IPv6 address: "::1" with port 514 becomes "[::1]:514", the form SplitHostPort
  // reads back.
  if (address.find(':') != std::string::npos) {
    out.append("[").append(address).append("]");
  } else {
    out.append(address);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

Result<FileDescriptor> ListenTCP(const std::string& address) { return Bind(address, SOCK_STREAM); }

Result<FileDescriptor> ListenUDP(const std::string& address) { return Bind(address, SOCK_DGRAM); }

std::string LocalAddrText(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return SockaddrText(addr);
}

Error SetKeepAlive(int fd, std::chrono::seconds idle) {
  int on = idle.count() >= 0 ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return SystemError("setsockopt", errno);
  // A negative idle has just switched keep-alive off; zero leaves it on with the system's timings.
  if (idle.count() <= 0) return Error::Ok();
  // 32767 seconds is the most Linux accepts for TCP_KEEPIDLE; a larger value would make setsockopt
  // fail. With an idle of 60, a silent peer is given up after about 60 + 9 * 15 = 195 seconds.
  int secs = idle.count() > 32767 ? 32767 : static_cast<int>(idle.count());
  int interval = kKeepAliveIntervalSeconds;
  int probes = kKeepAliveProbes;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return SystemError("setsockopt", errno);
  }
  return Error::Ok();
}

ReadResult ReadSocket(int fd, char* buf, size_t n) {
  while (true) {
    // `n` must be above zero: a zero-length read also returns 0, which is reported below as
    // kClosed.
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) return {ReadStatus::kData, static_cast<size_t>(got), {}};
    if (got == 0) return {ReadStatus::kClosed, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::kWouldBlock, 0, {}};
    return {ReadStatus::kFailed, 0, SystemError("read", errno).message()};
  }
}

}  // namespace vantrel
