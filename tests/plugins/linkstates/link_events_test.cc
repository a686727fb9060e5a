/*
 * Feeds syslog texts to parseMessage and checks which vendor's link event, if any, comes out. A
 * row of the table gives the text, an optional app_name and the expected fields; the loop builds
 * the message from it and compares the parsed event field by field. Near misses sit beside the
 * matching texts and pin down how strict the recognition is. Further rows join two families in one
 * text to fix the order in which they are tried.
 */
#include "plugins/linkstates/link_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

// Several rows share this line and differ in app_name alone, so a different result can come from
// nothing else. The numbers in parentheses do not reach the event: "up(1)" becomes "up".
constexpr const char* kJunosDown =
    "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1";
// The quotes belong to the marker; a row with the same id but no quotes expects no event.
constexpr const char* kWatchGuardMarker = R"(msg_id="3100-002C")";

// In the rows below, admin is filled for JunOS alone and description for WatchGuard alone;
// elsewhere the parser has to leave them empty.
struct Want {
  std::string vendor, ifName, admin, oper, description;
};

// A missing app_name, an empty one and a non-string one are three different inputs, and JunOS
// texts pass with each of them. A non-empty string other than the exact "mib2d" turns the JunOS
// match off.
struct Case {
  const char* name;
  std::optional<DynamicValue> appName;  // nullopt: no "app_name" key
  std::string text;
  std::optional<Want> want;             // nullopt: no event
};

// A text the JunOS gate turns away still goes on to the other families: with app_name "snmpd" the
// combined line is read as 3COM, "Unit 1 Port 5" giving the name "1/5". With "mib2d" the same text
// is a JunOS event for xe-0/0/1.
TEST(ParseMessage, RecognisesEachFamilyAndRejectsNearMisses) {
  const Case cases[] = {
      // JunOS
      {"junos from mib2d", DynamicValue("mib2d"), kJunosDown, Want{"JunOS", "xe-0/0/1", "up", "down", ""}},
      {"junos without app_name", std::nullopt, kJunosDown, Want{"JunOS", "xe-0/0/1", "up", "down", ""}},
      {"junos with empty app_name", DynamicValue(""), kJunosDown, Want{"JunOS", "xe-0/0/1", "up", "down", ""}},
      {"junos with non-string app_name", DynamicValue(5), kJunosDown, Want{"JunOS", "xe-0/0/1", "up", "down", ""}},
      {"junos from another program", DynamicValue("snmpd"), kJunosDown, std::nullopt},
      {"junos program name is case-sensitive", DynamicValue("MIB2D"), kJunosDown, std::nullopt},
      {"junos up with colon in name", DynamicValue("mib2d"),
       "SNMP_TRAP_LINK_UP ifIndex 7 x ifAdminStatus down ifOperStatus up y ifName et-0/0/0:1",
       Want{"JunOS", "et-0/0/0:1", "down", "up", ""}},
      {"junos ge interface", std::nullopt,
       "mib2d[1]: SNMP_TRAP_LINK_UP: ifIndex 1, ifAdminStatus up(1), ifOperStatus up(1), ifName ge-1/2/3",
       Want{"JunOS", "ge-1/2/3", "up", "up", ""}},
      {"junos ae interface", std::nullopt,
       "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), ifName ae0", std::nullopt},
      {"junos fxp interface", std::nullopt,
       "SNMP_TRAP_LINK_DOWN: ifIndex 532, ifAdminStatus up(1), ifOperStatus down(2), ifName fxp0", std::nullopt},
      {"junos without ifIndex", std::nullopt,
       "SNMP_TRAP_LINK_DOWN: ifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1", std::nullopt},
      {"junos parts on two lines", std::nullopt,
       "SNMP_TRAP_LINK_DOWN: ifIndex 532,\nifAdminStatus up(1), ifOperStatus down(2), ifName xe-0/0/1", std::nullopt},
      // HP Aruba Procurve
      {"procurve off-line", std::nullopt, "ports: port 12 is now off-line",
       Want{"HP Aruba Procurve", "12", "", "down", ""}},
      {"procurve on-line", std::nullopt, "  ports:  Ethernet status: port 7 is now on-line",
       Want{"HP Aruba Procurve", "7", "", "up", ""}},
      {"procurve without the ports: marker", std::nullopt, "port 12 is now off-line", std::nullopt},
      {"procurve across invalid UTF-8", std::nullopt, "ports: \xff\xfe port 3 is now on-line",
       Want{"HP Aruba Procurve", "3", "", "up", ""}},
      // HP V1910
      {"v1910 up", std::nullopt, "%%10IFNET/3/LINK_UPDOWN(l): GigabitEthernet1/0/1 link status is UP.",
       Want{"HP V1910", "GigabitEthernet1/0/1", "", "up", ""}},
      {"v1910 down", std::nullopt, "GigabitEthernet1/0/24 link status is DOWN",
       Want{"HP V1910", "GigabitEthernet1/0/24", "", "down", ""}},
      {"v1910 lower-case state", std::nullopt, "GigabitEthernet1/0/1 link status is up", std::nullopt},
      // 3COM SuperStack3
      {"3com down", std::nullopt, "Unit 1 Port 5 link down", Want{"3COM SuperStack3", "1/5", "", "down", ""}},
      {"3com up", std::nullopt, "Link: Unit 2 Port 17 link up", Want{"3COM SuperStack3", "2/17", "", "up", ""}},
      {"3com state is case-sensitive", std::nullopt, "Unit 1 Port 5 link DOWN", std::nullopt},
      // WatchGuard
      {"watchguard with marker", std::nullopt,
       std::string(kWatchGuardMarker) + " [eth1 (Uplink to core)] Interface link status changed to down",
       Want{"WatchGuard", "eth1", "", "down", "Uplink to core"}},
      {"watchguard description with parentheses", std::nullopt,
       std::string(kWatchGuardMarker) + " [eth2 (a (b))] Interface link status changed to up",
       Want{"WatchGuard", "eth2", "", "up", "a (b)"}},
      {"watchguard without marker", std::nullopt,
       "[eth1 (Uplink to core)] Interface link status changed to down", std::nullopt},
      {"watchguard marker without quotes", std::nullopt,
       "msg_id=3100-002C [eth1 (Uplink to core)] Interface link status changed to down", std::nullopt},
      // Order and empty text
      {"junos before 3com", DynamicValue("mib2d"), std::string(kJunosDown) + " Unit 1 Port 5 link up",
       Want{"JunOS", "xe-0/0/1", "up", "down", ""}},
      {"procurve before v1910", std::nullopt,
       "ports: port 3 is now on-line; GigabitEthernet1/0/2 link status is DOWN",
       Want{"HP Aruba Procurve", "3", "", "up", ""}},
      {"junos gate fails, 3com takes it", DynamicValue("snmpd"), std::string(kJunosDown) + " Unit 1 Port 5 link up",
       Want{"3COM SuperStack3", "1/5", "", "up", ""}},
      {"empty text", std::nullopt, "", std::nullopt},
      {"ordinary syslog line", DynamicValue("kernel"), "eth0: link up, 1000Mbps, full-duplex", std::nullopt},
  };
  for (const auto& c : cases) {
    MessageMap message{{"hostname", "sw1"}, {"message", c.text}};
    if (c.appName) message.Set("app_name", *c.appName);
    auto got = parseMessage(message, "sw1", c.text);
    // Has to be an ASSERT, since the lines below dereference both optionals once one of them is
    // known to be set. A mismatch ends the whole test, not just this row.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->vendor, c.want->vendor) << c.name;
    EXPECT_EQ(got->event.Hostname, "sw1") << c.name;
    EXPECT_EQ(got->event.IfName, c.want->ifName) << c.name;
    EXPECT_EQ(got->event.AdminStatus, c.want->admin) << c.name;
    EXPECT_EQ(got->event.OperStatus, c.want->oper) << c.name;
    EXPECT_EQ(got->event.Description, c.want->description) << c.name;
    // The parser leaves the event time unset, so filling it in is up to the caller.
    EXPECT_TRUE(got->event.Timestamp.IsZero()) << c.name;
  }
}

// The hostname argument is taken as it is. An empty one does not fall back to the "hostname" field
// of the message, which holds "ignored" here.
TEST(ParseMessage, KeepsTheCallersHostnameEvenWhenEmpty) {
  MessageMap message{{"hostname", "ignored"}};
  auto got = parseMessage(message, "", "Unit 1 Port 5 link down");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->event.Hostname, "");
}

}  // namespace
}  // namespace vantrel
