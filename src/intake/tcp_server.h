// TCPServer accepts syslog senders over TCP, or over TLS when made with a
// TLSContext, limits open connections (`MaxConnections`, per listener) and the
// rate of new ones (100 per second, bursts of 200), closes a connection that
// sends nothing for `ReadTimeoutSeconds`, splits each stream into messages
// (octet-counted frames; with `Framing` "auto" on plain TCP also lines, see
// FrameScanner), parses each message and hands it to the plugin registry,
// counting and timing every message in Metrics when present. Messages of one
// connection are handled strictly in order; connections run in parallel.
//
// Threads: the accept loop runs on Start's caller (the serving thread). Each
// accepted, non-blocking connection goes round-robin to one of a few pollers
// (one per core, each its own epoll set and thread; intake/poller.h), which
// only watch for readiness and deadlines. The work itself (TLS handshake,
// reads, framing, parsing, the plugins) runs on a small worker pool
// (intake/worker_pool.h): a ready connection is owned by one worker until it
// has read what the socket holds (or used its turn of a few reads, and queued
// itself again behind the others), then it is armed again with EPOLLONESHOT.
// Dispatch runs on the workers rather than on the pollers because a plugin
// may wait a while (a post to a slow chat server): on a poller that would
// hold up every connection of that poller; on a worker it holds up only its
// own connection, and the pool adds a worker when work waits behind a held
// worker. A stalled TLS handshake waits in a poller like any idle connection,
// until its deadline (the read timeout, at most 10 s).
//
// Memory: an idle connection holds its socket, its address text, its
// unfinished message if any (the scanner gives its read buffer back when the
// connection goes idle) and, for TLS, the session without its buffers; a few
// hundred bytes for plain TCP.
//
// Lifecycle: created idle by the runtime; Start (on the serving thread) binds
// and runs the accept loop until Stop; Stop may be called from any thread,
// wakes the accept loop and every connection (a local shutdown of its read
// side, which reads as the end of the stream after the bytes already
// received), and Start returns once every connection has ended and the
// pollers and workers are joined. Never restarted. IsShutdown, Addr and
// ConnectionCount are safe from any thread.
//
// Locks, none held together with another: activeLock (listener, setting
// shutdown, the live connection set), connCountLock (connCount), errorLock
// (lastConnError), activeMu (the count Start waits on); the connection
// TokenBucket's own lock; each poller's and the worker pool's own leaf lock,
// never taken with any of these held.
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
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/token_bucket.h"
#include "intake/dispatch.h"
#include "intake/frame_scanner.h"
#include "intake/parser.h"
#include "intake/poller.h"
#include "intake/socket.h"
#include "intake/tls.h"
#include "intake/worker_pool.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "plugins/registry.h"

namespace vantrel {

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
  struct Connection;  // one accepted connection; tcp_server.cc
  // What a connection waits for after its worker is done with it.
  enum class Next { kRead, kWrite, kAgain, kEnd };

  // The accept loop's steps (Start's thread). acceptNext waits for the next
  // connection and accepts it, with `client` its peer's address; an invalid
  // descriptor when none came (the accept deadline, a stop, a logged failure).
  FileDescriptor acceptNext(int listenFd, std::string& client);
  // Counts `conn` against the connection limit and the connection rate; on
  // refusal closes it, logs why and returns false.
  bool admit(FileDescriptor& conn, const std::string& client);
  // Registers an admitted connection and hands it to `home` to wait for bytes.
  void startConnection(FileDescriptor conn, std::string client, Poller& home);

  // Worker side: runs `serve` for a connection the poller handed on, then
  // arms it again, queues it again or ends it.
  void onReady(PollEntry& entry, uint32_t events);
  // TLS handshake and reads as far as the socket allows; `events` 0: the
  // deadline passed.
  Next serve(Connection& c, uint32_t events);
  Next readAvailable(Connection& c);
  void endOfStream(Connection& c);
  // Arms `c` for `wait` with its deadline; on failure ends it.
  void arm(Connection& c, Next wait);
  // Closes and forgets `c`: the bookkeeping of a connection's end.
  void endConnection(Connection* c);
  // Hands on every complete message the scanner holds; false after a framing
  // error, which ends the connection.
  bool drainScanner(FrameScanner& scanner, const std::string& client);
  void logTruncatedLine(const std::string& client, DispatchBatch& batch);
  void logFramingError(const FrameScanner& scanner, const std::string& client);
  // What the dispatch of this listener's messages needs.
  MessageDispatch dispatchSettings() const;
  void logConnectionError(std::string_view message, const std::string& remoteAddr);
  void connectionEnded();
  // Starts the worker pool and the pollers; on failure nothing is left running.
  Error startWorkers();
  void stopWorkers();

  const ServerConfig config_;
  std::shared_ptr<const TLSContext> tls_;  // null: plain TCP
  const char* name_;                       // "TCP" or "TLS", for the records
  std::shared_ptr<Logger> logger_;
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

  // activeMu_ guards activeConns_ (connections not yet ended); Start waits on
  // activeCv_ for zero.
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int64_t activeConns_ = 0;

  mutable std::mutex connCountLock_;  // guards connCount_
  int64_t connCount_ = 0;

  std::mutex errorLock_;  // guards lastConnError_
  std::chrono::steady_clock::time_point lastConnError_{};
  bool loggedConnError_ = false;

  // Made and started by Start before its accept loop, stopped and joined by
  // Start after the last connection ended; in between only read.
  std::unique_ptr<WorkerPool> workers_;
  std::vector<std::unique_ptr<Poller>> pollers_;
};

// Creates a server that is not yet listening. `metrics` may be null.
std::shared_ptr<TCPServer> NewTCPServerWithMetrics(const ServerConfig& config, std::shared_ptr<Logger> logger,
                                                   std::shared_ptr<Parser> parser, std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<Metrics> metrics);

}  // namespace vantrel
