// A server TLS context with a throwaway self-signed P-256 certificate for
// "localhost", made once per process: written to a temporary directory,
// loaded through TLSContext::Load as the service loads its own, and removed
// again at once. For the in-process TLS tests and the transport benchmark,
// which need a listener that speaks TLS but check no certificate.
// Header-only; thread-safe (a function-local static).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/error.h"
#include "intake/tls.h"

namespace vantrel::testsupport {

// Writes the certificate and its key to `dir`/cert.pem and `dir`/key.pem.
inline Error WriteSelfSigned(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return Error::New("cannot make a key");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return Error::New("cannot sign the certificate");
  bool written = false;
  if (FILE* f = std::fopen((dir + "/cert.pem").c_str(), "w")) {
    written = PEM_write_X509(f, x) == 1;
    written = std::fclose(f) == 0 && written;
  }
  if (FILE* f = std::fopen((dir + "/key.pem").c_str(), "w")) {
    written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && written;
    written = std::fclose(f) == 0 && written;
  } else {
    written = false;
  }
  return written ? Error::Ok() : Error::New("cannot write the certificate to " + dir);
}

inline const Result<std::shared_ptr<TLSContext>>& SelfSignedServerTLS() {
  static const Result<std::shared_ptr<TLSContext>> context = []() -> Result<std::shared_ptr<TLSContext>> {
    char dir[] = "/tmp/vantrel-self-signed-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return Error::New("cannot make a temporary directory");
    TLSConfig config;
    config.CertFile = std::string(dir) + "/cert.pem";
    config.KeyFile = std::string(dir) + "/key.pem";
    Error err = WriteSelfSigned(dir);
    Result<std::shared_ptr<TLSContext>> loaded = err ? Result<std::shared_ptr<TLSContext>>(err)
                                                     : TLSContext::Load(config);
    ::unlink(config.CertFile.c_str());
    ::unlink(config.KeyFile.c_str());
    ::rmdir(dir);
    return loaded;
  }();
  return context;
}

}  // namespace vantrel::testsupport
