// TCPServer accepts syslog senders over TCP, or over TLS when made with a
// TLSContext, limits open connections (`MaxConnections`, per listener) and the
// rate of new ones (100 per second, bursts of 200), reads each connection on
// its own thread with a per-read deadline, splits the stream into messages
// (octet-counted frames; with `Framing` "auto" on plain TCP also lines, see
// FrameScanner), parses each message and hands it to the plugin registry,
// counting and timing every message in Metrics when present. The TLS
// handshake runs on the connection's thread, so a stalled client holds up no
// one else. Messages of one connection are handled strictly in order;
// connections run in parallel.
//
// Lifecycle: created idle by the runtime; Start (on the serving thread) binds
// and runs the accept loop until Stop; Stop may be called from any thread, wakes
// the accept loop and every connection blocked in a read, and Start returns once
// every connection thread has ended. Never restarted. IsShutdown and Addr are
// safe from any thread.
//
// Locks, none held together with another: activeLock (listener, setting
// shutdown, the live connection set), connCountLock (connCount), errorLock
// (lastConnError); the connection TokenBucket's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/config.h"
#include "core/error.h"
#include "core/token_bucket.h"
#include "intake/dispatch.h"
#include "intake/frame_scanner.h"
#include "intake/parser.h"
#include "intake/socket.h"
#include "intake/tls.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "plugins/registry.h"

namespace vantrel {

class Manager;  // output/manager.h; stored for the runtime, unused by the intake

class TCPServer {
 public:
  // With `tls` the server listens on config.TLS.Port and speaks TLS; without,
  // on config.Port in plain TCP.
  TCPServer(const ServerConfig& config, std::shared_ptr<Logger> logger, std::shared_ptr<Parser> parser,
            std::shared_ptr<Registry> registry, std::shared_ptr<Metrics> metrics,
            std::shared_ptr<const TLSContext> tls = nullptr);
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Stores the output manager (kept for the runtime; the intake does not use it).
  void SetOutputManager(std::shared_ptr<Manager> manager);

  // Binds and runs the accept loop on the calling thread. Returns no error after
  // Stop once every connection has ended, or "failed to start TCP server: %w"
  // when binding failed (also when Stop came first).
  Error Start();

  // Requests the stop: the accept loop ends and open connections are woken and
  // closed after the frames they already hold. Returns "error closing listener:
  // %w" only when closing the listening socket failed.
  Error Stop();

  // True once Stop has been called.
  bool IsShutdown() const { return shutdown_.load(); }

  // The bound listening address ("[::]:601", "127.0.0.1:40123"); "" before Start.
  std::string Addr() const;

  // Open connections counted against the limit (tests, health).
  int64_t ConnectionCount() const;

 private:
  // The connection thread: serveConnection, then the bookkeeping of its end.
  void handleConnection(FileDescriptor conn, std::string client);
  // Reads and dispatches messages until the peer leaves, a read fails or
  // times out, or the framing breaks.
  void serveConnection(int fd, const std::string& client);
  // Hands on every complete message the scanner holds; false after a framing
  // error, which ends the connection.
  bool drainScanner(FrameScanner& scanner, const std::string& client);
  void logTruncatedLine(const std::string& client);
  void logFramingError(const FrameScanner& scanner, const std::string& client);
  void processFrame(std::string_view frame, RawForm form, const std::string& client);
  void logConnectionError(std::string_view message, const std::string& remoteAddr);
  void connectionEnded();

  const ServerConfig config_;
  std::shared_ptr<const TLSContext> tls_;  // null: plain TCP
  const char* name_;                       // "TCP" or "TLS", for the records
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Manager> outputManager_;
  std::shared_ptr<Parser> syslogParser_;
  std::shared_ptr<Registry> pluginRegistry_;
  std::shared_ptr<Metrics> metrics_;  // may be null: every use is skipped
  TokenBucket connectionLimiter_;

  std::atomic<bool> shutdown_{false};

  // activeLock_ guards listener_, addr_, the setting of shutdown_ and conns_
  // (descriptors of live connections, so Stop can wake blocked reads; a
  // connection leaves the set before its descriptor is closed).
  mutable std::mutex activeLock_;
  FileDescriptor listener_;
  std::string addr_;
  std::unordered_set<int> conns_;
  FileDescriptor wake_;  // eventfd written by Stop to end the accept wait

  // activeMu_ guards activeConns_ (running connection threads); Start waits on
  // activeCv_ for zero.
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int64_t activeConns_ = 0;

  mutable std::mutex connCountLock_;  // guards connCount_
  int64_t connCount_ = 0;

  std::mutex errorLock_;  // guards lastConnError_
  std::chrono::steady_clock::time_point lastConnError_{};
  bool loggedConnError_ = false;
};

// Creates a server that is not yet listening. `metrics` may be null.
std::shared_ptr<TCPServer> NewTCPServerWithMetrics(const ServerConfig& config, std::shared_ptr<Logger> logger,
                                                   std::shared_ptr<Parser> parser, std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<Metrics> metrics);

}  // namespace vantrel
