// A real rsyslog (Debian's package, unpacked into the build tree by
// tests/tools/fetch-rsyslog, never installed) forwarding `logger` lines to
// the built service: its default TCP forwarding (BSD lines, newline framing),
// octet-counted RFC 5424 (whose template ends each message with a newline
// inside the frame), and TLS with a client certificate. Each forwarded link
// report reaches the link-state plugin, and a rule anchored with `$` matches
// it. Skipped, saying why, where the package cannot be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config_text.h"
#include "link_lines.h"
#include "service_process.h"
#include "tls_files.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

struct Rsyslog {
  std::string rsyslogd;  // "" when not available
  std::string why;       // the reason then
  std::string libDir;    // its libraries and modules
};

// Fetches rsyslog once per test process.
const Rsyslog& GetRsyslog() {
  static const Rsyslog r = [] {
    Rsyslog out;
    const std::string cmd = std::string("'") + VANTREL_SOURCE_DIR + "/tests/tools/fetch-rsyslog' '" + VANTREL_BUILD_DIR +
                            "/rsyslog' 2>&1";
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
      const int status = ::pclose(p);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (status == 0) {
        out.rsyslogd = text;
      } else {
        out.why = text.empty() ? "fetch-rsyslog failed" : text;
      }
    } else {
      out.why = "cannot run fetch-rsyslog";
    }
    if (!out.rsyslogd.empty()) {
      const std::string root = out.rsyslogd.substr(0, out.rsyslogd.size() - std::string("/usr/sbin/rsyslogd").size());
      out.libDir = root + "/usr/lib/x86_64-linux-gnu";
    }
    return out;
  }();
  return r;
}

std::string ServiceConfig(int tcp, int tls, const std::string& pki, const std::string& stateFile) {
  ConfigText c(tcp);
  c.syslog_format = "auto";
  c.framing = "auto";
  c.tls_port = tls;
  c.tls_dir = pki;
  c.logging = {"debug", "text", "stdout"};
  c.plugins = LinkStatesPlugin("links", stateFile, "          snapshot_interval_seconds: 3600\n") +
              RulePlugin("anchored",
                         "              - regex: 'ifName xe-0/0/[0-9]+$'\n"
                         "                severity: warning\n");
  return c.Render();
}

// rsyslog taking datagrams on `udpPort` and forwarding everything with `action`.
std::string RsyslogConfig(const std::string& workDir, const std::string& pki, int udpPort, const std::string& action) {
  return "global(workDirectory=\"" + workDir + "\"\n"
         "       DefaultNetstreamDriverCAFile=\"" + pki + "/ca.pem\"\n"
         "       DefaultNetstreamDriverCertFile=\"" + pki + "/client.pem\"\n"
         "       DefaultNetstreamDriverKeyFile=\"" + pki + "/client.key\")\n"
         "module(load=\"imudp\")\n"
         "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(udpPort) + "\")\n"
         "*.* action(type=\"omfwd\" target=\"127.0.0.1\" " + action + ")\n";
}

class RsyslogForwardSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v logger >/dev/null 2>&1")) GTEST_SKIP() << "util-linux logger not installed";
    if (!HaveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
    const Rsyslog& r = GetRsyslog();
    if (r.rsyslogd.empty()) GTEST_SKIP() << "rsyslog not available: " << r.why;
    ASSERT_TRUE(MakeTestPKI(pki_.path()));
    tcp_ = FreePort();
    tls_ = FreePort();
    dir_.Write("config.yaml", ServiceConfig(tcp_, tls_, pki_.path(), dir_.File("links.json")));
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Options{{"--config", dir_.File("config.yaml")}, dir_.path(), {}});
    ASSERT_TRUE(service_->WaitForLine({"TLS server started"}, seconds(20))) << service_->Stdout();
  }
  void TearDown() override {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(seconds(30)), 0) << service_->Stdout();
  }

  // Runs rsyslog with `action`, sends one link report through it with logger,
  // and checks that the service took it as such.
  void Forward(const std::string& name, const std::string& action, int ifIndex) {
    SCOPED_TRACE(name);
    const Rsyslog& r = GetRsyslog();
    TempDir work;
    const int udpPort = FreePort();
    work.Write("rsyslog.conf", RsyslogConfig(work.path(), pki_.path(), udpPort, action));
    ServiceProcess rsyslog({{"-n", "-f", work.File("rsyslog.conf"), "-M", r.libDir + "/rsyslog", "-i", work.File("pid")},
                            work.path(),
                            {{"LD_LIBRARY_PATH", r.libDir}},
                            r.rsyslogd});
    ASSERT_TRUE(rsyslog.started());
    const std::string ifName = "xe-0/0/" + std::to_string(ifIndex);
    // rsyslog has no "ready" line: send until the report arrives (datagrams
    // sent before imudp listens are lost), at most 20 times.
    bool arrived = false;
    for (int i = 0; i < 20 && !arrived; ++i) {
      (void)Shell("logger --udp -n 127.0.0.1 -P " + std::to_string(udpPort) + " -t mib2d --id=4321 -p daemon.warning '" +
                  LinkDown(ifIndex, ifName) + "'");
      arrived = service_->WaitForLine({"Link state message matched", "interface=" + ifName, "vendor=JunOS"}, seconds(1));
    }
    EXPECT_TRUE(arrived) << service_->Stdout() << rsyslog.Stdout() << rsyslog.Stderr();
    EXPECT_TRUE(service_->WaitForLine({"Pattern matched", "plugin_id=anchored", "ifName " + ifName + "\""}, seconds(5)))
        << service_->Stdout();
    EXPECT_TRUE(service_->WaitForLine({"Message processed", "app_name=mib2d", "proc_id=4321"}, seconds(5)))
        << service_->Stdout();
    rsyslog.Signal(SIGTERM);
    (void)rsyslog.Wait(seconds(10));
  }

  TempDir pki_;
  TempDir dir_;
  int tcp_ = 0;
  int tls_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(RsyslogForwardSystemTest, DefaultTCPForwardingWithNewlineFraming) {
  Forward("traditional", "port=\"" + std::to_string(tcp_) + "\" protocol=\"tcp\"", 1);
}

TEST_F(RsyslogForwardSystemTest, OctetCountedRFC5424WithTrailingNewline) {
  Forward("octet-counted", "port=\"" + std::to_string(tcp_) +
                               "\" protocol=\"tcp\" TCP_Framing=\"octet-counted\" template=\"RSYSLOG_SyslogProtocol23Format\"",
          2);
}

TEST_F(RsyslogForwardSystemTest, TLSWithAClientCertificate) {
  Forward("tls", "port=\"" + std::to_string(tls_) +
                     "\" protocol=\"tcp\" TCP_Framing=\"octet-counted\" template=\"RSYSLOG_SyslogProtocol23Format\""
                     " StreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"x509/name\""
                     " StreamDriverPermittedPeers=\"localhost\"",
          3);
  EXPECT_FALSE(service_->HasLine({"TLS handshake failed"})) << service_->Stdout();
}

}  // namespace
}  // namespace vantrel::systest
