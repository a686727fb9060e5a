/*
 * Checks HTTP Basic "Authorization" values against one user name and one bcrypt or yescrypt hash.
 * Since those hashes are slow by design, Check first looks for the value's SHA-256 digest among
 * recent successes and runs the full verification only when it is not there. A success is then
 * remembered for a limited time. The mutex covers the remembered list alone, so slow hashing on
 * one thread does not hold up the others.
 */
#include "metrics/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/text.h"

namespace vantrel::metrics_http {

namespace {

constexpr size_t kRememberAtMost = 16;
// Counted from the verification; later hits do not extend it.
constexpr std::chrono::minutes kRememberFor{5};
constexpr size_t kMaxHeader = 4096;

// For equal lengths, the time taken does not depend on where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The user and password of a "Basic <base64 of user:password>" value; false
// when it is not one.
bool Credentials(std::string_view value, std::string& user, std::string& password) {
  constexpr std::string_view kScheme = "basic ";
  if (value.size() > kMaxHeader || value.size() <= kScheme.size() ||
      !EqualFoldAscii(value.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view b64 = value.substr(kScheme.size());
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  // Padded base64 comes in groups of four characters, each decoding to three bytes.
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::string decoded(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t length = static_cast<size_t>(n);
  // Takes one byte off per trailing '=': "dTo=" decodes to 3 bytes, of which 2 remain, "u:",
  // meaning user "u" with an empty password.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && length > 0; --i) --length;
  decoded.resize(length);
  // The first colon separates the two, so a password may contain colons but a user name may not.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

}  // namespace

bool LooksLikePasswordHash(std::string_view hash) {
  for (std::string_view prefix : {"$2b$", "$2y$", "$2a$", "$y$"}) {
    if (hash.substr(0, prefix.size()) == prefix && hash.size() > prefix.size() + 20) return true;
  }
  return false;
}

Result<std::shared_ptr<BasicAuth>> BasicAuth::New(std::string username, std::string passwordHash) {
  if (username.empty() || passwordHash.empty()) {
    return Error::New("metrics.basic_auth needs both username and password_hash");
  }
  // The prefix test comes first because crypt_checksalt also accepts other methods that the
  // library supports.
  if (!LooksLikePasswordHash(passwordHash) || crypt_checksalt(passwordHash.c_str()) != CRYPT_SALT_OK) {
    return Error::New("metrics.basic_auth.password_hash is not a bcrypt or yescrypt hash");
  }
  return std::shared_ptr<BasicAuth>(new BasicAuth(std::move(username), std::move(passwordHash)));
}

bool BasicAuth::Verify(std::string_view authorization) const {
  std::string user, password;
  if (!Credentials(authorization, user, password)) return false;
  // crypt_data is large (tens of KiB): on the heap, one per call.
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: crypt_r takes method, cost and salt from it, so the
  // right password yields the same text again. The result lies inside `data`, which must outlive
  // the comparison.
  const char* hashed = crypt_r(password.c_str(), hash_.c_str(), data.get());
  const bool passwordOk = hashed != nullptr && SameText(hashed, hash_);
  // The name is compared after the hashing, so an unknown user costs as much time as a wrong
  // password.
  return SameText(user, username_) && passwordOk;
}

bool BasicAuth::Check(std::string_view authorization) {
  if (Known(authorization)) return true;
  // Failures are not remembered; each repeat pays for the full hash again.
  if (!Verify(authorization)) return false;
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), digest.data());
  Remember(digest);
  return true;
}

bool BasicAuth::Known(std::string_view authorization) const {
  // Credentials refuses such lengths, so a longer value can never have been remembered.
  if (authorization.size() > kMaxHeader) return false;
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), digest.data());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  return std::any_of(remembered_.begin(), remembered_.end(), [&](const Remembered& r) {
    // Expired entries are only passed over here; Remember removes them.
    return r.until > now && CRYPTO_memcmp(r.digest.data(), digest.data(), digest.size()) == 0;
  });
}

void BasicAuth::Remember(const Digest& digest) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Two threads may verify the same value at once; dropping the equal digest keeps one entry for
  // it, with the newer expiry.
  std::erase_if(remembered_, [&](const Remembered& r) { return r.until <= now || r.digest == digest; });
  // New entries go to the back, so the first is the oldest: with 16 present, the next one pushes
  // it out.
  if (remembered_.size() >= kRememberAtMost) remembered_.erase(remembered_.begin());
  remembered_.push_back({digest, now + kRememberFor});
}

}  // namespace vantrel::metrics_http
