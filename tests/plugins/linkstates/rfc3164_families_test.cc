// BSD syslog lines of each device family, read by the Parser in "auto", reach
// link event recognition as that family's reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/parser.h"
#include "logging/logger.h"
#include "plugins/linkstates/link_events.h"

namespace vantrel {
namespace {

// Each line passes through ParseMessage and then parseMessage, so a case fails if either the
// syslog split or the recognition of its text goes wrong. Only the JunOS lines report an admin
// state; the other families must leave it empty.
TEST(Rfc3164Families, EachFamilyIsRecognised) {
  struct Case {
    std::string line;
    std::string_view vendor;
    const char* hostname;
    // The name is not always copied from the line: "Unit 1 Port 5" must come out as 1/5, while the
    // JunOS name xe-1/0/0:2 keeps its suffix.
    const char* ifName;
    const char* admin;
    const char* oper;
    const char* description;
  };
  const std::vector<Case> cases = {
      {"<28>Mar  1 18:46:11 mx480-re0 mib2d[1234]: SNMP_TRAP_LINK_DOWN: ifIndex 526, ifAdminStatus up(1), "
       "ifOperStatus down(2), ifName ge-0/0/1",
       kVendorJunOS, "mx480-re0", "ge-0/0/1", "up", "down", ""},
      {"<29>Mar  1 18:47:02 mx480-re0 mib2d[1234]: SNMP_TRAP_LINK_UP: ifIndex 526, ifAdminStatus up(1), "
       "ifOperStatus up(1), ifName xe-1/0/0:2",
       kVendorJunOS, "mx480-re0", "xe-1/0/0:2", "up", "up", ""},
      {"<14>Mar  1 18:46:11 10.20.0.12 00076 ports: port 12 is now off-line", kVendorProcurve, "10.20.0.12", "12", "",
       "down", ""},
      {"<188>Mar  1 18:46:11 2025 HP-V1910 %%10IFNET/3/LINK_UPDOWN(l): GigabitEthernet1/0/1 link status is DOWN.",
       kVendorV1910, "HP-V1910", "GigabitEthernet1/0/1", "", "down", ""},
      {"<190>Mar  1 18:46:11 ss3-stack Unit 1 Port 5 link down", kVendor3Com, "ss3-stack", "1/5", "", "down", ""},
      {"<142>Mar  1 18:46:11 fw-edge-01 networkd[1492]: msg_id=\"3100-002C\" [eth1 (Uplink to core)] Interface "
       "link status changed to down",
       kVendorWatchGuard, "fw-edge-01", "eth1", "", "down", "Uplink to core"},
      {"<142>Mar  1 18:46:11 fw-edge-01 801003A8E4B3C (2025-03-01T18:46:11) networkd[1492]: msg_id=\"3100-002C\" "
       "[eth0 (External)] Interface link status changed to up\n",
       kVendorWatchGuard, "fw-edge-01", "eth0", "", "up", "External"},
  };
  const int64_t now = 1741176000LL * 1000000000;  // 2025-03-05T12:00:00Z
  // A timestamp such as "Mar  1 18:46:11" carries no year, so the fixed clock and zero offset keep
  // the run independent of the machine's date and zone.
  Parser parser(Logger::Discard(), ParserFormat::kAuto, LocalTime{[now] { return now; }, [](int64_t) { return 0; }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The prefix is the byte count of what follows the space, as in octet-counted syslog framing.
    // The newline ending the last case is included in its count.
    auto parsed = parser.ParseMessage(std::to_string(c.line.size()) + " " + c.line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const MessageMap& m = parsed.value();
    const std::string_view hostname = *m.Find("hostname")->AsString();
    EXPECT_EQ(hostname, c.hostname);
    auto event = parseMessage(m, hostname, *m.Find("message")->AsString());
    // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT checks below
    // report each wrong field of one event.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->vendor, c.vendor);
    EXPECT_EQ(event->event.Hostname, c.hostname);
    EXPECT_EQ(event->event.IfName, c.ifName);
    EXPECT_EQ(event->event.AdminStatus, c.admin);
    EXPECT_EQ(event->event.OperStatus, c.oper);
    EXPECT_EQ(event->event.Description, c.description);
  }
}

// The JunOS gate reads the tag: the same report from another program is not a
// link event.
TEST(Rfc3164Families, JunosTagFromAnotherProgramIsNoLinkEvent) {
  auto parser = NewParser(Logger::Discard(), "auto");
  ASSERT_NE(parser, nullptr);
  // Same text as the first JunOS case except for snmpd[99] in place of mib2d[1234], so the tag
  // alone decides the outcome.
  const std::string line =
      "<28>Mar  1 18:46:11 mx480-re0 snmpd[99]: SNMP_TRAP_LINK_DOWN: ifIndex 526, ifAdminStatus up(1), "
      "ifOperStatus down(2), ifName ge-0/0/1";
  auto parsed = parser->ParseText(line);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // Proves the tag was split off without its [99], so the empty result below comes from
  // recognition rather than a failed parse.
  EXPECT_EQ(*parsed.value().Find("app_name")->AsString(), "snmpd");
  EXPECT_FALSE(parseMessage(parsed.value(), "mx480-re0", *parsed.value().Find("message")->AsString()).has_value());
}

}  // namespace
}  // namespace vantrel
