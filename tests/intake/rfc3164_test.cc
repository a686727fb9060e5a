// BSD syslog through the Parser in "auto", with a fixed clock and zone.
#include "intake/rfc3164.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/parser.h"
#include "logging/logger.h"

namespace vantrel {
namespace {

// With a fitting count the parser reads exactly `msg`. What happens without one is checked in
// UncountedTextAndEmptyMessages.
std::string Frame(const std::string& msg) { return std::to_string(msg.size()) + " " + msg; }

int64_t UnixNanos(const char* rfc3339) {
  Timestamp ts;
  // A mistyped literal in a test shows up as a failure here instead of as a puzzling time later
  // on.
  EXPECT_TRUE(ParseRFC3339(rfc3339, ts)) << rfc3339;
  return ts.unix_nanos;
}

// A receiver at `now` in a zone one hour east of UTC all year.
LocalTime FixedClock(const char* now, int32_t offset = 3600) {
  const int64_t nanos = UnixNanos(now);
  // The first function gives the current time in Unix nanoseconds, the second the seconds east of
  // UTC for a given instant. Both capture by value because they outlive this call. Ignoring the
  // instant keeps the zone constant.
  return LocalTime{[nanos] { return nanos; }, [offset](int64_t) { return offset; }};
}

// Sets up the logger but no parser, since the tests need parsers with different formats and
// clocks.
class Rfc3164Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<LoggingSettings>();
    settings->level = "debug";
    writer_ = std::make_shared<MemoryLogWriter>();
    logger_ = Logger::NewWithWriter(settings, writer_)->ForComponent("syslog");
  }
  MessageMap MustParse(const Parser& parser, const std::string& line) {
    auto r = parser.ParseMessage(Frame(line));
    EXPECT_TRUE(r.ok()) << line << ": " << r.error().message();
    return r.ok() ? r.value() : MessageMap{};
  }
  // Returns "<missing>" for an absent key or a value that is not a string, so a test expecting an
  // empty field cannot pass by accident.
  static std::string Str(const MessageMap& m, const char* key) {
    auto v = m.Find(key) ? m.Find(key)->AsString() : std::nullopt;
    return v ? std::string(*v) : "<missing>";
  }
  // Comparing the formatted text checks instant and offset together: 12:00Z and 13:00+01:00 are
  // the same instant but different strings.
  static std::string Time(const MessageMap& m) {
    auto ts = m.Find("timestamp") ? m.Find("timestamp")->AsTimestamp() : std::nullopt;
    return ts ? ts->ToRFC3339Nano() : "<missing>";
  }
  std::shared_ptr<MemoryLogWriter> writer_;
  std::shared_ptr<Logger> logger_;
};

// Lines as devices send them, received on 2025-03-05 at 13:00 local time (+01:00).
TEST_F(Rfc3164Test, DeviceQuirks) {
  struct Case {
    const char* name;
    std::string line;
    int64_t priority;
    const char* time;  // "now" for the time of reading
    const char* hostname;
    const char* app;
    const char* pid;
    const char* message;
  };
  // Written in UTC; the one-hour offset of FixedClock makes it the 13:00:00+01:00 expected in rows
  // marked "now".
  const char* const kNow = "2025-03-05T12:00:00Z";
  // A bad part makes the parser give up on the rest of the header, not on the message. "Mar 32" is
  // no date, so everything after the PRI becomes the message. "<abc>" is no PRI, so the whole line
  // does, with priority 13 as for a line without PRI. A word counts as tag if it ends in a colon
  // or has a bracketed pid: "ntpd[88]" does, "Unit" does not. In "missing host name" the word
  // after the time is already a tag, so hostname stays empty.
  const std::vector<Case> cases = {
      {"classic", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8", 34,
       "2024-10-11T22:14:15+01:00", "mymachine", "su", "", "'su root' failed for lonvick on /dev/pts/8"},
      {"pid and unpadded day", "<30>Mar 4 09:15:02 app01 backup[771]: done, 3 files", 30,
       "2025-03-04T09:15:02+01:00", "app01", "backup", "771", "done, 3 files"},
      {"cisco sequence, star and milliseconds",
       "<189>123: *Mar  1 18:46:11.123: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down", 189,
       "2025-03-01T18:46:11.123+01:00", "", "%LINK-3-UPDOWN", "",
       "Interface GigabitEthernet0/1, changed state to down"},
      {"cisco dot", "<187>45: .Mar  1 18:46:11: %SYS-5-CONFIG_I: Configured from console by admin on vty0", 187,
       "2025-03-01T18:46:11+01:00", "", "%SYS-5-CONFIG_I", "", "Configured from console by admin on vty0"},
      {"cisco origin host, year and UTC",
       "<189>77: core-rtr1: Mar  1 2025 17:46:11.5 UTC: %LINEPROTO-5-UPDOWN: Line protocol on Interface Gi0/2, "
       "changed state to up",
       189, "2025-03-01T17:46:11.5Z", "core-rtr1", "%LINEPROTO-5-UPDOWN", "",
       "Line protocol on Interface Gi0/2, changed state to up"},
      {"missing host name", "<38>Mar  5 11:58:00 sshd[4242]: Accepted publickey for ops from 10.0.0.9 port 52311",
       38, "2025-03-05T11:58:00+01:00", "", "sshd", "4242", "Accepted publickey for ops from 10.0.0.9 port 52311"},
      {"year before the time", "<14>Mar  1 2023 18:46:11 fw1 kernel: eth0: link up", 14, "2023-03-01T18:46:11+01:00",
       "fw1", "kernel", "", "eth0: link up"},
      {"year after the time", "<187>Feb 28 23:59:59 2024 sw-v1910 %%10SHELL/5/SHELL_LOGIN(l): admin logged in",
       187, "2024-02-28T23:59:59+01:00", "sw-v1910", "%%10SHELL/5/SHELL_LOGIN(l)", "", "admin logged in"},
      {"microseconds", "<13>Mar  4 09:15:02.250001 10.1.2.3 cron[9]: job ok", 13, "2025-03-04T09:15:02.250001+01:00",
       "10.1.2.3", "cron", "9", "job ok"},
      {"iso utc", "<165>2025-03-01T18:46:11Z host1 app: msg", 165, "2025-03-01T18:46:11Z", "host1", "app", "", "msg"},
      {"iso offset and fraction", "<165>2025-03-01T18:46:11.123456+05:30 host1 app[1]: msg", 165,
       "2025-03-01T18:46:11.123456+05:30", "host1", "app", "1", "msg"},
      {"iso without zone is local", "<165>2025-03-01T18:46:11 host1 app: msg", 165, "2025-03-01T18:46:11+01:00",
       "host1", "app", "", "msg"},
      {"no PRI", "Mar  1 18:46:11 host1 app: msg", 13, "2025-03-01T18:46:11+01:00", "host1", "app", "", "msg"},
      {"no PRI and no header", "something went wrong", 13, "now", "", "", "", "something went wrong"},
      {"unreadable PRI", "<abc>Mar  1 18:46:11 host1 app: msg", 13, "now", "", "", "", "<abc>Mar  1 18:46:11 host1 app: msg"},
      {"no tag", "<13>Mar  1 18:46:11 ss3 Unit 1 Port 5 link down", 13, "2025-03-01T18:46:11+01:00", "ss3", "", "",
       "Unit 1 Port 5 link down"},
      {"tag without colon", "<13>Mar  1 18:46:11 h1 ntpd[88] time reset", 13, "2025-03-01T18:46:11+01:00", "h1",
       "ntpd", "88", "time reset"},
      {"no timestamp", "<13>sshd[12]: started", 13, "now", "", "sshd", "12", "started"},
      {"header only", "<13>Mar  1 18:46:11 h1", 13, "2025-03-01T18:46:11+01:00", "h1", "", "", ""},
      {"not a date", "<13>Mar 32 18:46:11 h1 app: x", 13, "now", "", "", "", "Mar 32 18:46:11 h1 app: x"},
      {"line ends", "<13>Mar  1 18:46:11 h1 app: two words \r\n", 13, "2025-03-01T18:46:11+01:00", "h1", "app", "",
       "two words "},
      {"RFC 5424 gone wrong", "<34>1 2003-10-11T22:14:15 h a p m - x", 34, "now", "", "", "",
       "1 2003-10-11T22:14:15 h a p m - x"},
  };
  // One parser reads all rows, so a field carried over from an earlier message would show up as a
  // wrong value in a later row.
  Parser parser(logger_, ParserFormat::kAuto, FixedClock(kNow));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageMap m = MustParse(parser, c.line);
    // The same eleven keys as for RFC 5424: what a BSD line lacks is present but empty.
    EXPECT_EQ(m.size(), 11u);
    EXPECT_EQ(m.Find("priority")->AsInt(), c.priority);
    // For example 189 / 8 = 23 and 189 % 8 = 5.
    EXPECT_EQ(m.Find("facility")->AsInt(), c.priority / 8);
    EXPECT_EQ(m.Find("severity")->AsInt(), c.priority % 8);
    // Version 0 sets a BSD reading apart from an RFC 5424 one, which carries the version the
    // sender wrote.
    EXPECT_EQ(m.Find("version")->AsInt(), 0);
    // The std::string makes this a comparison of contents; two const char pointers would be
    // compared by address.
    EXPECT_EQ(Time(m), std::string(c.time) == "now" ? "2025-03-05T13:00:00+01:00" : c.time);
    EXPECT_EQ(Str(m, "hostname"), c.hostname);
    EXPECT_EQ(Str(m, "app_name"), c.app);
    EXPECT_EQ(Str(m, "proc_id"), c.pid);
    EXPECT_EQ(Str(m, "msg_id"), "");
    EXPECT_EQ(Str(m, "message"), c.message);
    ASSERT_TRUE(m.Find("structured_data")->is_map());
    EXPECT_TRUE(m.Find("structured_data")->AsMap()->empty());
  }
  // These lines fail the RFC 5424 attempt that "auto" makes first. Since they are read in the end,
  // that must not be logged as a failure. The writer is not cleared in between, so this covers
  // every row.
  EXPECT_FALSE(writer_->Contains({"Failed to parse syslog message"})) << writer_->Text();
}

// A date without year takes the latest year that does not put it more than
// three days ahead of the receiver's clock.
TEST_F(Rfc3164Test, YearIsInferred) {
  struct Case {
    const char* now;
    const char* date;
    const char* want;
  };
  // The clock is taken in local time, so 12:00Z is 13:00 and the limit is Mar 8 13:00:00: 12:59:59
  // stays in 2025, 13:00:01 falls back to 2024. In the Jan 1 row it is 23:59:58 on Dec 31 locally,
  // so the year after the clock's own must be considered as well. Feb 29 needs a leap year: from
  // 2027 the search goes past 2026 and 2025 to 2024.
  const Case cases[] = {
      {"2025-03-05T12:00:00Z", "Mar  5 12:00:00", "2025-03-05T12:00:00+01:00"},
      {"2025-03-05T12:00:00Z", "Mar  8 12:59:59", "2025-03-08T12:59:59+01:00"},  // just under three days ahead
      {"2025-03-05T12:00:00Z", "Mar  8 13:00:01", "2024-03-08T13:00:01+01:00"},  // just over
      {"2025-03-05T12:00:00Z", "Dec 24 18:00:00", "2024-12-24T18:00:00+01:00"},
      {"2025-01-01T00:00:30Z", "Dec 31 23:59:50", "2024-12-31T23:59:50+01:00"},  // sent last year, read this year
      {"2024-12-31T22:59:58Z", "Jan  1 00:00:03", "2025-01-01T00:00:03+01:00"},  // a sender a few seconds ahead
      {"2025-03-05T12:00:00Z", "Feb 29 10:00:00", "2024-02-29T10:00:00+01:00"},
      {"2027-03-05T12:00:00Z", "Feb 29 10:00:00", "2024-02-29T10:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + c.date);
    // The clock is fixed when the parser is built, so each row needs its own parser.
    Parser parser(logger_, ParserFormat::kAuto, FixedClock(c.now));
    EXPECT_EQ(Time(MustParse(parser, std::string("<13>") + c.date + " h app: x")), c.want);
  }
}

// The local zone's offset at the message's own date counts, not today's.
TEST_F(Rfc3164Test, LocalOffsetOfTheMessageDate) {
  // Summer time from 2025-03-30T01:00:00Z: +01:00 before, +02:00 after.
  const int64_t change = UnixNanos("2025-03-30T01:00:00Z") / 1000000000;
  const int64_t now = UnixNanos("2025-08-01T12:00:00Z");
  // The clock returns nanoseconds, but the offset function is asked in Unix seconds, so the change
  // time was divided by 1000000000 to match.
  LocalTime clock{[now] { return now; }, [change](int64_t s) { return s < change ? 3600 : 7200; }};
  Parser parser(logger_, ParserFormat::kAuto, clock);
  // 01:59 at +01:00 is 00:59Z, one minute before the change. Looking the offset up as if 01:59
  // were UTC would land after the change and wrongly give +02:00.
  EXPECT_EQ(Time(MustParse(parser, "<13>Mar 30 01:59:00 h app: x")), "2025-03-30T01:59:00+01:00");
  // 03:01 at +02:00 is 01:01Z, one minute after the change; local times from 02:00 up to 03:00 do
  // not exist on this day.
  EXPECT_EQ(Time(MustParse(parser, "<13>Mar 30 03:01:00 h app: x")), "2025-03-30T03:01:00+02:00");
  // The receiver's clock stands in August at +02:00, yet a January date gets +01:00.
  EXPECT_EQ(Time(MustParse(parser, "<13>Jan 15 08:00:00 h app: x")), "2025-01-15T08:00:00+01:00");
  // An ISO time without zone goes by the same rule as a BSD date.
  EXPECT_EQ(Time(MustParse(parser, "<13>2025-07-15T08:00:00 h app: x")), "2025-07-15T08:00:00+02:00");
}

// "auto" tries RFC 5424 first and gives it exactly as "rfc5424" does.
TEST_F(Rfc3164Test, AutoReadsRfc5424AsBefore) {
  Parser strict(logger_);
  Parser automatic(logger_, ParserFormat::kAuto, FixedClock("2025-03-05T12:00:00Z"));
  // The message carries its own timestamp, so the different clocks of the two parsers cannot make
  // the results differ.
  const std::string frame = Frame(R"(<165>1 2003-10-11T22:14:15.003Z h evntslog 7 ID47 [ex@1 a="b"] text)");
  auto a = strict.ParseMessage(frame);
  auto b = automatic.ParseMessage(frame);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  // Equal maps alone would not show which format was read; a msg_id and version 1 do, since BSD
  // lines give "" and 0.
  EXPECT_EQ(Str(b.value(), "msg_id"), "ID47");
  EXPECT_EQ(b.value().Find("version")->AsInt(), 1);
}

TEST_F(Rfc3164Test, Rfc5424ModeRefusesBsdLines) {
  auto parser = NewParser(logger_);
  ASSERT_NE(parser, nullptr);
  auto r = parser->ParseMessage(Frame("<13>Mar  1 18:46:11 h1 app: msg"));
  ASSERT_FALSE(r.ok());
  // The PRI is fine, so the strict parser next expects version digits and stops at "Mar".
  EXPECT_EQ(r.error().message(), "protocol version string invalid");
}

// Datagrams and frames without a fitting count are read whole; a text of
// nothing but line ends is no message.
TEST_F(Rfc3164Test, UncountedTextAndEmptyMessages) {
  Parser parser(logger_, ParserFormat::kAuto, FixedClock("2025-03-05T12:00:00Z"));
  // ParseText takes bare text with no count in front, and the line end is dropped here as well.
  auto text = parser.ParseText("<13>Mar  1 18:46:11 h1 app: msg\n");
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(Str(text.value(), "message"), "msg");

  // The text starts with "<" instead of a count, so it is taken whole.
  auto uncounted = parser.ParseMessage("<13>Mar  1 18:46:11 h1 app: msg");
  ASSERT_TRUE(uncounted.ok()) << uncounted.error().message();
  EXPECT_EQ(Str(uncounted.value(), "hostname"), "h1");

  // A count that fits still cuts: the 9 bytes are "<13>h1 a:" and the rest is left out. Without a
  // timestamp "h1" is not taken as host name, and as it is no tag either, the text stays together
  // as the message.
  auto counted = parser.ParseMessage("9 <13>h1 a: rest after the count");
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(Str(counted.value(), "message"), "h1 a:");

  struct Case {
    std::string frame;
    const char* want;
  };
  // A zero count is refused even in "auto" rather than read as the text "0 ". In the second row
  // the two counted bytes are both line ends, so nothing is left after they are dropped.
  const std::vector<Case> cases = {
      {"0 ", "log message is shorter than the provided length"},
      {"2 \r\n", "log message does not conform the logging format"},
  };
  for (const auto& c : cases) {
    // Keeps a log line of the previous row from satisfying the check below.
    writer_->Clear();
    auto r = parser.ParseMessage(c.frame);
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(writer_->Contains({"Failed to parse syslog message", c.want})) << writer_->Text();
  }
}

TEST_F(Rfc3164Test, NewParserTakesTheFormatByName) {
  // Format names are matched without regard to case.
  for (const char* name : {"rfc5424", "auto", "AUTO"}) EXPECT_NE(NewParser(logger_, name), nullptr) << name;
  // BSD syslog cannot be chosen alone, just as part of "auto". An unknown name gives a null
  // parser, so callers must check the pointer; the reason goes to the log.
  EXPECT_EQ(NewParser(logger_, "rfc3164"), nullptr);
  EXPECT_TRUE(writer_->Contains({"Failed to create RFC5424 parser", "unknown syslog format"})) << writer_->Text();

  auto parser = NewParser(logger_, "auto");
  auto r = parser->ParseMessage(Frame("<13>Mar  1 18:46:11 h1 app: msg"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // No clock is passed to NewParser, so the inferred year is not fixed and the test checks a field
  // that does not depend on the time.
  EXPECT_EQ(Str(r.value(), "app_name"), "app");
}

}  // namespace
}  // namespace vantrel
