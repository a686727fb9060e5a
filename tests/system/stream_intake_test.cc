// The built service receiving syslog streams from real senders: util-linux
// `logger` over TCP in both formats and both framings and Python's
// logging.handlers.SysLogHandler (NUL-ended messages) with `framing: auto`;
// the default framing refusing a newline sender with a hint; TLS with client
// certificates from openssl s_client, handshake failures that hold up no one,
// and the certificate read again on SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config_text.h"
#include "link_lines.h"
#include "service_process.h"
#include "tls_files.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

struct Listeners {
  int tcp = 0;
  std::string framing = "octet-counted";
  int tls = 0;
  std::string tlsDir;  // holds server.pem/.key and ca.pem
};

std::string Config(const Listeners& l, const std::string& stateFile) {
  ConfigText c(l.tcp);
  c.syslog_format = "auto";
  c.framing = l.framing;
  c.server_extra = "    read_timeout: 5\n";
  c.tls_port = l.tls;
  c.tls_dir = l.tlsDir;
  c.logging = {"debug", "text", "stdout"};
  c.plugins = LinkStatesPlugin("links", stateFile, "          snapshot_interval_seconds: 3600\n");
  return c.Render();
}

bool LoggerTCP(int port, const std::string& options, const std::string& text) {
  return Shell("timeout 10 logger --tcp -n 127.0.0.1 -P " + std::to_string(port) + " " + options +
               " -t mib2d --id=1234 -p daemon.warning '" + text + "' 2>&1");
}

bool MatchedInterface(const ServiceProcess& s, const std::string& ifName) {
  return s.WaitForLine({"Link state message matched", "interface=" + ifName, "vendor=JunOS"}, seconds(10));
}

TEST(StreamIntakeSystemTest, AutoFramingTakesLoggerAndPythonSenders) {
  if (!Shell("command -v logger >/dev/null 2>&1")) GTEST_SKIP() << "util-linux logger not installed";
  TempDir dir;
  Listeners l;
  l.tcp = FreePort();
  l.framing = "auto";
  dir.Write("config.yaml", Config(l, dir.File("linkstates.json")));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"TCP server started", "framing=auto"}, seconds(20))) << service.Stdout();

  // logger over TCP: newline-ended BSD and RFC 5424 lines, and octet-counted frames.
  ASSERT_TRUE(LoggerTCP(l.tcp, "--rfc3164", LinkDown(1, "xe-0/0/1")));
  EXPECT_TRUE(MatchedInterface(service, "xe-0/0/1")) << service.Stdout();
  ASSERT_TRUE(LoggerTCP(l.tcp, "--rfc5424", LinkDown(2, "xe-0/0/2")));
  EXPECT_TRUE(MatchedInterface(service, "xe-0/0/2")) << service.Stdout();
  ASSERT_TRUE(LoggerTCP(l.tcp, "--rfc5424 --octet-count", LinkDown(3, "xe-0/0/3")));
  EXPECT_TRUE(MatchedInterface(service, "xe-0/0/3")) << service.Stdout();
  EXPECT_TRUE(service.WaitForLine({"Message processed", "app_name=mib2d", "proc_id=1234"}, seconds(5))) << service.Stdout();

  // Python's handler over TCP ends each message with NUL; two on one connection.
  if (Shell("command -v python3 >/dev/null 2>&1")) {
    dir.Write("send.py",
              "import logging, logging.handlers, socket, sys\n"
              "h = logging.handlers.SysLogHandler(address=('127.0.0.1', int(sys.argv[1])), socktype=socket.SOCK_STREAM)\n"
              "h.ident = 'mib2d[77]: '\n"
              "log = logging.getLogger('links')\n"
              "log.addHandler(h)\n"
              "log.warning('" + LinkDown(4, "xe-0/0/4") + "')\n"
              "log.warning('" + LinkDown(5, "xe-0/0/5") + "')\n"
              "h.close()\n");
    ASSERT_TRUE(Shell("timeout 10 python3 '" + dir.File("send.py") + "' " + std::to_string(l.tcp)));
    EXPECT_TRUE(MatchedInterface(service, "xe-0/0/4")) << service.Stdout();
    EXPECT_TRUE(MatchedInterface(service, "xe-0/0/5")) << service.Stdout();
    EXPECT_TRUE(service.WaitForLine({"Message processed", "app_name=mib2d", "proc_id=77"}, seconds(5))) << service.Stdout();
  }

  // A line over max_message_size is cut, and the connection goes on.
  ASSERT_TRUE(SendRaw(l.tcp, "<28>mib2d: " + std::string(70000, 'x') + "\n<28>mib2d[9]: " + LinkDown(6, "xe-0/0/6") +
                                 "\n"));
  EXPECT_TRUE(MatchedInterface(service, "xe-0/0/6")) << service.Stdout();
  EXPECT_TRUE(service.HasLine({"level=warn", "Truncating oversized line", "max_message_size=65536"}));
  EXPECT_FALSE(service.HasLine({"level=error"})) << service.Stdout();

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
}

TEST(StreamIntakeSystemTest, DefaultFramingRefusesLinesWithAHint) {
  if (!Shell("command -v logger >/dev/null 2>&1")) GTEST_SKIP() << "util-linux logger not installed";
  TempDir dir;
  Listeners l;
  l.tcp = FreePort();
  dir.Write("config.yaml", Config(l, dir.File("linkstates.json")));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"TCP server started", "framing=octet-counted"}, seconds(20))) << service.Stdout();

  (void)LoggerTCP(l.tcp, "--rfc3164", LinkDown(1, "xe-0/0/1"));
  EXPECT_TRUE(service.WaitForLine({"level=warn", "Corrupt octet-counted framing, closing connection",
                                   "hint=\"the sender frames messages by newline; set server.framing: auto to accept it\""},
                                  seconds(10)))
      << service.Stdout();
  // Octet-counted senders are served as before.
  ASSERT_TRUE(LoggerTCP(l.tcp, "--rfc5424 --octet-count", LinkDown(2, "xe-0/0/2")));
  EXPECT_TRUE(MatchedInterface(service, "xe-0/0/2")) << service.Stdout();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
}

class TLSIntakeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(MakeTestPKI(pki_.path())) << "could not make test certificates";
    l_.tcp = FreePort();
    l_.tls = FreePort();
    l_.tlsDir = pki_.path();
    dir_.Write("config.yaml", Config(l_, dir_.File("linkstates.json")));
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"--config", dir_.File("config.yaml")}, dir_.path(), {}});
    ASSERT_TRUE(service_->WaitForLine({"TLS server started", "address=\"127.0.0.1:" + std::to_string(l_.tls) + "\""},
                                      seconds(20)))
        << service_->Stdout();
  }
  void TearDown() override {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(seconds(30)), 0) << service_->Stdout();
  }
  // Sends one octet-counted RFC 5424 link report over TLS as `client`.
  bool SendLinkReport(const std::string& client, int ifIndex, const std::string& ifName) {
    dir_.Write("frame", OctetFrame("<28>1 2026-12-15T10:00:00Z sw1 mib2d 1234 - - " + LinkDown(ifIndex, ifName)));
    return SendTLSFile(pki_.path(), l_.tls, client, dir_.File("frame"));
  }
  bool Matched(const std::string& ifName) { return MatchedInterface(*service_, ifName); }

  TempDir pki_;
  TempDir dir_;
  Listeners l_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TLSIntakeSystemTest, ClientCertificateIsRequiredAndFailuresHoldUpNoOne) {
  ASSERT_TRUE(SendLinkReport("client", 1, "xe-0/0/1"));
  EXPECT_TRUE(Matched("xe-0/0/1")) << service_->Stdout();

  // A client that connects and says nothing stalls only its own handshake.
  const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(l_.tls));
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(SendLinkReport("client", 2, "xe-0/0/2"));
  EXPECT_TRUE(Matched("xe-0/0/2")) << service_->Stdout();

  // Refused: no certificate, a certificate of another CA, plain text.
  (void)SendLinkReport("", 3, "xe-0/0/3");
  (void)SendLinkReport("stranger", 4, "xe-0/0/4");
  ASSERT_TRUE(SendRaw(l_.tls, OctetFrame("<28>1 - sw1 mib2d - - - " + LinkDown(5, "xe-0/0/5"))));
  EXPECT_TRUE(service_->WaitForLine({"level=warn", "TLS handshake failed", "client=\"127.0.0.1:", "certificate"},
                                    seconds(10)))
      << service_->Stdout();
  EXPECT_TRUE(service_->WaitForLine({"level=warn", "TLS handshake failed", "wrong version number"}, seconds(10)))
      << service_->Stdout();
  // The stalled client is dropped at the handshake deadline (the read timeout).
  EXPECT_TRUE(service_->WaitForLine({"level=warn", "TLS handshake failed", "handshake timed out"}, seconds(15)))
      << service_->Stdout();
  ::close(stalled);
  for (const char* ifName : {"xe-0/0/3", "xe-0/0/4", "xe-0/0/5"}) {
    EXPECT_FALSE(service_->HasLine({"Link state message matched", std::string("interface=") + ifName}));
  }

  // TLS sent to the plain port is named as such.
  dir_.Write("frame", OctetFrame("<28>1 - sw1 mib2d - - - hello"));
  (void)Shell("timeout 5 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(l_.tcp) + " < '" +
              dir_.File("frame") + "' >/dev/null 2>&1");
  EXPECT_TRUE(service_->WaitForLine({"Corrupt octet-counted framing", "hint=\"the sender speaks TLS"}, seconds(10)))
      << service_->Stdout();
}

TEST_F(TLSIntakeSystemTest, SighupReadsTheCertificateAgainAndKeepsItWhenTheNewPairIsBad) {
  EXPECT_NE(PresentedSubject(pki_.path(), l_.tls, "client").find("CN = localhost"), std::string::npos);

  // A renewed certificate (new name, same CA) is used after SIGHUP.
  ASSERT_TRUE(MakeCertificate(pki_.path(), "server", "renewed.localhost", "ca", true));
  service_->Signal(SIGHUP);
  ASSERT_TRUE(service_->WaitForLine({"Reloaded TLS certificate"}, seconds(10))) << service_->Stdout();
  EXPECT_NE(PresentedSubject(pki_.path(), l_.tls, "client").find("CN = renewed.localhost"), std::string::npos);

  // A key that does not belong to the certificate is refused; the renewed pair stays.
  ASSERT_TRUE(Shell("cp '" + pki_.File("client.key") + "' '" + pki_.File("server.key") + "'"));
  service_->Signal(SIGHUP);
  ASSERT_TRUE(service_->WaitForLine({"level=error", "Failed to reload TLS certificate, keeping the current one",
                                     "key values mismatch"},
                                    seconds(10)))
      << service_->Stdout();
  EXPECT_NE(PresentedSubject(pki_.path(), l_.tls, "client").find("CN = renewed.localhost"), std::string::npos);
  ASSERT_TRUE(SendLinkReport("client", 7, "xe-0/0/7"));
  EXPECT_TRUE(Matched("xe-0/0/7")) << service_->Stdout();
}

}  // namespace
}  // namespace vantrel::systest
