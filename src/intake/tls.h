// TLS for the syslog listener (RFC 5425), on OpenSSL.
//
// TLSContext holds the server's certificate, key and client-CA setting. It is
// built once at start-up (Load) and read again on SIGHUP by the reload task
// (Reload): a renewed certificate needs no restart, and a pair that cannot be
// loaded leaves the current one in use. NewSession may be called from any
// thread at the same time as Reload; a session keeps the context it started
// with.
//
// TLSConnection is one accepted connection's session on a non-blocking
// socket: nothing here waits. The handshake and every read go as far as the
// socket allows and say whether to call again once it is readable or
// writable; the caller does the waiting and keeps the time limits. A session
// is used by one thread at a time (whichever owns the connection); it does
// not own the socket.
#pragma once

#include <sys/types.h>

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

  enum class Step { kDone, kWantRead, kWantWrite };

  // Takes the server handshake as far as the socket allows. kDone once it is
  // complete; kWantRead / kWantWrite: call again when the socket is readable
  // / writable. Errors carry the reason: "wrong version number" (plain text
  // sent to the TLS port), "peer did not return a certificate", "connection
  // closed during handshake".
  Result<Step> Handshake();

  // Reads decrypted bytes into buf[0, n) after the handshake: kData;
  // kWouldBlock (no whole record yet: wait until readable); kWantWrite (the
  // session must send first: wait until writable); kClosed for the peer's
  // close, with or without close_notify, and a local shutdown of the socket's
  // read side; kFailed with the reason.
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

  // Starts a server session on `fd` (a non-blocking socket) with the
  // certificate in use now; the handshake is then driven by
  // TLSConnection::Handshake. Sessions keep their read and write buffers
  // only while they hold data, so an idle connection costs little. Fails
  // only when OpenSSL cannot allocate the session.
  Result<std::unique_ptr<TLSConnection>> NewSession(int fd) const;

 private:
  explicit TLSContext(std::shared_ptr<ssl_ctx_st> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<ssl_ctx_st> current() const;

  mutable std::mutex mu_;  // guards ctx_
  std::shared_ptr<ssl_ctx_st> ctx_;
};

}  // namespace vantrel
