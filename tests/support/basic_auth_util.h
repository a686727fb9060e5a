// Test helpers for the metrics port's password: a crypt(3) hash made at the
// lowest cost its method takes (so tests stay quick), and the Authorization
// header a client sends.
#pragma once

#include <crypt.h>
#include <openssl/evp.h>

#include <string>

namespace vantrel::testsupport {

// `password` hashed with the method of `prefix` ("$2b$" bcrypt, "$y$"
// yescrypt, "$6$" SHA-512, ...); "" when libxcrypt cannot.
inline std::string PasswordHash(const std::string& password, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  crypt_data data{};
  const char* hashed = crypt_r(password.c_str(), salt, &data);
  return hashed != nullptr && hashed[0] != '*' ? hashed : "";
}

// "Basic " and the base64 of `userPassword` ("user:password"), or another
// scheme in front.
inline std::string BasicHeader(const std::string& userPassword, const std::string& scheme = "Basic ") {
  std::string b64(4 * ((userPassword.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(userPassword.data()),
                                static_cast<int>(userPassword.size()));
  b64.resize(static_cast<size_t>(n));
  return scheme + b64;
}

}  // namespace vantrel::testsupport
