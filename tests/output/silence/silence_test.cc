/*
 * Tests a silence on its own, apart from the object that applies it: compiling a SilenceConfig,
 * matching it to a notification, deciding when it is active, reading durations, and storing the
 * state as JSON. Most tests start from one of two valid configurations, a fixed start and end or a
 * weekly window, and change a little of it, so a different result can be put down to that change.
 * Instants are written as RFC 3339 text and passed in, so nothing here depends on the clock of the
 * machine.
 */
#include "output/silence/silence.h"

#include <gtest/gtest.h>

#include "output/silence/silence_file.h"
#include "output/silence/silence_json.h"

namespace vantrel {
namespace {

// A text that does not parse fails the test under its own name and yields 0, so the failed result
// is not dereferenced and the remaining checks still run.
int64_t At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : 0;
}

// The bounds stay unparsed text, so a test can pass an offset or have Compile reject them. The
// comment matters too: the compile test expects to find 'upgrade' in the messages.
SilenceConfig Window(std::string start, std::string end) {
  SilenceConfig d;
  d.Comment = "upgrade";
  d.Host = "^sw7$";
  d.Start = std::move(start);
  d.End = std::move(end);
  return d;
}

// From is later than To, so the window runs past midnight into the next morning. The days mix a
// short lower-case name with a full capitalised one, and Compile has to take both.
SilenceConfig WeekendNights() {
  SilenceConfig d;
  d.Comment = "lab nights";
  d.Host = "^lab";
  d.Days = {"sat", "Sunday"};
  d.From = "22:00";
  d.To = "06:00";
  d.TimeZone = "Europe/Berlin";
  return d;
}

// Each row makes one change to a configuration that compiles without it. The first table works on
// a fixed window, the second on the weekly one.
TEST(SilenceCompile, RefusesBadEntriesNamingThem) {
  struct Case {
    const char* name;
    std::function<void(SilenceConfig&)> change;
    // Only a part of the message. The "text regex" row stops after the prefix, so it does not
    // depend on how the regex error itself is worded.
    const char* error;
  };
  // One weekly field is enough for a conflict: adding Days to an entry with start and end is
  // refused. Clearing only End gives "no end", while clearing both bounds gives "no time window".
  const Case cases[] = {
      {"no matcher", [](SilenceConfig& d) { d.Host.clear(); }, "no matcher"},
      {"end before start", [](SilenceConfig& d) { d.End = "2026-01-01T00:00:00Z"; }, "is not after start"},
      {"no end", [](SilenceConfig& d) { d.End.clear(); }, "no end"},
      {"bad time", [](SilenceConfig& d) { d.End = "tomorrow"; }, "end: invalid time \"tomorrow\""},
      {"host regex", [](SilenceConfig& d) { d.Host = "sw(7"; }, "host regex: missing )"},
      {"text regex", [](SilenceConfig& d) { d.Text = "[a-"; }, "text regex:"},
      {"both windows", [](SilenceConfig& d) { d.Days = {"mon"}; }, "both start/end and a weekly window"},
      {"no window", [](SilenceConfig& d) { d.Start.clear(), d.End.clear(); }, "no time window"},
  };
  for (const Case& c : cases) {
    SilenceConfig d = Window("2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z");
    c.change(d);
    auto s = Silence::Compile(d, "silences[3]");
    // The lines below read error(), which needs a failed result, so this must stop the test rather
    // than carry on.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find("silence silences[3] ('upgrade'): "), std::string::npos) << c.name;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << c.name << ": " << s.error().message();
  }
  // Hours need two digits, so "7:00" is refused, and "24:30" lies past the last time a day has. To
  // set to 22:00 equals From, which is an error and not read as an empty or a full day.
  const Case weekly[] = {
      {"zone", [](SilenceConfig& d) { d.TimeZone = "Mars/Olympus"; }, "unknown time zone \"Mars/Olympus\""},
      {"day", [](SilenceConfig& d) { d.Days = {"caturday"}; }, "unknown day \"caturday\""},
      {"from", [](SilenceConfig& d) { d.From = "7:00"; }, "invalid from \"7:00\""},
      {"to", [](SilenceConfig& d) { d.To = "24:30"; }, "invalid to \"24:30\""},
      {"same", [](SilenceConfig& d) { d.To = "22:00"; }, "from and to are the same time"},
      {"no days", [](SilenceConfig& d) { d.Days.clear(); }, "weekly window without days"},
  };
  for (const Case& c : weekly) {
    SilenceConfig d = WeekendNights();
    c.change(d);
    auto s = Silence::Compile(d, "silences[0]");
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << c.name << ": " << s.error().message();
  }
}

// Matchers are combined with "and": host "^sw7$" fits, but together with text "up$" the silence
// does not match, because the text ends in "down". The rule is compared with the metadata entry
// "rule".
TEST(SilenceMatch, EveryGivenMatcherMustMatch) {
  Notification n;
  n.Channel = "#net";
  n.Channels = {"#net", "#core"};
  n.PluginID = "rules";
  n.Hostname = "sw7";
  n.Text = "BGP peer 10.0.0.1 down";
  n.Metadata["rule"] = "bgp";
  struct Case {
    std::function<void(SilenceConfig&)> set;
    bool matches;
  };
  const Case cases[] = {
      {[](SilenceConfig& d) { d.Host = "^sw7$"; }, true},
      {[](SilenceConfig& d) { d.Host = "^sw8$"; }, false},
      {[](SilenceConfig& d) { d.Host = "sw"; }, true},  // unanchored: a part suffices
      {[](SilenceConfig& d) { d.Plugin = "rules"; }, true},
      {[](SilenceConfig& d) { d.Plugin = "linkstates"; }, false},
      {[](SilenceConfig& d) { d.Rule = "bgp"; }, true},
      {[](SilenceConfig& d) { d.Rule = "ospf"; }, false},
      {[](SilenceConfig& d) { d.Channel = "#core"; }, true},  // any channel it names
      {[](SilenceConfig& d) { d.Channel = "#ops"; }, false},
      {[](SilenceConfig& d) { d.Text = "peer \\S+ down"; }, true},
      {[](SilenceConfig& d) { d.Host = "^sw7$", d.Text = "up$"; }, false},
      {[](SilenceConfig& d) { d.Host = "^sw7$", d.Plugin = "rules", d.Rule = "bgp", d.Channel = "#net"; }, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SilenceConfig d;
    // An entry without a time window does not compile, so each row gets an end. Matches takes no
    // time, so the date has no bearing on the result.
    d.End = "2030-01-01T00:00:00Z";
    cases[i].set(d);
    auto s = Silence::Compile(d, "x");
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->Matches(n), cases[i].matches) << "case " << i;
  }
}

// 22:00+01:00 is 21:00Z, so the silence covers 21:00:00Z up to, but not including, 23:00:00Z. At
// that last instant ActiveAt is already false and EndedAt already true, which leaves no gap
// between the two.
TEST(SilenceWindow, StartEndIsHalfOpen) {
  auto s = Silence::Compile(Window("2026-03-01T22:00:00+01:00", "2026-03-01T23:00:00Z"), "x");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->ActiveAt(At("2026-03-01T20:59:59Z")));
  EXPECT_TRUE((*s)->ActiveAt(At("2026-03-01T21:00:00Z")));
  EXPECT_TRUE((*s)->ActiveAt(At("2026-03-01T22:59:59Z")));
  EXPECT_FALSE((*s)->ActiveAt(At("2026-03-01T23:00:00Z")));
  EXPECT_TRUE((*s)->EndedAt(At("2026-03-01T23:00:00Z")));
}

// Saturday and Sunday nights 22:00-06:00 Berlin time: the local day and hour
// decide, in winter (UTC+1) and in summer (UTC+2).
TEST(SilenceWindow, WeeklyAcrossMidnightInItsTimeZone) {
  auto s = Silence::Compile(WeekendNights(), "x");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // A night belongs to the listed day on which it begins. Monday 05:30 is therefore active though
  // Monday is not listed, and Saturday 00:30 is not, though Saturday is.
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-19T20:59:00Z", false},  // Sat 21:59
      {"2026-12-19T21:00:00Z", true},   // Sat 22:00
      {"2026-12-20T04:59:00Z", true},   // Sun 05:59, the morning after Saturday
      {"2026-12-20T05:00:00Z", false},  // Sun 06:00
      {"2026-12-20T22:30:00Z", true},   // Sun 23:30
      {"2026-12-21T04:30:00Z", true},   // Mon 05:30, the morning after Sunday
      {"2026-12-21T21:30:00Z", false},  // Mon 22:30
      {"2026-12-18T23:30:00Z", false},  // Sat 00:30, the morning after Friday
      {"2026-07-04T20:30:00Z", true},   // Sat 22:30 in summer time
      {"2026-12-19T20:30:00Z", false},  // Sat 21:30 in winter time
  };
  for (const auto& [time, active] : cases) EXPECT_EQ((*s)->ActiveAt(At(time)), active) << time;
  // A weekly silence has no last day, so it does not count as ended even years later.
  EXPECT_FALSE((*s)->EndedAt(At("2030-01-01T00:00:00Z")));
}

// "24:00" is allowed as To and means the end of the day: 23:59:59 is inside, midnight is not. With
// the zone cleared the hours are UTC; in Berlin time 08:59:59Z would be 09:59:59 and already
// inside.
TEST(SilenceWindow, WeeklyWithinADayDefaultsToUTC) {
  SilenceConfig d = WeekendNights();
  d.Days = {"wed"};
  d.From = "09:00";
  d.To = "24:00";
  d.TimeZone.clear();
  auto s = Silence::Compile(d, "x");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE((*s)->ActiveAt(At("2026-12-16T08:59:59Z")));
  EXPECT_TRUE((*s)->ActiveAt(At("2026-12-16T23:59:59Z")));
  EXPECT_FALSE((*s)->ActiveAt(At("2026-12-17T00:00:00Z")));
}

// Results are in nanoseconds, and units add up: "1d2h" is 24 + 2 = 26 hours.
TEST(SilenceDuration, ReadsOperatorDurations) {
  EXPECT_EQ(*ParseSilenceDuration("2h"), 2LL * 3600 * 1000000000);
  EXPECT_EQ(*ParseSilenceDuration("1h30m"), 90LL * 60 * 1000000000);
  EXPECT_EQ(*ParseSilenceDuration("1d"), 24LL * 3600 * 1000000000);
  EXPECT_EQ(*ParseSilenceDuration("1d2h"), 26LL * 3600 * 1000000000);
  // Zero and negative lengths are refused, as are blanks and a unit without a number. 99999999d
  // would be about 8.6e21 ns, beyond the 9.2e18 an int64_t can hold.
  for (const char* bad : {"", "0s", "-1h", "2 hours", "h", "d", "99999999d"}) {
    EXPECT_FALSE(ParseSilenceDuration(bad).ok()) << bad;
  }
}

TEST(SilenceFile, RoundTripsAndReadsStrictly) {
  SilenceState state;
  SilenceConfig d = Window("2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z");
  d.ID = "a1b2c3d4";
  state.silences.push_back(d);
  // The levels are silence id, channel and host, with the count innermost.
  state.held["a1b2c3d4"]["#net"]["sw7"] = 35;
  // No stored silence has this id. Tallies must survive decoding without one.
  state.held["cfg-00000001"]["#core"]["sw8"] = 2;
  state.alerts = {{"linkstates/sw7/xe-0/0/1", "a1b2c3d4"}};
  auto back = DecodeSilenceState(EncodeSilenceState(state));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, state);

  // Decoding is all or nothing: an unknown key, another version or a negative count fails the
  // whole text. Stored silences are checked as well, so a host regex of "(" is refused here and
  // not later at matching.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid JSON"},
      {"[]", "not a JSON object"},
      {R"({"version":2})", "unsupported version"},
      {R"({"version":1,"extra":1})", "unknown key \"extra\""},
      {R"({"version":1,"silences":[{"host":"x","end":"2026-01-01T00:00:00Z"}]})", "has no id"},
      {R"({"version":1,"silences":[{"id":"a","host":"(","end":"2026-01-01T00:00:00Z"}]})", "host regex"},
      {R"({"version":1,"silences":[{"id":"a","hots":"x"}]})", "unknown silence key \"hots\""},
      {R"({"version":1,"held":{"a":{"#n":{"h":-1}}}})", "is not a count"},
      {R"({"version":1,"alerts":[["k"]]})", "not a [key, silence id] pair"},
  };
  for (const auto& [text, error] : bad) {
    auto r = DecodeSilenceState(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find(error), std::string::npos) << text << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace vantrel
