/*
 * Puts values of mixed kinds into one map and reads them back through SettingsReader, checking
 * that a read of the wrong kind gives nullopt, as a missing key does, instead of a conversion.
 */
#include <limits>

#include <gtest/gtest.h>

#include "plugins/settings.h"

namespace vantrel {
namespace {

using List = DynamicValue::List;

TEST(SettingsReader, TypedReadsTreatOtherKindsAsAbsent) {
  const ValueMap m{
      {"int", 7},
      {"float", 2.9},
      {"negfloat", -2.9},
      {"huge", 1e30},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"text", "30"},
      {"empty", ""},
      {"flag", true},
      {"list", List{DynamicValue("a"), DynamicValue(1), DynamicValue(ValueMap{{"hours", 1}}), DynamicValue("b")}},
  };
  const SettingsReader r(m);
  EXPECT_EQ(r.Number("int"), 7);
  EXPECT_EQ(r.Number("float"), 2) << "cut toward zero";
  EXPECT_EQ(r.Number("negfloat"), -2);
  // 1e30 is beyond any 64-bit integer and NaN has no integer value; a plain cast of either would
  // be undefined behaviour.
  EXPECT_EQ(r.Number("huge"), std::nullopt);
  EXPECT_EQ(r.Number("nan"), std::nullopt);
  EXPECT_EQ(r.Number("text"), std::nullopt);
  EXPECT_EQ(r.Number("missing"), std::nullopt);
  EXPECT_EQ(r.Boolean("flag"), true);
  EXPECT_EQ(r.Boolean("int"), std::nullopt);
  EXPECT_EQ(r.String("empty"), "");
  EXPECT_EQ(r.NonEmptyString("empty"), std::nullopt);
  EXPECT_EQ(r.NonEmptyString("text"), "30");
  EXPECT_EQ(r.NonEmptyString("int"), std::nullopt);
  // Elements of other kinds are dropped singly: "a", 1, a map and "b" leave the two strings, in
  // order.
  EXPECT_EQ(r.StringList("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.StringList("text"), std::nullopt);
  auto maps = r.ListOfMaps("list");
  ASSERT_TRUE(maps.has_value());
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ(SettingsReader::NumberOf((*maps)[0]->Find("hours")), 1);
  EXPECT_EQ(r.ListOfMaps("flag"), std::nullopt);
}

}  // namespace
}  // namespace vantrel
