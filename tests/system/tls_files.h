// Certificates for the TLS tests, made with the openssl command in a
// directory: a CA ("ca"), a server certificate for "localhost" and 127.0.0.1
// signed by it ("server"), a client certificate signed by it ("client"), and
// a client certificate from another CA ("stranger"). Each name N has N.pem and
// N.key. Also the openssl s_client runs the tests use as a TLS sender.
// Header-only, for the system tests.
#pragma once

#include <cstdlib>
#include <string>

namespace vantrel::systest {

// Runs a shell command; true when it exits with 0.
inline bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline bool HaveOpenSSL() { return Shell("command -v openssl >/dev/null 2>&1"); }

// Makes a key and a certificate `name` with common name `cn`, signed by
// `issuer` (a name made earlier) or self-signed when `issuer` is empty.
inline bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& cn,
                            const std::string& issuer, bool server = false) {
  const std::string d = "'" + dir + "/";
  std::string cmd = "cd " + d + "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                    " -keyout " + name + ".key -subj '/CN=" + cn + "'";
  if (issuer.empty()) {
    cmd += " -x509 -days 2 -out " + name + ".pem";
  } else {
    std::string ext = server ? "subjectAltName=DNS:localhost,IP:127.0.0.1" : "extendedKeyUsage=clientAuth";
    cmd += " -out " + name + ".csr && printf '" + ext + "\\n' > " + name + ".ext && openssl x509 -req -in " + name +
           ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -CAcreateserial -days 2 -extfile " + name +
           ".ext -out " + name + ".pem";
  }
  return Shell("(" + cmd + ") >/dev/null 2>&1");
}

inline bool MakeTestPKI(const std::string& dir) {
  return MakeCertificate(dir, "ca", "vantrel test CA", "") && MakeCertificate(dir, "server", "localhost", "ca", true) &&
         MakeCertificate(dir, "client", "test client", "ca") && MakeCertificate(dir, "otherca", "other CA", "") &&
         MakeCertificate(dir, "stranger", "stranger", "otherca");
}

// Sends the bytes of `file` over TLS to 127.0.0.1:`port` with openssl
// s_client, presenting `clientName`'s certificate unless it is empty, and
// closes. True when the session was set up and the input sent.
inline bool SendTLSFile(const std::string& dir, int port, const std::string& clientName, const std::string& file) {
  std::string cmd = "timeout 10 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" + std::to_string(port) +
                    " -CAfile '" + dir + "/ca.pem' -verify_return_error";
  if (!clientName.empty()) cmd += " -cert '" + dir + "/" + clientName + ".pem' -key '" + dir + "/" + clientName + ".key'";
  return Shell(cmd + " < '" + file + "' >/dev/null 2>&1");
}

// The subject line of the certificate the server at `port` presents ("" when
// no session could be set up).
inline std::string PresentedSubject(const std::string& dir, int port, const std::string& clientName) {
  const std::string out = dir + "/subject.txt";
  std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" + dir +
                    "/ca.pem' -cert '" + dir + "/" + clientName + ".pem' -key '" + dir + "/" + clientName +
                    ".key' </dev/null 2>/dev/null | openssl x509 -noout -subject > '" + out + "' 2>/dev/null";
  if (!Shell(cmd)) return "";
  std::string text;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
    std::fclose(f);
  }
  return text;
}

}  // namespace vantrel::systest
