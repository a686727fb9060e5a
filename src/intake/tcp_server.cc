#include "intake/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "core/duration.h"
#include "core/thread_entry.h"

namespace vantrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kConnectionRate = 100;       // new connections per second
constexpr int64_t kConnectionBurst = 200;     // bucket size
constexpr int kAcceptWaitMillis = 5000;       // the accept deadline
// Each read fills the free part of the connection's scanner buffer (64 KiB
// unless a larger frame is pending), asking for at least this much room.
constexpr size_t kMinReadRoom = 16384;
// Pause after an accept failure caused by exhausted resources (descriptors,
// memory), so that the loop does not spin and flood the log meanwhile.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// The longest a TLS client may take over its handshake.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// The first byte of a TLS record carrying a handshake.
constexpr int kTLSHandshakeByte = 0x16;

std::string SecondsText(int64_t seconds) { return std::to_string(seconds) + "s"; }

bool IsResourceExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

TCPServer::TCPServer(const ServerConfig& config, std::shared_ptr<Logger> logger, std::shared_ptr<Parser> parser,
                     std::shared_ptr<Registry> registry, std::shared_ptr<Metrics> metrics,
                     std::shared_ptr<const TLSContext> tls)
    : config_(config),
      tls_(std::move(tls)),
      name_(tls_ ? "TLS" : "TCP"),
      logger_(logger ? std::move(logger) : Logger::Discard()),
      syslogParser_(std::move(parser)),
      pluginRegistry_(std::move(registry)),
      metrics_(std::move(metrics)),
      connectionLimiter_(kConnectionRate, kConnectionBurst),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TCPServer::~TCPServer() = default;

std::shared_ptr<TCPServer> NewTCPServerWithMetrics(const ServerConfig& config, std::shared_ptr<Logger> logger,
                                                   std::shared_ptr<Parser> parser, std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<Metrics> metrics) {
  return std::make_shared<TCPServer>(config, std::move(logger), std::move(parser), std::move(registry),
                                     std::move(metrics));
}

void TCPServer::SetOutputManager(std::shared_ptr<Manager> manager) {
  std::lock_guard lock(activeLock_);
  outputManager_ = std::move(manager);
}

std::string TCPServer::Addr() const {
  std::lock_guard lock(activeLock_);
  return addr_;
}

int64_t TCPServer::ConnectionCount() const {
  std::lock_guard lock(connCountLock_);
  return connCount_;
}

Error TCPServer::Start() {
  const std::string address = JoinHostPort(config_.ListenAddress, tls_ ? config_.TLS.Port : config_.Port);
  logger_->Info(std::string("Starting ") + name_ + " server", {{"address", address}});

  auto bound = ListenTCP(address);
  if (!bound.ok()) return Error::Wrap(std::string("failed to start ") + name_ + " server", bound.error());
  int listenFd;
  {
    std::lock_guard lock(activeLock_);
    listener_ = std::move(bound).value();
    listenFd = listener_.get();
    addr_ = LocalAddrText(listenFd);
  }

  logger_->Info(std::string(name_) + " server started",
                {{"address", address},
                 {"max_connections", config_.MaxConnections},
                 {"read_timeout", SecondsText(config_.ReadTimeoutSeconds)},
                 {"keepalive", SecondsText(config_.KeepAliveSeconds)},
                 {"max_message_size", config_.MaxMessageSize},
                 {"framing", tls_ ? std::string("octet-counted") : config_.Framing}});

  while (!shutdown_.load()) {
    // Wait for a connection, the stop signal or the accept deadline.
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_.valid() ? 2 : 1, kAcceptWaitMillis);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno != EINTR) logger_->Error("Error accepting connection", {{"error", SystemError("poll", errno).message()}});
      continue;
    }

    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = -1;
    int acceptErr = 0;
    {
      // Stop closes the listener under this lock, so it is never used after.
      std::lock_guard lock(activeLock_);
      if (shutdown_.load()) break;
      fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
      if (fd < 0) acceptErr = errno;
    }
    if (fd < 0) {
      if (acceptErr == EAGAIN || acceptErr == EWOULDBLOCK || acceptErr == EINTR || acceptErr == ECONNABORTED) {
        continue;
      }
      if (shutdown_.load()) break;
      logger_->Error("Error accepting connection", {{"error", SystemError("accept", acceptErr).message()}});
      if (IsResourceExhaustion(acceptErr)) std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    FileDescriptor conn(fd);
    std::string client = SockaddrText(peer);
    if (config_.KeepAliveSeconds >= 0) {
      (void)SetKeepAlive(fd, std::chrono::seconds(config_.KeepAliveSeconds));
    }

    {
      std::unique_lock countLock(connCountLock_);
      if (config_.MaxConnections > 0 && connCount_ >= config_.MaxConnections) {
        logger_->Warn("Maximum connections reached, rejecting new connection",
                      {{"client", client}, {"active_conns", connCount_}, {"max_connections", config_.MaxConnections}});
        conn.Reset();
        continue;
      }
      ++connCount_;
    }
    // The rate check belongs to the connection, but it is made here so that a
    // flood of connections costs no thread per rejected connection.
    if (!connectionLimiter_.Allow()) {
      {
        std::lock_guard countLock(connCountLock_);
        --connCount_;
      }
      logConnectionError("Connection rate limit exceeded", client);
      conn.Reset();
      continue;
    }
    {
      std::lock_guard lock(activeLock_);
      conns_.insert(fd);
      // Stop may have swept the set already; wake this one ourselves.
      if (shutdown_.load()) ::shutdown(fd, SHUT_RD);
    }
    {
      std::lock_guard lock(activeMu_);
      ++activeConns_;
    }
    try {
      std::thread([this, c = std::move(conn), cl = std::move(client)]() mutable {
        handleConnection(std::move(c), std::move(cl));
      }).detach();
    } catch (const std::system_error& e) {
      // The lambda (and the descriptor) is destroyed with the failed thread.
      logger_->Error("Error accepting connection", {{"error", std::string("cannot start connection thread: ") + e.what()}});
      {
        std::lock_guard lock(activeLock_);
        conns_.erase(fd);
      }
      {
        std::lock_guard countLock(connCountLock_);
        --connCount_;
      }
      connectionEnded();
    }
  }

  {
    std::unique_lock lock(activeMu_);
    activeCv_.wait(lock, [this] { return activeConns_ == 0; });
  }
  {
    std::lock_guard lock(activeLock_);
    listener_.Reset();
  }
  return Error::Ok();
}

Error TCPServer::Stop() {
  Error closeErr;
  {
    std::lock_guard lock(activeLock_);
    shutdown_.store(true);
    if (listener_.valid()) closeErr = listener_.Close();
    // Wake every connection blocked in a read: it sees end of stream, handles
    // the frames it holds and ends.
    for (int fd : conns_) ::shutdown(fd, SHUT_RD);
  }
  if (wake_.valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  logger_->Info(std::string("Shutting down ") + name_ + " server");
  if (closeErr) return Error::Wrap("error closing listener", closeErr);
  return Error::Ok();
}

void TCPServer::connectionEnded() {
  // Notify under the lock: once it is released Start may return and the server
  // go away, so nothing after this touches `this`.
  std::lock_guard lock(activeMu_);
  --activeConns_;
  activeCv_.notify_all();
}

void TCPServer::logConnectionError(std::string_view message, const std::string& remoteAddr) {
  std::lock_guard lock(errorLock_);
  const auto now = SteadyClock::now();
  if (!loggedConnError_ || now - lastConnError_ > std::chrono::seconds(1)) {
    logger_->Warn(message, {{"remote_addr", remoteAddr}});
    lastConnError_ = now;
    loggedConnError_ = true;
  }
}

void TCPServer::handleConnection(FileDescriptor conn, std::string client) {
  const int fd = conn.get();
  // A failure that escapes the connection's work closes that connection only.
  RunGuarded([&] { serveConnection(fd, client); },
             [&](std::string_view what) {
               logger_->Error("Connection handler failed", {{"error", what}, {"client", client}});
             });
  {
    std::lock_guard lock(activeLock_);
    conns_.erase(fd);
  }
  conn.Reset();
  {
    std::lock_guard lock(connCountLock_);
    --connCount_;
  }
  connectionEnded();
}

void TCPServer::serveConnection(int fd, const std::string& client) {
  const auto readTimeout = std::chrono::seconds(std::max<int64_t>(config_.ReadTimeoutSeconds, 0));
  if (logger_->Enabled(LogLevel::kDebug)) {
    logger_->Debug(std::string("New ") + name_ + " connection",
                   {{"client", client}, {"read_timeout", FormatDuration(readTimeout)}});
  }

  std::unique_ptr<TLSConnection> tls;
  if (tls_) {
    // The handshake gets the read timeout, but never more than kHandshakeTimeout.
    const auto handshake = readTimeout.count() > 0 ? std::min(readTimeout, kHandshakeTimeout) : kHandshakeTimeout;
    auto accepted = tls_->Accept(fd, handshake, readTimeout);
    if (!accepted.ok()) {
      logger_->Warn("TLS handshake failed", {{"client", client}, {"error", accepted.error().message()}});
      return;
    }
    tls = std::move(accepted).value();
  } else if (readTimeout.count() > 0) {
    if (Error err = SetReadTimeout(fd, readTimeout)) {
      logger_->Error("Failed to set read deadline", {{"error", err.message()}, {"client", client}});
      return;
    }
  }

  // Inside TLS only octet-counted frames are spoken.
  const auto framing = !tls && config_.Framing == "auto" ? FrameScanner::Framing::kAuto
                                                         : FrameScanner::Framing::kOctetCounted;
  FrameScanner scanner(config_.MaxMessageSize > 0 ? config_.MaxMessageSize : ServerConfig().MaxMessageSize, framing);
  ReadResult read;
  while (true) {
    std::span<char> tail = scanner.WritableTail(kMinReadRoom);
    read = tls ? tls->Read(tail.data(), tail.size()) : ReadSocket(fd, tail.data(), tail.size());
    if (read.status != ReadStatus::kData) break;
    scanner.Commit(read.bytes);
    if (!drainScanner(scanner, client)) return;
  }

  switch (read.status) {
    case ReadStatus::kClosed: {
      // A sender of lines may end its last one with the connection.
      const FrameScanner::Next last = scanner.Finish();
      if (last.result != FrameScanner::Result::kNothing) {
        if (last.result == FrameScanner::Result::kTruncatedLine) logTruncatedLine(client);
        processFrame(last.frame, RawForm::kPlain, client);
      }
      if (logger_->Enabled(LogLevel::kDebug)) {
        logger_->Debug("Client disconnected",
                       {{"client", client}, {"partial_bytes", static_cast<int64_t>(scanner.Pending())}});
      }
      break;
    }
    case ReadStatus::kTimeout:
      if (logger_->Enabled(LogLevel::kDebug)) logger_->Debug("Read timeout", {{"client", client}});
      break;
    default:
      logger_->Error("Error reading from connection", {{"error", read.error}, {"client", client}});
  }
}

bool TCPServer::drainScanner(FrameScanner& scanner, const std::string& client) {
  while (true) {
    const FrameScanner::Next next = scanner.NextFrame();
    switch (next.result) {
      case FrameScanner::Result::kNothing:
        return true;
      case FrameScanner::Result::kFrame:
        processFrame(next.frame, RawForm::kOctetCounted, client);
        break;
      case FrameScanner::Result::kLine:
        processFrame(next.frame, RawForm::kPlain, client);
        break;
      case FrameScanner::Result::kTruncatedLine:
        logTruncatedLine(client);
        processFrame(next.frame, RawForm::kPlain, client);
        break;
      case FrameScanner::Result::kOversized:
        logger_->Warn("Dropping oversized frame", {{"client", client}, {"max_message_size", config_.MaxMessageSize}});
        if (metrics_) {
          metrics_->MessageReceived();
          metrics_->MessageFailed();
        }
        break;
      case FrameScanner::Result::kFramingError:
        logFramingError(scanner, client);
        if (metrics_) metrics_->MessageFailed();
        return false;
    }
  }
}

void TCPServer::logTruncatedLine(const std::string& client) {
  // The cut line is still handed on (an alert in its first part is not
  // lost); the discarded rest counts as a failed message.
  logger_->Warn("Truncating oversized line", {{"client", client}, {"max_message_size", config_.MaxMessageSize}});
  if (metrics_) metrics_->MessageFailed();
}

void TCPServer::logFramingError(const FrameScanner& scanner, const std::string& client) {
  if (scanner.mode() == FrameScanner::Mode::kUndecided) {
    logger_->Warn("Unrecognised framing, closing connection",
                  {{"client", client}, {"first_byte", static_cast<int64_t>(scanner.FirstByte())}});
    return;
  }
  LogFields fields{{"client", client}};
  // Say what the stream looks like when that explains the refusal.
  if (!tls_ && scanner.FirstByte() == '<') {
    fields.push_back({"hint", "the sender frames messages by newline; set server.framing: auto to accept it"});
  } else if (!tls_ && scanner.FirstByte() == kTLSHandshakeByte) {
    fields.push_back({"hint", "the sender speaks TLS; it is served on server.tls.port"});
  }
  logger_->Warn("Corrupt octet-counted framing, closing connection", fields);
}

void TCPServer::processFrame(std::string_view frame, RawForm form, const std::string& client) {
  const MessageDispatch d{logger_.get(), syslogParser_.get(), pluginRegistry_.get(), metrics_.get(),
                          tls_ ? Metrics::Transport::kTLS : Metrics::Transport::kTCP};
  DispatchMessage(d, frame, form, client);
}

}  // namespace vantrel
