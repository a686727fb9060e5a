/*
 * Checks how a Notification is built, written as JSON and read back. The writing tests compare
 * ToJson with exact strings, which pins member order, escaping and the omission of unset members.
 * The reading tests give FromJson hand-written text and look at the resulting fields or at the
 * failure. The round trip joins both halves by comparing the struct and its second serialization.
 */
#include "output/notification.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(NotificationTest, BuildersAndJsonForm) {
  auto n = NewNotification("#ops", "Link down");
  n->WithSeverity("error").WithPluginID("links").WithMetadata("status", "down");
  EXPECT_EQ(n->ToJson(),
            R"({"channel":"#ops","channels":["#ops"],"text":"Link down","severity":"error","plugin_id":"links",)"
            R"("metadata":{"status":"down"}})");

  // An empty channel name still becomes one entry in Channels, so "channels" is written. The bare
  // struct below has an empty list and leaves the member out.
  auto empty = NewNotification("", "x");
  EXPECT_EQ(empty->ToJson(), R"({"channel":"","channels":[""],"text":"x"})");

  Notification bare;
  EXPECT_EQ(bare.ToJson(), R"({"channel":"","text":""})");
}

TEST(NotificationTest, JsonEscapingAndOrder) {
  Notification n;
  n.Channel = "#a";
  n.Text = std::string("<b>&\"q\"\n\u2028 bad:\xff end");
  n.Hostname = "h";
  n.Timestamp = -42;
  // Setting "a" twice keeps the last value, and keys are written in byte order, so "B" (0x42)
  // comes before "a" (0x61).
  n.WithMetadata("z", "1").WithMetadata("a", "2").WithMetadata("B", "3").WithMetadata("a", "4");
  EXPECT_EQ(n.ToJson(),
            R"({"channel":"#a","text":"\u003cb\u003e\u0026\"q\"\n\u2028 bad:\ufffd end","hostname":"h",)"
            R"("timestamp":-42,"metadata":{"B":"3","a":"4","z":"1"}})");
}

TEST(NotificationTest, AddChannelAndSeverityLevel) {
  auto n = NewNotification("#a", "t");
  // The list starts as "#a". A repeated name is dropped without moving the first one, and the
  // empty name is kept once like any other.
  n->AddChannel("#b").AddChannel("#a").AddChannel("#b").AddChannel("").AddChannel("");
  EXPECT_EQ(n->Channels, (std::vector<std::string>{"#a", "#b", ""}));
  EXPECT_EQ(n->Channel, "#a");

  // Names match only in exact lower case; everything else falls back to 6, the level of "info".
  const std::pair<const char*, int> cases[] = {
      {"emergency", 0}, {"alert", 1}, {"critical", 2}, {"error", 3}, {"warning", 4}, {"notice", 5},
      {"info", 6},      {"debug", 7}, {"ERROR", 6},    {"", 6},      {"warn", 6},    {"Debug", 6},
  };
  for (const auto& [severity, level] : cases) {
    Notification s;
    s.Severity = severity;
    EXPECT_EQ(s.SeverityLevel(), level) << severity;
  }
}

TEST(NotificationTest, RoundTrip) {
  auto n = NewNotification("#ops", "multi\nline <text> & \"quotes\" \xe2\x9c\x93");
  n->AddChannel("#other").WithSeverity("warning").WithPluginID("p").WithHostname("sw1");
  n->WithMetadata("interface", "ge-0/0/1").WithMetadata("status", "up");
  // An odd value above 2^53: passing it through a double on the way would change its last digits.
  n->Timestamp = 1700000000123456789;
  n->WithAlertKey("linkstates/sw1/ge-0/0/1", true).InThreadOf("linkstates/sw1/ge-0/0/1/flapping");
  auto back = Notification::FromJson(n->ToJson());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *n);
  EXPECT_EQ(back->ToJson(), n->ToJson());
}

TEST(NotificationTest, ReadingIsLenientAboutKeysAndNulls) {
  auto r = Notification::FromJson(
      R"({"CHANNEL":"#x","Text":"hi","unknown":[1,{"a":2}],"severity":null,"Plugin_ID":"p",)"
      R"("metadata":{"k":"v","n":null},"channels":["#x",null],"timestamp":7})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Channel, "#x");
  EXPECT_EQ(r->Text, "hi");
  EXPECT_EQ(r->Severity, "");
  EXPECT_EQ(r->PluginID, "p");
  EXPECT_EQ(r->Channels, (std::vector<std::string>{"#x", ""}));
  EXPECT_EQ(r->Timestamp, 7);
  EXPECT_EQ(r->Metadata, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));

  auto empty = Notification::FromJson("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Notification{});
}

TEST(NotificationTest, ReadingRejectsWrongTypesAndNonObjects) {
  // The large timestamp is 2^64-1, which does not fit a signed 64-bit field and must fail, not
  // wrap to -1.
  const char* bad[] = {
      R"({"channel":5})",
      R"({"text":true})",
      R"({"channels":"#a"})",
      R"({"channels":[1]})",
      R"({"timestamp":"1"})",
      R"({"timestamp":1.5})",
      R"({"timestamp":18446744073709551615})",
      R"({"metadata":[]})",
      R"({"metadata":{"a":1}})",
      R"({"alert_key":1})",
      R"({"resolves":"yes"})",
      R"({"thread_key":[]})",
      R"([])",
      R"("text")",
      R"({"channel":"a"} trailing)",
      R"({"channel":)",
      "",
  };
  for (const char* json : bad) {
    auto r = Notification::FromJson(json);
    EXPECT_FALSE(r.ok()) << json;
  }
}

}  // namespace
}  // namespace vantrel
