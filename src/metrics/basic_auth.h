// BasicAuth: the user name and password that guard the metrics port's pages
// (HTTP Basic, RFC 7617). The password is known only as a crypt(3) hash,
// bcrypt or yescrypt, checked with libxcrypt, as Prometheus's own web
// configuration does; the hash never appears in a log or a reply.
//
// A bcrypt check costs tens of milliseconds by design. So that a scraper
// pays it once, credentials that passed are remembered (the SHA-256 of the
// header, at most 16, for 5 minutes), and Known tells the metrics server
// whether a request can be answered at once or must be checked on a thread
// of its own (HttpServer's slow requests).
//
// Made once at start-up from the configuration; Check and Known are called
// from any thread (the server thread and slow-request threads).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel::metrics_http {

class BasicAuth {
 public:
  // "metrics.basic_auth needs both username and password_hash" when one is
  // empty; "metrics.basic_auth.password_hash is not a bcrypt or yescrypt
  // hash" when libxcrypt does not take `passwordHash` as one.
  static Result<std::shared_ptr<BasicAuth>> New(std::string username, std::string passwordHash);

  // True when `authorization` (an Authorization header value) names the
  // user with the right password. Hashes the password unless Known.
  bool Check(std::string_view authorization);
  // True when `authorization` passed Check within the last 5 minutes.
  bool Known(std::string_view authorization) const;

  // The WWW-Authenticate value of a 401 reply.
  static constexpr const char* kChallenge = "Basic realm=\"vantrel\", charset=\"UTF-8\"";

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Remembered {
    Digest digest;
    std::chrono::steady_clock::time_point until;
  };

  BasicAuth(std::string username, std::string passwordHash)
      : username_(std::move(username)), hash_(std::move(passwordHash)) {}
  bool Verify(std::string_view authorization) const;
  void Remember(const Digest& digest);

  const std::string username_;
  const std::string hash_;
  mutable std::mutex mu_;             // guards remembered_; a leaf lock
  std::vector<Remembered> remembered_;
};

// True when `hash` has the form of a bcrypt ("$2b$", "$2y$", "$2a$") or
// yescrypt ("$y$") hash; libxcrypt has the last word (BasicAuth::New).
bool LooksLikePasswordHash(std::string_view hash);

}  // namespace vantrel::metrics_http
