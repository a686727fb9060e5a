/*
 * Checks the syslog parser on octet-counted RFC 5424 messages: the map a good message turns into,
 * and the exact error text and log line for a bad one. Each fixture test gets a new parser that
 * logs to an in-memory writer, so the result of a call and what it logged can be compared.
 * Well-formed input goes through MustParse, which adds the byte count and unwraps the map. Error
 * cases call ParseMessage themselves, because they need the failed result and sometimes a wrong
 * count. One test injects a throwing callback through parseWith, and the last checks the instance
 * factory without a fixture.
 */
#include "intake/parser.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace vantrel {
namespace {

// The count is in bytes, not characters: "hello" becomes "5 hello", and a two-byte UTF-8 letter
// counts as 2.
std::string Frame(const std::string& msg) { return std::to_string(msg.size()) + " " + msg; }

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = std::make_shared<LoggingSettings>();
    // ErrorTexts reads log lines back from the writer, so the threshold is set low enough not to
    // filter them out.
    settings->level = "debug";
    writer_ = std::make_shared<MemoryLogWriter>();
    parser_ = NewParser(Logger::NewWithWriter(settings, writer_)->ForComponent("syslog"));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use parser_
    // without a null check.
    ASSERT_NE(parser_, nullptr);
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. After a failure the caller goes on with an empty map, so its
  // lookups find nothing.
  MessageMap MustParse(const std::string& msg) {
    auto r = parser_->ParseMessage(Frame(msg));
    EXPECT_TRUE(r.ok()) << msg << ": " << r.error().message();
    return r.ok() ? r.value() : MessageMap{};
  }
  std::shared_ptr<MemoryLogWriter> writer_;
  std::shared_ptr<Parser> parser_;
};

TEST_F(ParserTest, FullMessageGivesElevenKeys) {
  auto m = MustParse("<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The expected list is alphabetical and compared position by position, so this fixes the map's
  // iteration order as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "facility", "hostname", "message", "msg_id", "priority",
                                            "proc_id", "severity", "structured_data", "timestamp", "version"}));
  // PRI packs two numbers as facility * 8 + severity: 34 = 4 * 8 + 2.
  EXPECT_EQ(m.Find("priority")->AsInt(), 34);
  EXPECT_EQ(m.Find("facility")->AsInt(), 4);
  EXPECT_EQ(m.Find("severity")->AsInt(), 2);
  EXPECT_EQ(m.Find("version")->AsInt(), 1);
  EXPECT_EQ(m.Find("hostname")->AsString(), "mymachine.example.com");
  EXPECT_EQ(m.Find("app_name")->AsString(), "su");
  // A nil field ("-") keeps its key and holds an empty string, so readers need not handle a
  // missing key.
  EXPECT_EQ(m.Find("proc_id")->AsString(), "");
  EXPECT_EQ(m.Find("msg_id")->AsString(), "ID47");
  EXPECT_EQ(m.Find("message")->AsString(), "'su root' failed");
  // Nil structured data is an empty map, not an empty string. The ASSERT comes first because the
  // next line dereferences the map pointer.
  ASSERT_TRUE(m.Find("structured_data")->is_map());
  EXPECT_TRUE(m.Find("structured_data")->AsMap()->empty());
  auto ts = m.Find("timestamp")->AsTimestamp();
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->ToRFC3339Nano(), "2003-10-11T22:14:15.003Z");
}

TEST_F(ParserTest, Timestamps) {
  struct Case {
    const char* ts;
    const char* want;  // RFC 3339 with trimmed fraction
    // Seconds east of UTC, negative to the west: +05:30 is 5 * 3600 + 1800 = 19800.
    int offset;
  };
  // Each row expects its own input text back: the sender's offset is kept rather than converted to
  // UTC, and fractions of two, six and nine digits survive unrounded. The leap day must pass too,
  // while ErrorTexts has 29 February refused for 2003.
  const Case cases[] = {
      {"2003-08-24T05:14:15.000003-07:00", "2003-08-24T05:14:15.000003-07:00", -7 * 3600},
      {"1985-04-12T23:20:50.52Z", "1985-04-12T23:20:50.52Z", 0},
      {"2026-12-15T10:11:12+05:30", "2026-12-15T10:11:12+05:30", 5 * 3600 + 1800},
      {"2024-02-29T00:00:00.123456789Z", "2024-02-29T00:00:00.123456789Z", 0},
  };
  for (const auto& c : cases) {
    auto m = MustParse(std::string("<13>1 ") + c.ts + " h a p m - x");
    auto ts = m.Find("timestamp")->AsTimestamp();
    ASSERT_TRUE(ts) << c.ts;
    EXPECT_EQ(ts->ToRFC3339Nano(), c.want);
    EXPECT_EQ(ts->utc_offset_seconds, c.offset);
  }
  // The same instant given in two zones.
  auto a = MustParse("<13>1 2003-08-24T05:14:15-07:00 h a p m -").Find("timestamp")->AsTimestamp();
  // 05:14:15 at -07:00 is 12:14:15 UTC. unix_nanos is the instant itself, independent of the
  // offset stored beside it.
  auto b = MustParse("<13>1 2003-08-24T12:14:15Z h a p m -").Find("timestamp")->AsTimestamp();
  EXPECT_EQ(a->unix_nanos, b->unix_nanos);
}

TEST_F(ParserTest, NilTimestampIsNow) {
  // This parser runs on the real clock, so the time it fills in is bracketed by two readings. The
  // bounds are inclusive because a coarse clock may return the same value twice.
  const int64_t before = Timestamp::Now().unix_nanos;
  auto m = MustParse("<13>1 - h a p m - x");
  const int64_t after = Timestamp::Now().unix_nanos;
  auto ts = m.Find("timestamp")->AsTimestamp();
  ASSERT_TRUE(ts);
  EXPECT_GE(ts->unix_nanos, before);
  EXPECT_LE(ts->unix_nanos, after);
}

TEST_F(ParserTest, PriorityAndVersionAreNotRangeLimited) {
  // 999 is split like a normal PRI: 999 / 8 = 124, and 999 - 124 * 8 = 7. Neither number is
  // clamped or refused.
  auto m = MustParse("<999>17 - h a p m -");
  EXPECT_EQ(m.Find("priority")->AsInt(), 999);
  EXPECT_EQ(m.Find("facility")->AsInt(), 124);
  EXPECT_EQ(m.Find("severity")->AsInt(), 7);
  EXPECT_EQ(m.Find("version")->AsInt(), 17);
}

TEST_F(ParserTest, StructuredData) {
  auto m = MustParse(
      R"(<165>1 2003-10-11T22:14:15.003Z h evntslog - ID47 [exampleSDID@32473 iut="3" eventSource="App" )"
      R"(iut="9"][empty][exampleSDID@32473 other="x"][esc@1 v="a\"b\\c\]d\e"] BOMmsg)");
  const ValueMap* sd = m.Find("structured_data")->AsMap();
  ASSERT_NE(sd, nullptr);
  // Four elements but three ids, because exampleSDID@32473 occurs twice.
  EXPECT_EQ(sd->size(), 3u);
  // A later element with the same id replaces the earlier one whole.
  const ValueMap* ex = sd->Find("exampleSDID@32473")->AsMap();
  ASSERT_NE(ex, nullptr);
  // Comparing the whole map shows that nothing is merged: iut and eventSource of the first element
  // are gone.
  EXPECT_EQ(*ex, (ValueMap{{"other", "x"}}));
  // An element without parameters is an empty map.
  ASSERT_NE(sd->Find("empty"), nullptr);
  EXPECT_TRUE(sd->Find("empty")->AsMap()->empty());
  // \" \\ \] are escapes; any other backslash stays.
  EXPECT_EQ(sd->Find("esc@1")->AsMap()->Find("v")->AsString(), "a\"b\\c]d\\e");
  // These are the plain letters B, O, M, not a byte order mark; real mark bytes are covered in
  // MessageBytesKeptAsTheyAre.
  EXPECT_EQ(m.Find("message")->AsString(), "BOMmsg");

  // A repeated parameter name keeps its last value.
  auto dup = MustParse(R"(<165>1 - h a p m [id a="1" a="2"])");
  EXPECT_EQ(dup.Find("structured_data")->AsMap()->Find("id")->AsMap()->Find("a")->AsString(), "2");
  // The frame ends right after the closing bracket, which is valid and gives an empty message.
  EXPECT_EQ(dup.Find("message")->AsString(), "");
}

TEST_F(ParserTest, MessageBytesKeptAsTheyAre) {
  const std::string bom = "\xEF\xBB\xBF";
  // The mark stays in front, and neither the invalid UTF-8 byte 0xFF nor the control byte 0x01 is
  // replaced or cut. The frame count includes these bytes.
  EXPECT_EQ(MustParse("<13>1 - h a p m - " + bom + "caf\xC3\xA9 \xFF\x01\tx").Find("message")->AsString(),
            bom + "caf\xC3\xA9 \xFF\x01\tx");
  EXPECT_EQ(MustParse("<13>1 - h a p m - x").Find("message")->AsString(), "x");
  EXPECT_EQ(MustParse("<13>1 - h a p m - xy").Find("message")->AsString(), "xy");
  // With or without the blank after the nil structured data, the message is empty and the parse
  // succeeds.
  EXPECT_EQ(MustParse("<13>1 - h a p m - ").Find("message")->AsString(), "");
  EXPECT_EQ(MustParse("<13>1 - h a p m -").Find("message")->AsString(), "");
  // Long values (not inline) and nil fields.
  auto m = MustParse("<13>1 - a-very-long-host-name.example.org - - - - " + std::string(300, 'z'));
  EXPECT_EQ(m.Find("hostname")->AsString(), "a-very-long-host-name.example.org");
  EXPECT_EQ(m.Find("app_name")->AsString(), "");
  EXPECT_EQ(m.Find("message")->AsString(), std::string(300, 'z'));
}

// rsyslog's forwarding templates end every message with a line end inside the
// frame; only CR and LF at the very end go.
TEST_F(ParserTest, TrailingLineEndsAreDropped) {
  struct Case {
    std::string msg;
    std::string want;
  };
  // The cut runs backwards over CR and LF in any mix and stops at the first other byte. So
  // "x\n\r\n\n" gives "x", "x \t\n" keeps its blank and tab, and line ends at the front or in the
  // middle stay. A message that is just "\n" becomes empty without being an error.
  const std::vector<Case> cases = {
      {"link down$\n", "link down$"},
      {"x\r\n", "x"},
      {"x\n\r\n\n", "x"},
      {"two\nlines\n", "two\nlines"},
      {"\r\nx", "\r\nx"},
      {"x \t\n", "x \t"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse("<13>1 2025-03-01T18:46:11Z h a p m - " + c.msg).Find("message")->AsString(), c.want)
        << c.msg;
  }
}

TEST_F(ParserTest, ErrorTexts) {
  struct Case {
    // Holds the complete frame with its count, so that a row can also carry a count that does not
    // fit.
    std::string frame;
    const char* want;
  };
  // "Shorter than the provided length" covers two situations. In "50 <34>1 - h a p m -" the count
  // exceeds the 17 bytes that follow. In Frame("<34>1 - h a") the count is right, but the text
  // ends before all header fields are read. Text that is present but malformed gets the error of
  // the part it breaks, such as "-x" for structured data.
  const std::vector<Case> cases = {
      {"0 ", "log message is shorter than the provided length"},
      {Frame("hello"), "log message does not conform the logging format"},
      {Frame("<3a>1 - h a p m -"), "PRI header not a valid priority string"},
      {Frame("<>1 - h a p m -"), "PRI header not a valid priority string"},
      {Frame("<34>x - h a p m -"), "protocol version string invalid"},
      {Frame("<34>1x - h a p m -"), "protocol version string invalid"},
      {Frame("<34>1 2003-10-11T22:14:15 h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 2003-13-11T22:14:15Z h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 2003-02-29T22:14:15Z h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 2003-10-11 h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 2003-10-11T22:14:15.Z h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 2003-10-11t22:14:15z h a p m -"), "timestamp does not conform the logging format"},
      {Frame("<34>1 - h a p m x"), "structured data does not conform the format"},
      {Frame("<34>1 - h a p m -x"), "structured data does not conform the format"},
      {Frame("<34>1 - h a p m [id a=1]"), "structured data does not conform the format"},
      {Frame("<34>1 - h a p m [id]x"), "structured data does not conform the format"},
      {Frame("<34>1 - h a p m [ a=\"1\"]"), "structured data does not conform the format"},
      {Frame("<34>1 - h a p m"), "log message is shorter than the provided length"},
      {Frame("<34>1 - h a"), "log message is shorter than the provided length"},
      {Frame("<34>1"), "log message is shorter than the provided length"},
      {Frame("<34"), "log message is shorter than the provided length"},
      {Frame("<34>1 - h a p m [id a=\"1"), "log message is shorter than the provided length"},
      {Frame("<34>1 - h a p m [id"), "log message is shorter than the provided length"},
      {"50 <34>1 - h a p m -", "log message is shorter than the provided length"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same text, so a line left from an earlier row could satisfy the log
    // check below.
    writer_->Clear();
    auto r = parser_->ParseMessage(c.frame);
    ASSERT_FALSE(r.ok()) << c.frame;
    EXPECT_EQ(r.error().message(), c.want) << c.frame;
    // Both parts must be logged, so the log carries the same reason that the caller gets.
    EXPECT_TRUE(writer_->Contains({"Failed to parse syslog message", c.want})) << writer_->Text();
  }
}

TEST_F(ParserTest, ExceptionInsideParseIsRecovered) {
  const SyslogMessage* parsed = nullptr;
  // parseWith runs the callback in place of the normal parse, which lets the test throw from
  // inside it. The exception must come back as an Error holding its what() text instead of leaving
  // the call.
  Error err = parser_->parseWith(
      [](Rfc5424Parser&, SyslogMessage&) -> Error { throw std::runtime_error("boom"); }, &parsed);
  EXPECT_EQ(err.message(), "parser panic recovered: boom");
  // The out pointer stays null on failure, so a caller never sees a half-filled message.
  EXPECT_EQ(parsed, nullptr);
  // The thread gets a fresh instance and parses normally afterwards.
  EXPECT_EQ(MustParse("<13>1 - h a p m - ok").Find("message")->AsString(), "ok");
}

TEST(NewSyslogParserInstanceTest, UnknownFormat) {
  // The factory does not know this name and reports an error result rather than falling back to a
  // default.
  auto r = NewSyslogParserInstance("rfc3164");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown parser type");
}

}  // namespace
}  // namespace vantrel
