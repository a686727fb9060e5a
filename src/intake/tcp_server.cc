#include "intake/tcp_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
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
// Reads a worker makes for one connection before it queues the connection
// again behind the others (a sender that never pauses must not keep a worker
// to itself while other connections wait).
constexpr int kReadsPerTurn = 8;
// Pause after an accept failure caused by exhausted resources (descriptors,
// memory), so that the loop does not spin and flood the log meanwhile.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// The longest a TLS client may take over its handshake.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// The first byte of a TLS record carrying a handshake.
constexpr int kTLSHandshakeByte = 0x16;
// Poller lanes: deadlines of the same length share one (see Poller).
constexpr size_t kHandshakeLane = 0;
constexpr size_t kReadLane = 1;
// Workers grow from one per core up to this many while plugins hold them up.
constexpr size_t kMaxWorkers = 64;

// The machine's cores, within [low, high].
size_t Cores(size_t low, size_t high) { return std::clamp<size_t>(std::thread::hardware_concurrency(), low, high); }

std::string SecondsText(int64_t seconds) { return std::to_string(seconds) + "s"; }

bool IsResourceExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// One accepted connection. Owned by whoever holds it (see Poller): the
// accept loop until it is first armed, then a poller while it waits, then a
// worker while its bytes are handled.
struct TCPServer::Connection : PollEntry {
  Connection(FileDescriptor s, std::string peer, int64_t limit, FrameScanner::Framing framing)
      : socket(std::move(s)), client(std::move(peer)), scanner(limit, framing) {
    fd = socket.get();
  }

  FileDescriptor socket;
  std::string client;  // the peer's address: the `client` field of every record
  FrameScanner scanner;
  std::unique_ptr<TLSConnection> tls;  // TLS listener: made on the first wake-up; freed before the socket
  Poller* home = nullptr;              // the poller it was given to at accept
  SteadyClock::time_point handshakeDeadline = SteadyClock::time_point::max();
  bool handshaking = false;  // TLS, until the handshake is complete
  bool wantWrite = false;    // armed for writing (a TLS session must send first)
};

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

std::string TCPServer::Addr() const {
  std::lock_guard lock(activeLock_);
  return addr_;
}

int64_t TCPServer::ConnectionCount() const {
  std::lock_guard lock(connCountLock_);
  return connCount_;
}

Error TCPServer::startWorkers() {
  auto report = [this](std::string what) {
    return [this, what](std::string_view error) { logger_->Error(what, {{"error", error}}); };
  };
  const std::string prefix = tls_ ? "vt-tls-" : "vt-tcp-";
  WorkerPool::Limits limits;
  limits.minThreads = Cores(2, 8);
  limits.maxThreads = kMaxWorkers;
  workers_ = std::make_unique<WorkerPool>(prefix + "w", limits,
                                          [this](PollEntry& entry, uint32_t events) { onReady(entry, events); });
  if (Error e = workers_->Start(report("Connection worker failed"))) {
    workers_.reset();
    return e;
  }
  const size_t count = Cores(1, 8);
  for (size_t i = 0; i < count; ++i) {
    auto poller = std::make_unique<Poller>(prefix + "io" + std::to_string(i), [this](PollEntry& entry, uint32_t events) {
      workers_->Submit(entry, events);
    });
    if (Error e = poller->Start(report("Connection poller failed"))) {
      stopWorkers();
      return e;
    }
    pollers_.push_back(std::move(poller));
  }
  return Error::Ok();
}

void TCPServer::stopWorkers() {
  for (auto& poller : pollers_) poller->Stop();
  if (workers_) workers_->Stop();
  pollers_.clear();
  workers_.reset();
}

Error TCPServer::Start() {
  const std::string address = JoinHostPort(config_.ListenAddress, tls_ ? config_.TLS.Port : config_.Port);
  logger_->Info(std::string("Starting ") + name_ + " server", {{"address", address}});

  auto bound = ListenTCP(address);
  if (!bound.ok()) return Error::Wrap(std::string("failed to start ") + name_ + " server", bound.error());
  if (Error e = startWorkers()) return Error::Wrap(std::string("failed to start ") + name_ + " server", e);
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

  size_t nextPoller = 0;
  while (!shutdown_.load()) {
    std::string client;
    FileDescriptor conn = acceptNext(listenFd, client);
    if (!conn.valid() || !admit(conn, client)) continue;
    startConnection(std::move(conn), std::move(client), *pollers_[nextPoller++ % pollers_.size()]);
  }

  {
    std::unique_lock lock(activeMu_);
    activeCv_.wait(lock, [this] { return activeConns_ == 0; });
  }
  stopWorkers();
  {
    std::lock_guard lock(activeLock_);
    listener_.Reset();
  }
  return Error::Ok();
}

FileDescriptor TCPServer::acceptNext(int listenFd, std::string& client) {
  // Wait for a connection, the stop signal or the accept deadline.
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  const int ready = ::poll(fds, wake_.valid() ? 2 : 1, kAcceptWaitMillis);
  if (ready == 0) return FileDescriptor();
  if (ready < 0) {
    if (errno != EINTR) logger_->Error("Error accepting connection", {{"error", SystemError("poll", errno).message()}});
    return FileDescriptor();
  }

  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  int fd = -1;
  int acceptErr = 0;
  {
    // Stop closes the listener under this lock, so it is never used after.
    std::lock_guard lock(activeLock_);
    if (shutdown_.load()) return FileDescriptor();
    fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) acceptErr = errno;
  }
  if (fd < 0) {
    if (acceptErr == EAGAIN || acceptErr == EWOULDBLOCK || acceptErr == EINTR || acceptErr == ECONNABORTED) {
      return FileDescriptor();
    }
    if (shutdown_.load()) return FileDescriptor();
    logger_->Error("Error accepting connection", {{"error", SystemError("accept", acceptErr).message()}});
    if (IsResourceExhaustion(acceptErr)) std::this_thread::sleep_for(kAcceptBackoff);
    return FileDescriptor();
  }
  FileDescriptor conn(fd);
  client = SockaddrText(peer);
  if (config_.KeepAliveSeconds >= 0) {
    (void)SetKeepAlive(fd, std::chrono::seconds(config_.KeepAliveSeconds));
  }
  return conn;
}

bool TCPServer::admit(FileDescriptor& conn, const std::string& client) {
  {
    std::unique_lock countLock(connCountLock_);
    if (config_.MaxConnections > 0 && connCount_ >= config_.MaxConnections) {
      logger_->Warn("Maximum connections reached, rejecting new connection",
                    {{"client", client}, {"active_conns", connCount_}, {"max_connections", config_.MaxConnections}});
      conn.Reset();
      return false;
    }
    ++connCount_;
  }
  // The rate check belongs to the connection, but it is made here so that a
  // flood of connections costs no work beyond the accept.
  if (!connectionLimiter_.Allow()) {
    {
      std::lock_guard countLock(connCountLock_);
      --connCount_;
    }
    logConnectionError("Connection rate limit exceeded", client);
    conn.Reset();
    return false;
  }
  return true;
}

void TCPServer::startConnection(FileDescriptor conn, std::string client, Poller& home) {
  const int fd = conn.get();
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
  const auto readTimeout = std::chrono::seconds(std::max<int64_t>(config_.ReadTimeoutSeconds, 0));
  if (logger_->Enabled(LogLevel::kDebug)) {
    logger_->Debug(std::string("New ") + name_ + " connection",
                   {{"client", client}, {"read_timeout", FormatDuration(readTimeout)}});
  }
  // Inside TLS only octet-counted frames are spoken.
  const auto framing = !tls_ && config_.Framing == "auto" ? FrameScanner::Framing::kAuto
                                                          : FrameScanner::Framing::kOctetCounted;
  const int64_t frameLimit = config_.MaxMessageSize > 0 ? config_.MaxMessageSize : ServerConfig().MaxMessageSize;
  auto* c = new Connection(std::move(conn), std::move(client), frameLimit, framing);
  c->home = &home;
  if (tls_) {
    // The handshake gets the read timeout, but never more than kHandshakeTimeout.
    c->handshaking = true;
    c->handshakeDeadline =
        SteadyClock::now() + (readTimeout.count() > 0 ? std::min(readTimeout, kHandshakeTimeout) : kHandshakeTimeout);
  }
  arm(*c, Next::kRead);
}

Error TCPServer::Stop() {
  Error closeErr;
  {
    std::lock_guard lock(activeLock_);
    shutdown_.store(true);
    if (listener_.valid()) closeErr = listener_.Close();
    // Wake every connection: a shut read side reads as the end of the stream
    // (after the bytes already received) and is reported to its poller, so
    // each connection handles what it holds and ends.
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
  // Start waits for zero, then joins the workers (this one included).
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

void TCPServer::arm(Connection& c, Next wait) {
  c.wantWrite = wait == Next::kWrite;
  // Idle from here on: keep only an unfinished message, not the read buffer.
  c.scanner.Trim();
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  size_t lane = kReadLane;
  if (c.handshaking) {
    deadline = c.handshakeDeadline;
    lane = kHandshakeLane;
  } else if (config_.ReadTimeoutSeconds > 0) {
    deadline = SteadyClock::now() + std::chrono::seconds(config_.ReadTimeoutSeconds);
  }
  // After a successful Arm the connection may already be another thread's.
  Error err = c.home->Arm(c, c.wantWrite ? EPOLLOUT : EPOLLIN, deadline, lane);
  if (!err) return;
  logger_->Error("Failed to set read deadline", {{"error", err.message()}, {"client", c.client}});
  endConnection(&c);
}

void TCPServer::endConnection(Connection* c) {
  {
    std::lock_guard lock(activeLock_);
    conns_.erase(c->fd);
  }
  c->home->Remove(*c);
  delete c;  // the TLS session, then the socket
  {
    std::lock_guard lock(connCountLock_);
    --connCount_;
  }
  connectionEnded();
}

void TCPServer::onReady(PollEntry& entry, uint32_t events) {
  auto& c = static_cast<Connection&>(entry);
  Next next = Next::kEnd;
  // A failure that escapes the connection's work closes that connection only.
  if (!RunGuarded([&] { next = serve(c, events); },
                  [&](std::string_view what) {
                    logger_->Error("Connection handler failed", {{"error", what}, {"client", c.client}});
                  })) {
    next = Next::kEnd;
  }
  switch (next) {
    case Next::kRead:
    case Next::kWrite:
      arm(c, next);
      return;
    case Next::kAgain:
      // Its turn is over: behind the connections that wait, and on again.
      workers_->Submit(c, EPOLLIN);
      return;
    case Next::kEnd:
      endConnection(&c);
      return;
  }
}

TCPServer::Next TCPServer::serve(Connection& c, uint32_t events) {
  if (events == 0) {  // the deadline passed first
    if (c.handshaking) {
      logger_->Warn("TLS handshake failed", {{"client", c.client}, {"error", "handshake timed out"}});
    } else if (logger_->Enabled(LogLevel::kDebug)) {
      logger_->Debug("Read timeout", {{"client", c.client}});
    }
    return Next::kEnd;
  }
  // Waiting to send, and the socket's read side was shut (the peer left or
  // Stop): nothing can be read any more, and waiting to write again would be
  // woken by the same shutdown at once.
  const bool hangUp = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLOUT) == 0;
  if (c.wantWrite && hangUp) {
    if (c.handshaking) {
      logger_->Warn("TLS handshake failed", {{"client", c.client}, {"error", "connection closed during handshake"}});
    } else {
      endOfStream(c);
    }
    return Next::kEnd;
  }
  if (c.handshaking) {
    if (!c.tls) {
      auto session = tls_->NewSession(c.fd);
      if (!session.ok()) {
        logger_->Warn("TLS handshake failed", {{"client", c.client}, {"error", session.error().message()}});
        return Next::kEnd;
      }
      c.tls = std::move(session).value();
    }
    auto step = c.tls->Handshake();
    if (!step.ok()) {
      logger_->Warn("TLS handshake failed", {{"client", c.client}, {"error", step.error().message()}});
      return Next::kEnd;
    }
    switch (step.value()) {
      case TLSConnection::Step::kWantRead:
        return Next::kRead;
      case TLSConnection::Step::kWantWrite:
        return Next::kWrite;
      case TLSConnection::Step::kDone:
        c.handshaking = false;  // the client's first records may be here already
        break;
    }
  }
  return readAvailable(c);
}

TCPServer::Next TCPServer::readAvailable(Connection& c) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const std::span<char> tail = c.scanner.WritableTail(kMinReadRoom);
    const ReadResult read = c.tls ? c.tls->Read(tail.data(), tail.size()) : ReadSocket(c.fd, tail.data(), tail.size());
    switch (read.status) {
      case ReadStatus::kData:
        c.scanner.Commit(read.bytes);
        if (!drainScanner(c.scanner, c.client)) return Next::kEnd;
        // A short read emptied the socket; waiting costs less than another
        // read that finds nothing. (A TLS session may still hold records.)
        if (!c.tls && read.bytes < tail.size()) return Next::kRead;
        break;
      case ReadStatus::kWouldBlock:
        return Next::kRead;
      case ReadStatus::kWantWrite:
        return Next::kWrite;
      case ReadStatus::kClosed:
        endOfStream(c);
        return Next::kEnd;
      case ReadStatus::kFailed:
        logger_->Error("Error reading from connection", {{"error", read.error}, {"client", c.client}});
        return Next::kEnd;
    }
  }
  return Next::kAgain;
}

void TCPServer::endOfStream(Connection& c) {
  // A sender of lines may end its last one with the connection.
  const FrameScanner::Next last = c.scanner.Finish();
  if (last.result != FrameScanner::Result::kNothing) {
    const MessageDispatch d = dispatchSettings();
    DispatchBatch batch(d);
    if (last.result == FrameScanner::Result::kTruncatedLine) logTruncatedLine(c.client, batch);
    batch.Dispatch(last.frame, RawForm::kPlain, c.client);
  }
  if (logger_->Enabled(LogLevel::kDebug)) {
    logger_->Debug("Client disconnected",
                   {{"client", c.client}, {"partial_bytes", static_cast<int64_t>(c.scanner.Pending())}});
  }
}

bool TCPServer::drainScanner(FrameScanner& scanner, const std::string& client) {
  const MessageDispatch d = dispatchSettings();
  DispatchBatch batch(d);
  while (true) {
    const FrameScanner::Next next = scanner.NextFrame();
    switch (next.result) {
      case FrameScanner::Result::kNothing:
        return true;
      case FrameScanner::Result::kFrame:
        batch.Dispatch(next.frame, RawForm::kOctetCounted, client);
        break;
      case FrameScanner::Result::kLine:
        batch.Dispatch(next.frame, RawForm::kPlain, client);
        break;
      case FrameScanner::Result::kTruncatedLine:
        logTruncatedLine(client, batch);
        batch.Dispatch(next.frame, RawForm::kPlain, client);
        break;
      case FrameScanner::Result::kOversized:
        logger_->Warn("Dropping oversized frame", {{"client", client}, {"max_message_size", config_.MaxMessageSize}});
        batch.CountFailed(true);
        break;
      case FrameScanner::Result::kFramingError:
        logFramingError(scanner, client);
        batch.CountFailed(false);
        return false;
    }
  }
}

void TCPServer::logTruncatedLine(const std::string& client, DispatchBatch& batch) {
  // The cut line is still handed on (an alert in its first part is not
  // lost); the discarded rest counts as a failed message.
  logger_->Warn("Truncating oversized line", {{"client", client}, {"max_message_size", config_.MaxMessageSize}});
  batch.CountFailed(false);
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

MessageDispatch TCPServer::dispatchSettings() const {
  return {logger_.get(), syslogParser_.get(), pluginRegistry_.get(), metrics_.get(),
          tls_ ? Metrics::Transport::kTLS : Metrics::Transport::kTCP};
}

}  // namespace vantrel
