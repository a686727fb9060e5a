#include "intake/udp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/thread_entry.h"
#include "intake/dispatch.h"

namespace vantrel {
namespace {

constexpr size_t kMaxSockets = 8;
// Wanted per socket; without CAP_NET_ADMIN the kernel caps it at
// net.core.rmem_max.
constexpr int kReceiveBuffer = 8 << 20;
// Large enough for any UDP payload, so a datagram is never cut.
constexpr size_t kDatagramBuffer = 65536;
// Datagrams read per wake-up before the stop signal is looked at again.
constexpr int kReceiveBatch = 256;
// Datagrams taken with one recvmmsg call: a system call per datagram costs
// more than parsing the datagram does.
constexpr unsigned kSyscallBatch = 32;
// Pause after a failed poll so that the loop neither spins nor floods the log.
constexpr auto kErrorBackoff = std::chrono::milliseconds(100);
// The drop counter is read after a backlog (a full receive, which is when
// the kernel drops) and after every this many wake-ups otherwise.
constexpr unsigned kDropCheckEvery = 64;

// The sender's address formatted without allocating: `client` is "host:port"
// ("[host]:port" for IPv6, IPv4-mapped addresses shown as IPv4) and `host`
// the address alone. Both view `text`.
struct PeerText {
  char text[64];
  std::string_view client;
  std::string_view host;
};

void FormatPeer(const sockaddr_storage& addr, PeerText& out) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  bool bracketed = false;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      bracketed = true;
    }
  } else {
    out.client = "unknown";
    out.host = {};
    return;
  }
  const int n = std::snprintf(out.text, sizeof out.text, bracketed ? "[%s]:%d" : "%s:%d", host, port);
  out.client = std::string_view(out.text, n > 0 ? std::min(static_cast<size_t>(n), sizeof out.text - 1) : 0);
  out.host = std::string_view(out.text + (bracketed ? 1 : 0), std::strlen(host));
}

// The receive side of one socket: kSyscallBatch slots of `slot` bytes each,
// filled by one recvmmsg call. One per receive thread. The slots are not
// cleared, so only the pages datagrams were written to become resident.
class DatagramBatch {
 public:
  explicit DatagramBatch(size_t slot)
      : slot_(slot), data_(std::make_unique_for_overwrite<char[]>(slot * kSyscallBatch)) {
    for (unsigned i = 0; i < kSyscallBatch; ++i) iov_[i] = {data_.get() + i * slot_, slot_};
  }

  // Takes what is queued on `fd`, up to kSyscallBatch datagrams, without
  // waiting. Returns how many, or -1 with errno set (EAGAIN: none queued).
  int Receive(int fd) {
    for (unsigned i = 0; i < kSyscallBatch; ++i) {
      msghdr& h = msgs_[i].msg_hdr;
      h.msg_name = &from_[i];
      h.msg_namelen = sizeof from_[i];
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
      h.msg_control = nullptr;
      h.msg_controllen = 0;
      h.msg_flags = 0;
      msgs_[i].msg_len = 0;
    }
    return ::recvmmsg(fd, msgs_, kSyscallBatch, MSG_DONTWAIT, nullptr);
  }

  std::string_view Payload(int i) const { return {data_.get() + i * slot_, msgs_[i].msg_len}; }
  // True when the datagram did not fit its slot.
  bool Truncated(int i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const sockaddr_storage& From(int i) const { return from_[i]; }
  socklen_t FromLength(int i) const { return msgs_[i].msg_hdr.msg_namelen; }

 private:
  const size_t slot_;
  std::unique_ptr<char[]> data_;
  mmsghdr msgs_[kSyscallBatch] = {};
  iovec iov_[kSyscallBatch] = {};
  sockaddr_storage from_[kSyscallBatch] = {};
};

// The socket's count of datagrams dropped for a full buffer (a running
// total that wraps); nullopt when the kernel does not say. One system call,
// instead of a control message on every datagram (SO_RXQ_OVFL).
std::optional<uint32_t> SocketDrops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Asks for the large receive buffer (forced past rmem_max when the process
// may). Returns the buffer size the kernel reports.
int PrepareSocket(int fd) {
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int actual = 0;
  socklen_t len = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &len) != 0) return 0;
  return actual;
}

}  // namespace

size_t UDPSocketCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMaxSockets);
}

UDPServer::UDPServer(const ServerConfig& config, std::shared_ptr<Logger> logger, std::shared_ptr<Parser> parser,
                     std::shared_ptr<Registry> registry, std::shared_ptr<Metrics> metrics)
    : config_(config),
      logger_(logger ? std::move(logger) : Logger::Discard()),
      syslogParser_(std::move(parser)),
      pluginRegistry_(std::move(registry)),
      metrics_(std::move(metrics)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

UDPServer::~UDPServer() { Stop(); }

Error UDPServer::Start() {
  if (stopped_.load() || !threads_.empty()) return Error::New("failed to start UDP server: server stopped or running");
  if (!wake_.valid()) return Error::Wrap("failed to start UDP server", SystemError("eventfd", EMFILE));

  std::string address = JoinHostPort(config_.ListenAddress, config_.UDPPort);
  logger_->Info("Starting UDP server", {{"address", address}});

  const size_t count = UDPSocketCount();
  for (size_t i = 0; i < count; ++i) {
    auto bound = ListenUDP(address);
    if (!bound.ok()) {
      sockets_.clear();
      return Error::Wrap("failed to start UDP server", bound.error());
    }
    const int fd = bound->get();
    const int buffer = PrepareSocket(fd);
    if (i == 0) {
      receiveBuffer_ = buffer;
      addr_ = LocalAddrText(fd);
      // An ephemeral port: the other sockets join the one the first was given.
      if (config_.UDPPort == 0) address = JoinHostPort(config_.ListenAddress, BoundPort(fd));
    }
    sockets_.push_back(std::move(bound).value());
  }
  // The kernel reports twice the size asked for, for its bookkeeping.
  if (receiveBuffer_ / 2 < kReceiveBuffer) {
    logger_->Warn("UDP receive buffer smaller than requested",
                  {{"receive_buffer", receiveBuffer_ / 2}, {"requested", kReceiveBuffer}});
  }

  try {
    for (const FileDescriptor& s : sockets_) {
      const int fd = s.get();
      threads_.emplace_back([this, fd] {
        RunGuarded([&] { receiveLoop(fd); }, [&](std::string_view what) {
          logger_->Error("UDP receive loop failed", {{"error", what}});
        });
      });
    }
  } catch (const std::system_error& e) {
    Stop();
    sockets_.clear();
    return Error::Wrap("failed to start UDP server", Error::New(std::string("cannot start receive thread: ") + e.what()));
  }

  logger_->Info("UDP server started", {{"address", addr_},
                                       {"sockets", static_cast<int64_t>(sockets_.size())},
                                       {"receive_buffer", receiveBuffer_ / 2},
                                       {"max_message_size", config_.MaxMessageSize}});
  return Error::Ok();
}

void UDPServer::Stop() {
  if (stopped_.exchange(true)) return;
  if (threads_.empty()) return;
  logger_->Info("Shutting down UDP server");
  const uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and wakes every thread.
  (void)!::write(wake_.get(), &one, sizeof one);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (FileDescriptor& s : sockets_) s.Reset();
}

void UDPServer::receiveLoop(int fd) {
  const MessageDispatch d{logger_.get(), syslogParser_.get(), pluginRegistry_.get(), metrics_.get(),
                          Metrics::Transport::kUDP};
  const size_t limit =
      static_cast<size_t>(config_.MaxMessageSize > 0 ? config_.MaxMessageSize : ServerConfig().MaxMessageSize);
  // One byte past the limit is enough to tell an oversized datagram.
  DatagramBatch batch(std::min(limit + 1, kDatagramBuffer));
  uint32_t dropped = 0;  // the socket's drop counter as last reported
  // The sender of the previous datagram and its text: senders send many in a
  // row, so the address is formatted only when it changes.
  sockaddr_storage lastFrom{};
  socklen_t lastFromLength = 0;
  PeerText peer;

  unsigned wakeUps = 0;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (!stopped_.load(std::memory_order_relaxed)) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logger_->Error("Error reading UDP datagram", {{"error", SystemError("poll", errno).message()}});
      std::this_thread::sleep_for(kErrorBackoff);
      continue;
    }
    if (fds[1].revents != 0) break;

    // The datagrams of one wake-up are dispatched as one batch.
    DispatchBatch dispatch(d);
    bool backlog = false;
    for (int taken = 0; taken < kReceiveBatch;) {
      const int got = batch.Receive(fd);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          logger_->Error("Error reading UDP datagram", {{"error", SystemError("recvmmsg", errno).message()}});
        }
        break;
      }
      for (int i = 0; i < got; ++i) {
        const socklen_t fromLength = batch.FromLength(i);
        if (fromLength != lastFromLength || std::memcmp(&batch.From(i), &lastFrom, fromLength) != 0) {
          FormatPeer(batch.From(i), peer);
          std::memcpy(&lastFrom, &batch.From(i), fromLength);
          lastFromLength = fromLength;
        }
        const std::string_view datagram = batch.Payload(i);
        if (batch.Truncated(i) || datagram.size() > limit) {
          logger_->Warn("Dropping oversized datagram",
                        {{"client", peer.client}, {"max_message_size", config_.MaxMessageSize}});
          dispatch.CountFailed(true);
          continue;
        }
        // A failure that escapes one datagram's processing costs that datagram only.
        RunGuarded([&] { dispatch.Dispatch(datagram, RawForm::kPlain, peer.client, peer.host); },
                   [&](std::string_view what) {
                     logger_->Error("UDP handler failed", {{"error", what}, {"client", peer.client}});
                     dispatch.CountFailed(false);
                   });
      }
      taken += got;
      // A short batch emptied the queue; poll waits for more.
      if (static_cast<unsigned>(got) < kSyscallBatch) break;
      backlog = true;
    }
    if ((backlog || ++wakeUps % kDropCheckEvery == 0) && metrics_) {
      if (const std::optional<uint32_t> total = SocketDrops(fd); total && *total != dropped) {
        // The counter is the socket's running total; unsigned subtraction
        // survives its wrap.
        metrics_->UDPReceiveErrors(*total - dropped);
        dropped = *total;
      }
    }
  }
}

}  // namespace vantrel
