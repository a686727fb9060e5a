// Small RAII wrappers over POSIX sockets for the intake: an owned file
// descriptor, the listening TCP socket and bound UDP sockets (address forms
// "[::]:601", "127.0.0.1:601", ":601", "host:601") and peer-address text.
// Errors are values with the system's error text. A FileDescriptor is owned by
// one thread at a time; Shutdown may be called from another thread while it
// is open.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/net_address.h"

namespace vantrel {

// An owned descriptor, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; the error of close(2), if any.
  Error Close();
  void Reset() { (void)Close(); }

 private:
  int fd_ = -1;
};

// The listening address text: "[addr]:port" when addr holds a colon, else
// "addr:port" (":port" for every interface).
std::string JoinHostPort(const std::string& address, int64_t port);

// Binds and listens on `address` ("[::1]:601", "0.0.0.0:601", ":601",
// "localhost:601"). The IPv6 wildcard also accepts IPv4. The socket is
// non-blocking and close-on-exec.
Result<FileDescriptor> ListenTCP(const std::string& address);

// Binds a datagram socket on `address` (the same forms as ListenTCP) with
// SO_REUSEPORT, so that more sockets of this process can share the port. The
// socket is non-blocking and close-on-exec.
Result<FileDescriptor> ListenUDP(const std::string& address);

// The locally bound address of `fd` as text.
std::string LocalAddrText(int fd);

// Enables TCP keep-alive with `idle` before the first probe (zero: the system's
// default idle time); a negative `idle` turns it off.
Error SetKeepAlive(int fd, std::chrono::seconds idle);

// What one read of a non-blocking connection gave: bytes, the end of the
// stream, nothing for now (wait until readable), a TLS session that must
// write first (wait until writable), or a failure with its reason. Plain and
// TLS connections report the same way.
enum class ReadStatus { kData, kClosed, kWouldBlock, kWantWrite, kFailed };
struct ReadResult {
  ReadStatus status = ReadStatus::kFailed;
  size_t bytes = 0;   // kData only
  std::string error;  // kFailed only
};

// One recv on a non-blocking socket into buf[0, n), retried when interrupted.
ReadResult ReadSocket(int fd, char* buf, size_t n);

}  // namespace vantrel
