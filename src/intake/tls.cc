#include "intake/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>

#include "intake/socket.h"

namespace vantrel {
namespace {

// The reasons OpenSSL queued on this thread, oldest first, and the queue
// emptied; `fallback` when it holds none.
std::string TakeSSLErrors(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    if (reason != nullptr) {
      text += reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text += buf;
    }
  }
  return text.empty() ? std::string(fallback) : text;
}

// A file OpenSSL is to read, checked first so that the error names the
// system's reason ("No such file or directory") rather than "system lib".
Error CheckReadable(std::string_view what, const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) {
    return Error::Wrap("cannot load TLS " + std::string(what), SystemError("open", path, errno));
  }
  return Error();
}

Error LoadFailure(std::string_view what, const std::string& path) {
  return Error::New("cannot load TLS " + std::string(what) + " " + path + ": " + TakeSSLErrors("unknown error"));
}

// An encrypted key would make OpenSSL ask for its pass phrase on the
// terminal; the service never prompts.
int NoPassphrase(char*, int, int, void*) { return 0; }

Result<std::shared_ptr<ssl_ctx_st>> BuildContext(const TLSConfig& config) {
  ERR_clear_error();
  if (Error e = CheckReadable("certificate", config.CertFile)) return e;
  if (Error e = CheckReadable("key", config.KeyFile)) return e;
  if (!config.ClientCAFile.empty()) {
    if (Error e = CheckReadable("client CA", config.ClientCAFile)) return e;
  }
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error::New("cannot create TLS context: " + TakeSSLErrors("out of memory"));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_default_passwd_cb(c, NoPassphrase);
  const int minVersion = config.MinVersion == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(c, minVersion);
  // Senders drop connections without close_notify all the time; that is an
  // end of stream, not an error. Renegotiation has no use here.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A session gives its buffers back whenever they are empty: thousands of
  // mostly idle senders would otherwise hold some 34 KiB each.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(c, config.CertFile.c_str()) != 1) {
    return LoadFailure("certificate", config.CertFile);
  }
  if (SSL_CTX_use_PrivateKey_file(c, config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return LoadFailure("key", config.KeyFile);
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return Error::New("TLS key " + config.KeyFile + " does not match certificate " + config.CertFile + ": " +
                      TakeSSLErrors("mismatch"));
  }
  if (!config.ClientCAFile.empty()) {
    if (SSL_CTX_load_verify_locations(c, config.ClientCAFile.c_str(), nullptr) != 1) {
      return LoadFailure("client CA", config.ClientCAFile);
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.ClientCAFile.c_str());
    if (names == nullptr) return LoadFailure("client CA", config.ClientCAFile);
    SSL_CTX_set_client_CA_list(c, names);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

}  // namespace

TLSConnection::~TLSConnection() { SSL_free(ssl_); }

Result<TLSConnection::Step> TLSConnection::Handshake() {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_accept(ssl_);
  if (rc == 1) return Step::kDone;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_SYSCALL:
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWantRead;
      if (errno == 0) return Error::New(TakeSSLErrors("connection closed during handshake"));
      return SystemError("handshake", errno);
    default:
      return Error::New(TakeSSLErrors("handshake failed"));
  }
}

ReadResult TLSConnection::Read(char* buf, size_t n) {
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return {ReadStatus::kData, got, {}};
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_ZERO_RETURN:
      return {ReadStatus::kClosed, 0, {}};
    case SSL_ERROR_WANT_READ:
      return {ReadStatus::kWouldBlock, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {ReadStatus::kWantWrite, 0, {}};
    case SSL_ERROR_SYSCALL:
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::kWouldBlock, 0, {}};
      if (errno == 0) return {ReadStatus::kClosed, 0, {}};
      return {ReadStatus::kFailed, 0, SystemError("read", errno).message()};
    default:
      return {ReadStatus::kFailed, 0, TakeSSLErrors("TLS error")};
  }
}

Result<std::shared_ptr<TLSContext>> TLSContext::Load(const TLSConfig& config) {
  auto ctx = BuildContext(config);
  if (!ctx.ok()) return ctx.error();
  return std::shared_ptr<TLSContext>(new TLSContext(std::move(ctx).value()));
}

TLSContext::~TLSContext() = default;

Error TLSContext::Reload(const TLSConfig& config) {
  auto ctx = BuildContext(config);
  if (!ctx.ok()) return ctx.error();
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx).value();
  return Error();
}

std::shared_ptr<ssl_ctx_st> TLSContext::current() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

Result<std::unique_ptr<TLSConnection>> TLSContext::NewSession(int fd) const {
  ERR_clear_error();
  // The session holds its own reference to the context it was made from.
  SSL* ssl = SSL_new(current().get());
  if (ssl == nullptr) return Error::New("cannot create TLS session: " + TakeSSLErrors("out of memory"));
  auto conn = std::make_unique<TLSConnection>(ssl);
  if (SSL_set_fd(ssl, fd) != 1) return Error::New("cannot attach TLS session: " + TakeSSLErrors("bad socket"));
  SSL_set_accept_state(ssl);
  return conn;
}

}  // namespace vantrel
