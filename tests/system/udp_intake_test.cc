// The built service receiving syslog over UDP: util-linux `logger --udp` sends
// JunOS link reports in both formats, which reach the link-state plugin; a
// UDP port that cannot be bound ends the service with status 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "config_text.h"
#include "service_process.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

// Both tests start the service from this text. Debug-level text logging on stdout is what lets
// them follow a message by its log lines, and `auto` lets one port take RFC 3164 and RFC 5424
// alike.
std::string Config(int tcpPort, int udpPort, const std::string& stateFile) {
  ConfigText c(tcpPort);
  c.udp_port = udpPort;
  c.syslog_format = "auto";
  c.logging = {"debug", "text", "stdout"};
  c.plugins = LinkStatesPlugin("links", stateFile, "          snapshot_interval_seconds: 3600\n");
  return c.Render();
}

// `format` goes in unquoted as logger options, while `text` sits in single quotes because the
// parentheses in "up(1)" would otherwise be shell syntax; it must therefore hold no single quote
// itself. True means only that logger exited with 0: UDP confirms no delivery, so callers wait for
// the service's log line.
bool SendUDP(int port, const std::string& format, const std::string& text) {
  const std::string cmd = "logger --udp -n 127.0.0.1 -P " + std::to_string(port) + " " + format +
                          " -t mib2d --id=1234 -p daemon.warning '" + text + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(UDPIntakeSystemTest, LoggerDatagramsInBothFormatsReachTheLinkStatePlugin) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "util-linux logger not installed";
  TempDir dir;
  testsupport::PortHolder probe(0, SOCK_DGRAM);
  const int udpPort = probe.port();
  // The probe has to let go before the service starts, or the service's own bind to this port
  // would fail.
  probe.Release();
  dir.Write("config.yaml", Config(FreePort(), udpPort, dir.File("linkstates.json")));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  // A datagram sent before the socket is bound is lost and not sent again, so nothing goes out
  // until this line appears.
  ASSERT_TRUE(service.WaitForLine({"UDP server started", "address=\"127.0.0.1:" + std::to_string(udpPort) + "\"", "sockets="},
                                  seconds(20)))
      << service.Stdout() << service.Stderr();

  ASSERT_TRUE(SendUDP(udpPort, "--rfc3164",
                      "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1"));
  EXPECT_TRUE(service.WaitForLine({"Link state message matched", "interface=xe-0/0/1", "vendor=JunOS"}, seconds(10)))
      << service.Stdout();
  // A new interface name keeps the first report's log line from satisfying the second wait.
  ASSERT_TRUE(SendUDP(udpPort, "--rfc5424",
                      "SNMP_TRAP_LINK_DOWN: ifIndex 533, ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/2"));
  EXPECT_TRUE(service.WaitForLine({"Link state message matched", "interface=xe-0/0/2", "vendor=JunOS"}, seconds(10)))
      << service.Stdout();
  EXPECT_TRUE(service.WaitForLine({"Message processed", "app_name=mib2d", "proc_id=1234"}, seconds(5))) << service.Stdout();

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
  EXPECT_TRUE(service.HasLine({"Shutting down UDP server"}));
}

TEST(UDPIntakeSystemTest, AUDPPortInUseEndsTheServiceWithStatusOne) {
  TempDir dir;
  // Never released, so the port stays bound until the test ends and the service must exit without
  // a signal.
  testsupport::PortHolder taken(0, SOCK_DGRAM);
  dir.Write("config.yaml", Config(FreePort(), taken.port(), dir.File("linkstates.json")));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  EXPECT_EQ(service.Wait(seconds(30)), 1) << service.Stdout();
  EXPECT_TRUE(service.HasLine({"level=error", "UDP server error", "failed to start UDP server"})) << service.Stdout();
  EXPECT_TRUE(service.HasLine({"Server failed, shutting down"}));
}

}  // namespace
}  // namespace vantrel::systest
