/*
 * Checks what the rule plugin is built on: a list of regular expressions searched together, the
 * severity conversions, and the reading of settings in Initialize. An expression list is filled
 * with Add, closed with Finish and then searched, and its answers are indices in the order of
 * adding. Severities live on a rule scale from 0 (debug) to 7 (emergency), while numbers in
 * messages use the reverse syslog scale. Initialize reports broken rules and expressions as errors
 * that name their position, but replaces many values of the wrong type with defaults.
 */
#include <gtest/gtest.h>

#include "plugins/rule/regex_list.h"
#include "plugins/rule/rule.h"
#include "plugins/rule/severity.h"

namespace vantrel {
namespace {

using List = DynamicValue::List;
using rule::ParsedSeverity;

TEST(RuleRegex, ListSearch) {
  rule::RegexList list;
  ASSERT_TRUE(list.Add("beta").ok());
  ASSERT_TRUE(list.Add("^alpha").ok());
  ASSERT_TRUE(list.Add("a").ok());
  // An expression that does not compile is refused and takes no index, so the size below is 3.
  EXPECT_FALSE(list.Add("(").ok());
  // Finish comes after the last Add and before the first search.
  list.Finish();
  EXPECT_EQ(list.size(), 3u);
  std::vector<int> hits;
  list.MatchAll("alpha beta", hits);
  EXPECT_EQ(hits, (std::vector<int>{0, 1, 2}));
  // The vector still holds three hits from the search before; a search without a match must clear
  // it.
  list.MatchAll("zzz", hits);
  EXPECT_TRUE(hits.empty());
  // First gives the lowest index, not the leftmost match: "a" matches earlier in the text, but
  // "beta" was added first.
  EXPECT_EQ(list.First("xa beta"), 0);
  EXPECT_EQ(list.First("xa"), 2);
  EXPECT_EQ(list.First("q"), -1);
  EXPECT_TRUE(list.Any("a"));
  EXPECT_FALSE(list.Any("zzz"));
}

TEST(RuleRegex, ListSearchInParts) {
  // However the list is cut into parts (one entry each, a few, all in one
  // set), every search answers the same, indices counted over the whole list.
  const char* patterns[] = {"beta", "^alpha", "a", "(?i)GAMMA", "x+y", "^$", "delta|epsilon", "[0-9]{3}"};
  const char* texts[] = {"alpha beta", "zzz", "", "gamma 123", "xxy delta", "a", "epsilon 12"};
  std::vector<rule::RegexList> lists;
  // The numbers limit how much goes into one part, from a budget of 1 up to the list's own
  // constant.
  for (int budget : {1, 12, 40, rule::RegexList::kPartInstructions}) {
    rule::RegexList list(budget);
    for (const char* p : patterns) ASSERT_TRUE(list.Add(p).ok()) << p;
    list.Finish();
    lists.push_back(std::move(list));
  }
  for (const char* text : texts) {
    // The expected answer comes from trying each expression by itself, in index order. "xxy delta"
    // gives {2, 4, 6}: "a", "x+y" and "delta|epsilon". Because the indices ascend, the front one
    // is also what First must return.
    std::vector<int> want;
    for (size_t i = 0; i < std::size(patterns); ++i) {
      if (RE2::PartialMatch(text, lists[0].at(i))) want.push_back(static_cast<int>(i));
    }
    for (size_t l = 0; l < lists.size(); ++l) {
      std::vector<int> hits;
      lists[l].MatchAll(text, hits);
      EXPECT_EQ(hits, want) << text << " list " << l;
      EXPECT_EQ(lists[l].First(text), want.empty() ? -1 : want.front()) << text << " list " << l;
      EXPECT_EQ(lists[l].Any(text), !want.empty()) << text << " list " << l;
    }
  }
  rule::RegexList one;
  ASSERT_TRUE(one.Add("^only").ok());
  one.Finish();
  EXPECT_EQ(one.First("only one"), 0);
  // The anchor must hold in a list with a single entry too: the word is present, but not at the
  // start.
  EXPECT_EQ(one.First("not only"), -1);
}

TEST(RuleSeverity, Scale) {
  // Names are matched without regard to case, and the short forms share the level of the long
  // ones.
  const std::pair<const char*, int> known[] = {
      {"debug", 0}, {"info", 1}, {"notice", 2}, {"warning", 3}, {"warn", 3}, {"WARN", 3}, {"error", 4},
      {"err", 4},   {"Critical", 5}, {"crit", 5}, {"alert", 6}, {"emergency", 7}, {"EMERG", 7},
  };
  for (const auto& [name, level] : known) EXPECT_EQ(rule::severityLevel(name), level) << name;
  // This lookup takes names and nothing else: a digit string is refused here although
  // parseSeverity accepts it, and surrounding blanks are not trimmed.
  for (const char* name : {"", "bogus", "informational", "3", " info"}) {
    EXPECT_FALSE(rule::severityLevel(name).has_value()) << name;
  }
}

TEST(RuleSeverity, CoerceInt) {
  EXPECT_EQ(rule::coerceInt(DynamicValue(5)), 5);
  // Fractions are cut off towards zero, so 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(rule::coerceInt(DynamicValue(2.9)), 2);
  EXPECT_EQ(rule::coerceInt(DynamicValue(-2.9)), -2);
  // In strings, surrounding whitespace and a leading plus are accepted.
  EXPECT_EQ(rule::coerceInt(DynamicValue(" 42\n")), 42);
  EXPECT_EQ(rule::coerceInt(DynamicValue("+7")), 7);
  EXPECT_EQ(rule::coerceInt(DynamicValue("-9223372036854775808")), INT64_MIN);
  // The first string is one more than the largest int64_t, and 1e300 is far outside it, so neither
  // is clamped. A decimal point, a hex prefix, a lone sign, booleans, null and lists are refused
  // as well.
  for (const DynamicValue& v : {DynamicValue("9223372036854775808"), DynamicValue("4.0"), DynamicValue("0x3"),
                                DynamicValue(""), DynamicValue("-"), DynamicValue(true), DynamicValue(nullptr),
                                DynamicValue(1e300), DynamicValue(List{1})}) {
    EXPECT_FALSE(rule::coerceInt(v).has_value()) << v.ToText();
  }
}

TEST(RuleSeverity, ParseSettingAndMessageSeverity) {
  // One value is read twice: as a setting, where a number is on the rule scale, and as a message
  // field, where it is a syslog number n and becomes 7 - n. So 3 is "warning" in a setting but 4,
  // "error", in a message, and 2.9 is cut to 2 and becomes 5. Strings read the same in both, even
  // "3". A name keeps its spelling as the label, whereas a number gets the standard name.
  struct Case {
    DynamicValue value;
    std::optional<ParsedSeverity> setting;
    std::optional<ParsedSeverity> message;
  } cases[] = {
      {"WARN", ParsedSeverity{3, "WARN"}, ParsedSeverity{3, "WARN"}},
      {"3", ParsedSeverity{3, "warning"}, ParsedSeverity{3, "warning"}},
      {3, ParsedSeverity{3, "warning"}, ParsedSeverity{4, "error"}},
      {7, ParsedSeverity{7, "emergency"}, ParsedSeverity{0, "debug"}},
      {0, ParsedSeverity{0, "debug"}, ParsedSeverity{7, "emergency"}},
      {2.9, ParsedSeverity{2, "notice"}, ParsedSeverity{5, "critical"}},
      {9, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {"bogus", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt},
  };
  // Two results are equal when both are empty, or when both level and label agree.
  auto same = [](const std::optional<ParsedSeverity>& a, const std::optional<ParsedSeverity>& b) {
    return a.has_value() == b.has_value() && (!a || (a->level == b->level && a->label == b->label));
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(rule::parseSeverity(c.value), c.setting)) << c.value.ToText();
    EXPECT_TRUE(same(rule::parseMessageSeverity(c.value), c.message)) << c.value.ToText();
    // The variant that returns just the level must agree with the full parser, both on the number
    // and on which values it refuses.
    auto level = rule::messageSeverityLevel(c.value);
    EXPECT_EQ(level.has_value(), c.message.has_value()) << c.value.ToText();
    if (level && c.message) {
      EXPECT_EQ(*level, c.message->level) << c.value.ToText();
    }
  }
}

struct InitCase {
  const char* name;
  ValueMap settings;
  std::string error;  // empty: success
};

// The caller owns the plugin, so it can read the resulting settings through the getters
// afterwards.
Error InitWith(RulePlugin& plugin, ValueMap settings) {
  return plugin.Initialize(CallContext::Background(), PluginConfig{"r", "rule-based", true, std::move(settings)},
                           Logger::Discard());
}

// The smallest valid rule. Placed before or after a faulty one, it shows that the error names the
// right position.
ValueMap OneRule() { return ValueMap{{"regex", "x"}}; }

// Error texts are compared in full, since they have to lead an operator to the faulty entry: the
// setting or rule, its index counted from 0, and the rule's name in brackets if it has one.
TEST(RuleInitialize, ErrorTexts) {
  // A missing "patterns" is an error unless match_hosts gives the plugin something to do; an empty
  // list is accepted. A rule without a name takes its position counted from 1, so the rule at
  // index 1 is called "2" and collides with an earlier rule of that name. Each key placeholder
  // except {host} must be a group of both "match" and "resolve", otherwise the two sides could not
  // build the same key.
  const InitCase cases[] = {
      {"no patterns", ValueMap{}, "no patterns defined"},
      {"patterns not a list", ValueMap{{"patterns", "x"}}, "no patterns defined"},
      {"hosts only", ValueMap{{"match_hosts", List{"core"}}}, ""},
      {"empty list", ValueMap{{"patterns", List{}}}, ""},
      {"hostname item not a string", ValueMap{{"hostname_patterns", List{"^sw", 5}}, {"patterns", List{}}},
       "hostname_patterns[1]: not a string"},
      {"hostname bad regex", ValueMap{{"hostname_patterns", List{"(sw"}}, {"patterns", List{}}},
       "hostname_patterns[0]: invalid regex: missing ): (sw"},
      {"ignore item not a string", ValueMap{{"ignore_patterns", List{List{}}}, {"patterns", List{}}},
       "ignore_patterns[0]: not a string"},
      {"ignore bad regex", ValueMap{{"ignore_patterns", List{"ok", "a**"}}, {"patterns", List{}}},
       "ignore_patterns[1]: invalid regex: bad repetition operator: **"},
      {"pattern not a map", ValueMap{{"patterns", List{OneRule(), "x"}}}, "invalid pattern configuration at index 1"},
      {"regex missing", ValueMap{{"patterns", List{ValueMap{{"format", "f"}}}}}, "pattern 0: missing or invalid regex"},
      {"regex not a string", ValueMap{{"patterns", List{ValueMap{{"regex", 5}}}}},
       "pattern 0: missing or invalid regex"},
      {"bad regex", ValueMap{{"patterns", List{OneRule(), ValueMap{{"regex", "[z-a]"}}}}},
       "pattern 1: invalid regex: invalid character class range: z-a"},
      {"back-reference", ValueMap{{"patterns", List{ValueMap{{"regex", "(a)\\1"}}}}},
       "pattern 0: invalid regex: invalid escape sequence: \\1"},
      {"bad match", ValueMap{{"patterns", List{ValueMap{{"regex", "x"}, {"match", "(?P<a>x"}}}}},
       "pattern 0: invalid match pattern: missing ): (?P<a>x"},
      {"a named rule is named", ValueMap{{"patterns", List{ValueMap{{"name", "ssh-failed"}, {"regex", "(x"}}}}},
       "pattern 0 (ssh-failed): invalid regex: missing ): (x"},
      {"name not a string", ValueMap{{"patterns", List{ValueMap{{"name", List{}}, {"regex", "x"}}}}},
       "pattern 0: 'name' must be a non-empty string"},
      {"names are unique", ValueMap{{"patterns", List{ValueMap{{"name", "a"}, {"regex", "x"}}, OneRule(),
                                                      ValueMap{{"name", "a"}, {"regex", "y"}}}}},
       "pattern 2 (a): name \"a\" is already used by pattern 0"},
      {"a name may not take another rule's position", ValueMap{{"patterns", List{ValueMap{{"name", "2"}, {"regex", "x"}},
                                                                                 OneRule()}}},
       "pattern 1: name \"2\" is already used by pattern 0"},
      {"bad resolve", ValueMap{{"patterns", List{ValueMap{{"name", "bgp"}, {"regex", "x"}, {"resolve", "(?P<p>y"}}}}},
       "pattern 0 (bgp): invalid resolve regex: missing ): (?P<p>y"},
      {"resolve not a string", ValueMap{{"patterns", List{ValueMap{{"regex", "x"}, {"resolve", List{}}}}}},
       "pattern 0: 'resolve' must be a non-empty string"},
      {"key group missing from match",
       ValueMap{{"patterns", List{ValueMap{{"name", "bgp"}, {"regex", "x"}, {"key", "{host}/{peer}"},
                                           {"resolve", "(?P<peer>y)"}}}}},
       "pattern 0 (bgp): key placeholder {peer} is not a group of 'match'"},
      {"key group missing from resolve",
       ValueMap{{"patterns", List{ValueMap{{"name", "bgp"}, {"regex", "x"}, {"match", "(?P<peer>x)"},
                                           {"key", "{peer}"}, {"resolve", "y"}}}}},
       "pattern 0 (bgp): key placeholder {peer} is not a group of 'resolve'"},
      {"resolve format not a string",
       ValueMap{{"patterns", List{ValueMap{{"regex", "x"}, {"resolve", "y"}, {"resolve_format", 3}}}}},
       "pattern 0: 'resolve_format' must be a string"},
  };
  for (const auto& c : cases) {
    // A new plugin for each row, so no state from an earlier case can affect the result.
    RulePlugin plugin("r");
    Error err = InitWith(plugin, c.settings);
    // Success has an empty message, so one comparison covers both the good and the faulty rows.
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
}

TEST(RuleInitialize, SeveritySettings) {
  // Level and label are stored separately. A string stays as the label even if it is unknown:
  // "bogus" gets the default level 1 but is still shown as "bogus", and "4" keeps the label "4". A
  // number gets the standard name, and the out-of-range 9 falls back to "info" for both.
  struct Case {
    DynamicValue value;
    int level;
    std::string label;
  } cases[] = {
      {"Warn", 3, "Warn"}, {5, 5, "critical"}, {9, 1, "info"}, {"bogus", 1, "bogus"}, {2.9, 2, "notice"},
      {"4", 4, "4"},
  };
  for (const auto& c : cases) {
    RulePlugin plugin("r");
    ASSERT_TRUE(InitWith(plugin, ValueMap{{"min_severity", c.value}, {"patterns", List{}}}).ok());
    EXPECT_EQ(plugin.MinSeverityNum(), c.level) << c.value.ToText();
    EXPECT_EQ(plugin.MinSeverity(), c.label) << c.value.ToText();
  }

  RulePlugin plugin("r");
  // Valid values are mixed with values of the wrong type. Initialize must succeed all the same and
  // use a default or skip the item.
  ASSERT_TRUE(InitWith(plugin, ValueMap{{"message_min_severity", 4},
                                        {"first_match_only", "yes"},
                                        {"notification_service", 5},
                                        {"notification_channel", "#net"},
                                        {"match_hosts", List{"a", 1, "b"}},
                                        {"patterns", List{
                                                         ValueMap{{"regex", "a"}, {"severity", 2.9}},
                                                         ValueMap{{"regex", "b"}, {"severity", "LOUD"}},
                                                         ValueMap{{"regex", "c"}, {"severity", 7}},
                                                         ValueMap{{"regex", "d"}, {"severity", List{}}},
                                                         ValueMap{{"regex", "e"}, {"match", ""},
                                                                  {"drop", "true"}, {"format", 3},
                                                                  {"message_min_severity", "crit"}},
                                                     }}})
                  .ok());
  ASSERT_TRUE(plugin.MessageMinSeverity().has_value());
  // As a setting the number 4 is on the rule scale, so it stays 4 and is not turned into 7 - 4.
  EXPECT_EQ(plugin.MessageMinSeverity()->level, 4);
  EXPECT_EQ(plugin.MessageMinSeverity()->label, "error");
  // The string "yes" is not a boolean, so the flag stays off.
  EXPECT_FALSE(plugin.FirstMatchOnly());
  // A number is no service name, so the default "rc" remains.
  EXPECT_EQ(plugin.NotificationService(), "rc");
  EXPECT_EQ(plugin.NotificationChannel(), "#net");
  // The item that is not a string is left out without an error, unlike one in hostname_patterns or
  // ignore_patterns.
  EXPECT_EQ(plugin.MatchHosts(), (std::vector<std::string>{"a", "b"}));
  plugin.WithPatterns([](const std::vector<std::unique_ptr<Pattern>>& ps) {
    // Guards the indexing below. Inside the callback a failed ASSERT leaves the callback, not the
    // test function.
    ASSERT_EQ(ps.size(), 5u);
    EXPECT_EQ(ps[0]->SeverityLevel, 2);
    EXPECT_EQ(ps[0]->Severity, "notice");
    EXPECT_EQ(ps[1]->SeverityLevel, 1);
    // An unknown name gets the default level but keeps its own spelling, as with min_severity.
    EXPECT_EQ(ps[1]->Severity, "LOUD");
    EXPECT_EQ(ps[2]->Severity, "emergency");
    EXPECT_EQ(ps[3]->SeverityLevel, 1);
    // A list is neither a name nor a number, so both level and label take the default.
    EXPECT_EQ(ps[3]->Severity, "info");
    // An empty "match" counts as no extraction and is not compiled as an expression that matches
    // everything.
    EXPECT_EQ(ps[4]->MatchPattern, nullptr);
    EXPECT_EQ(ps[4]->MatchString, "");
    // The string "true" does not switch on dropping; the value has to be a boolean.
    EXPECT_FALSE(ps[4]->Drop);
    EXPECT_EQ(ps[4]->Format, "Matched: {original}");
    // The flag tells a rule with its own gate from one that uses the plugin's. Here the rule's
    // "crit" (5) takes precedence over the plugin's 4.
    EXPECT_TRUE(ps[4]->HasMessageMinSeverity);
    EXPECT_EQ(ps[4]->MessageMinSeverity, "crit");
    EXPECT_EQ(ps[4]->MessageMinSeverityNum, 5);
  });
}

}  // namespace
}  // namespace vantrel
