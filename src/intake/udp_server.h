// UDPServer receives syslog datagrams (RFC 5426): one datagram is one message,
// parsed without an octet count (Parser::ParseText, so "auto" also reads BSD
// syslog) and dispatched like a TCP frame (intake/dispatch.h). A BSD message
// without a host name gets the sender's IP address as its hostname.
//
// Receiving is spread over the cores: Start binds several sockets to the same
// port with SO_REUSEPORT (one per core, at most 8), each with a large receive
// buffer and its own receive thread, which takes up to 32 queued datagrams
// per system call (recvmmsg); the kernel balances senders over the sockets.
// Datagrams the kernel dropped because a buffer was full are read from the
// socket's drop counter (SO_MEMINFO) after every backlog and now and then,
// and counted in Metrics (UDPReceiveErrors).
//
// Lifecycle: created idle by the runtime; Start binds and starts the threads
// and returns; Stop wakes every thread and joins it. Never restarted. Start and
// Stop are called from one thread (the runtime's); Addr and SocketCount from
// any thread after Start returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "intake/parser.h"
#include "intake/socket.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "plugins/registry.h"

namespace vantrel {

class UDPServer {
 public:
  // Listens on `config.ListenAddress` and `config.UDPPort` once started.
  // `metrics` may be null.
  UDPServer(const ServerConfig& config, std::shared_ptr<Logger> logger, std::shared_ptr<Parser> parser,
            std::shared_ptr<Registry> registry, std::shared_ptr<Metrics> metrics);
  // Stops the threads if Stop was not called.
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Binds the sockets and starts one receive thread per socket, then logs
  // Info "UDP server started" (address, sockets, receive_buffer). Returns
  // "failed to start UDP server: %w" when no socket could be bound or no
  // thread started; nothing is left running then.
  Error Start();

  // Wakes and joins every receive thread; datagrams still queued in the kernel
  // are dropped. Logs Info "Shutting down UDP server" once. Safe to call more
  // than once and before Start.
  void Stop();

  // The bound address ("[::]:601", "127.0.0.1:40123"); "" before Start.
  const std::string& Addr() const { return addr_; }
  // The number of bound sockets (and receive threads).
  size_t SocketCount() const { return sockets_.size(); }

 private:
  // Receives on `fd` until Stop: one thread per socket.
  void receiveLoop(int fd);

  const ServerConfig config_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Parser> syslogParser_;
  std::shared_ptr<Registry> pluginRegistry_;
  std::shared_ptr<Metrics> metrics_;  // may be null: every use is skipped

  // Written by Start before the threads exist and read-only while they run.
  std::vector<FileDescriptor> sockets_;
  std::string addr_;
  int receiveBuffer_ = 0;
  FileDescriptor wake_;  // eventfd: readable once Stop was called; wakes every thread

  std::vector<std::thread> threads_;  // owned by the Start/Stop caller
  std::atomic<bool> stopped_{false};
};

// The number of receive sockets for this host: one per hardware thread,
// 1 to 8.
size_t UDPSocketCount();

}  // namespace vantrel
