// TLS for the syslog listener (RFC 5425), on OpenSSL.
//
// TLSContext holds the server's certificate, key and client-CA setting. It is
// built once at start-up (Load) and read again on SIGHUP by the reload task
// (Reload): a renewed certificate needs no restart, and a pair that cannot be
// loaded leaves the current one in use. Accept may be called from any
// connection thread at the same time as Reload; a handshake keeps the
// context it started with.
//
// TLSConnection is one accepted connection's session, owned and used by that
// connection's thread only. It does not own the socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "intake/socket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace vantrel {

class TLSConnection {
 public:
  explicit TLSConnection(ssl_st* ssl) : ssl_(ssl) {}
  ~TLSConnection();
  TLSConnection(const TLSConnection&) = delete;
  TLSConnection& operator=(const TLSConnection&) = delete;

  // Reads decrypted bytes into buf[0, n). The socket's receive timeout bounds
  // the wait (kTimeout); the peer's close, with or without close_notify, and
  // a local shutdown of the socket's read side give kClosed.
  ReadResult Read(char* buf, size_t n);

 private:
  ssl_st* ssl_;
};

class TLSContext {
 public:
  // Builds a context from the files of `config`. Errors name the file and the
  // reason ("cannot load TLS certificate /etc/x.pem: no start line").
  static Result<std::shared_ptr<TLSContext>> Load(const TLSConfig& config);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // Loads the files of `config` again; on failure the current ones stay and
  // the error says why.
  Error Reload(const TLSConfig& config);

  // Runs the server handshake on `fd` (a blocking socket) within `timeout`,
  // then restores the socket's receive timeout to `readTimeout` (0: none).
  // Errors carry the reason: "handshake timed out", "wrong version number"
  // (plain text sent to the TLS port), "peer did not return a certificate".
  Result<std::unique_ptr<TLSConnection>> Accept(int fd, std::chrono::seconds timeout,
                                                std::chrono::seconds readTimeout) const;

 private:
  explicit TLSContext(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl_ctx_st> current() const;

  mutable std::mutex mu_;  // guards ctx_
  std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace vantrel
