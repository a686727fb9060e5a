/*
 * Pins down the JSON text of the saved device state and how tolerant its reader is. Encoding is
 * compared byte for byte and then decoded back to an equal map. Decoding has three outcomes that
 * callers must tell apart: an error, a success holding no map, and a success holding a map that
 * may be empty. The last test covers the uplink name check and the flap window labels.
 */
#include "plugins/linkstates/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel {
namespace {

TEST(StateFile, EncodesCompactlyInMemberOrderWithKeysInByteOrder) {
  DeviceMap devices;
  Device& bare = devices["\xc3\xa9t\xc3\xa9"];  // sorts after every ASCII key
  bare.Hostname = "\xc3\xa9t\xc3\xa9";
  bare.LastUpdated = 7;
  Device& sw = devices["Sw"];  // upper case sorts before lower case
  sw.Hostname = "sw-renamed";
  sw.LastUpdated = 20;
  Interface& xe = sw.Interfaces["xe-0/0/1"];
  xe.Name = "xe-0/0/1";
  // The first event has an empty note, so its "n" member is left out of the output; the second
  // keeps its note with the quotes escaped.
  xe.StateEvents = {{10, kStatusUp, ""}, {20, kStatusDown, "kept \"note\""}};
  xe.FlapCount = 4;
  xe.LastStatus = "down";
  xe.LastUpdated = 20;
  // Keys sort as text and not by duration, so "24h" is written before "6h".
  xe.LastFlapAlerts = {{"6h", 20}, {"24h", 15}};
  // Added after xe-0/0/1 but expected before it, since output follows key order and not insertion
  // order. Its empty event list and alerts are omitted, while flap_count and last_updated are
  // written even at 0.
  Interface& et = sw.Interfaces["et-0/0/0"];
  et.Name = "et-0/0/0";
  et.Description = "to <core>";
  et.LastStatus = "up";
  devices["a"].Hostname = "a";

  EXPECT_EQ(EncodeStateFile(1700000000, devices),
            R"({"saved_at":1700000000,"devices":{)"
            R"("Sw":{"hostname":"sw-renamed","interfaces":{)"
            R"("et-0/0/0":{"name":"et-0/0/0","description":"to \u003ccore\u003e","flap_count":0,"last_status":"up","last_updated":0},)"
            R"("xe-0/0/1":{"name":"xe-0/0/1","state_events":[{"ts":10,"s":117},{"ts":20,"s":100,"n":"kept \"note\""}],)"
            R"("flap_count":4,"last_status":"down","last_updated":20,"last_flap_alerts":{"24h":15,"6h":20}}},)"
            R"("last_updated":20},)"
            R"("a":{"hostname":"a","last_updated":0},)"
            "\"\xc3\xa9t\xc3\xa9\":{\"hostname\":\"\xc3\xa9t\xc3\xa9\",\"last_updated\":7}}}");
  EXPECT_EQ(EncodeStateFile(5, {}), R"({"saved_at":5,"devices":{}})");

  // Members omitted when empty must come back as empty for this comparison to hold. The first
  // dereference unwraps the result, the second the optional map.
  auto back = DecodeStateFile(EncodeStateFile(1700000000, devices));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, devices);
}

Device WithInterface(std::string host, Interface ifc) {
  Device d;
  d.Hostname = std::move(host);
  // std::move is only a cast here, so the key is taken from ifc.Name before the assignment moves
  // the contents out.
  d.Interfaces[ifc.Name] = std::move(ifc);
  return d;
}

TEST(StateFile, ReadsLeniently) {
  Interface y;
  y.Name = "y";
  Interface events;
  events.Name = "e";
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal. Statuses 0 and 255 mark the accepted range; a status need not be up or down.
  events.StateEvents = {{-9223372036854775807 - 1, 255, ""}, {0, 0, "n"}, {9223372036854775807, kStatusUp, ""}};
  Interface nulls;
  // A null alert time keeps its "6h" entry with the value 0, unlike a null device or interface,
  // which is dropped.
  nulls.LastFlapAlerts = {{"6h", 0}};
  struct Case {
    const char* name;
    std::string content;
    // Empty when the document is null or its devices member is missing or null. A present but
    // empty devices object gives an empty map instead.
    std::optional<DeviceMap> want;
  } cases[] = {
      {"empty object", "{}", std::nullopt},
      {"null document", "null", std::nullopt},
      {"null devices", R"({"saved_at":1,"devices":null})", std::nullopt},
      {"no devices", R"({"devices":{}})", DeviceMap{}},
      {"null entries dropped, key fills hostname",
       R"({"devices":{"a":null,"b":{"interfaces":{"x":null,"y":{"name":"y"}}}}})",
       DeviceMap{{"b", WithInterface("b", y)}}},
      {"hostname differs from key", R"({"devices":{"b":{"hostname":"other"}}})",
       DeviceMap{{"b", Device{"other", {}, 0}}}},
      {"unknown keys ignored",
       R"({"version":3,"devices":{"b":{"extra":[1,{"x":2}],"interfaces":{"y":{"name":"y","foo":{}}}}}})",
       DeviceMap{{"b", WithInterface("b", y)}}},
      {"integer limits",
       R"({"devices":{"b":{"interfaces":{"e":{"name":"e","state_events":[)"
       R"({"ts":-9223372036854775808,"s":255},{"ts":0,"s":0,"n":"n"},{"ts":9223372036854775807,"s":117}]}}}}})",
       DeviceMap{{"b", WithInterface("b", events)}}},
      {"nulls read as zero",
       R"({"saved_at":null,"devices":{"b":{"hostname":null,"last_updated":null,"interfaces":{"":)"
       R"({"name":null,"state_events":null,"flap_count":null,"last_flap_alerts":{"6h":null}}}}}})",
       DeviceMap{{"b", WithInterface("b", nulls)}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeStateFile(c.content);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Leniency stops at wrong types and ranges. The integer cases sit just past the limits accepted
// above, such as 256 and -1 for a status, and 117.0 is refused although its value is whole. Empty
// content is an error, while "{}" is not.
TEST(StateFile, RejectsWrongTypesFractionsAndRanges) {
  const char* cases[] = {
      "",
      "not json",
      R"({"devices":{"b":)",
      "{} x",
      "[]",
      R"("devices")",
      R"({"saved_at":"now"})",
      R"({"saved_at":1.5})",
      R"({"devices":[]})",
      R"({"devices":{"b":5}})",
      R"({"devices":{"b":{"hostname":5}}})",
      R"({"devices":{"b":{"interfaces":[]}}})",
      R"({"devices":{"b":{"interfaces":{"y":"up"}}}})",
      R"({"devices":{"b":{"last_updated":9223372036854775808}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":{}}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[5]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":1.5,"s":117}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":"1","s":117}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":-9223372036854775809,"s":117}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":1,"s":256}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":1,"s":-1}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":1,"s":117.0}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"state_events":[{"ts":1,"s":117,"n":1}]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"flap_count":true}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"last_status":5}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"last_flap_alerts":[]}}}}})",
      R"({"devices":{"b":{"interfaces":{"y":{"last_flap_alerts":{"6h":"x"}}}}}})",
  };
  for (const char* content : cases) {
    auto got = DecodeStateFile(content);
    EXPECT_FALSE(got.ok()) << content;
    // EXPECT_FALSE does not stop the loop, so this guard keeps error() from being called on a
    // result that succeeded.
    if (!got.ok()) {
      EXPECT_TRUE(got.error().message().starts_with("invalid state file: ")) << got.error().message();
    }
  }
}

TEST(StateRecords, UplinksAndWindowLabels) {
  EXPECT_TRUE(IsUplink("xe-0/0/1"));
  // The hyphen belongs to the prefix: "et-" matches with nothing after it, while "xe" does not.
  // Case matters too.
  EXPECT_TRUE(IsUplink("et-"));
  EXPECT_FALSE(IsUplink("ge-0/0/1"));
  EXPECT_FALSE(IsUplink("xe"));
  EXPECT_FALSE(IsUplink("XE-0/0/1"));
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces. Only the first number shows up in the label.
  EXPECT_EQ((FlapWindow{6, 10}.label()), "6h");
  EXPECT_EQ((FlapWindow{24, 50}.label()), "24h");
}

}  // namespace
}  // namespace vantrel
