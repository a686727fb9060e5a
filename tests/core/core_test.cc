/*
 * Pins the exact results of the core value types and helpers: the text they produce, how they
 * compare, and the kind an error carries. Most tests pass literals to one function and compare the
 * whole output, so a changed format fails on the string itself. The call context tests differ,
 * since they chain contexts and let the real clock or a second thread end them. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/call_context.h"
#include "core/duration.h"
#include "core/dynamic_value.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Below one second the text uses a single unit with a decimal fraction, from one second on it uses
// hours, minutes and seconds, and trailing zeros are dropped. For example 62500000000 ns is 62.5 s
// and reads "1m2.5s".
TEST(DurationText, MatchesTheServiceForm) {
  struct Case {
    // The smallest int64_t is in the table because its magnitude, 9223372036854775808, is one more
    // than the type can hold, so a formatter that simply negated the value would overflow.
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {152345000, "152.345ms"},
      {1, "1ns"},
      {3200000000, "3.2s"},
      {62500000000, "1m2.5s"},
      {120000000000, "2m0s"},
      {3600000000000, "1h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000, "-1.5ms"},
      {999999999, "999.999999ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.nanos)), c.text) << c.nanos;
  }
}

TEST(JsonWriter, EscapesLikeTheStoredFormat) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not UTF-8
      {"\xF0\x9F\x94\xA5", "\"\xF0\x9F\x94\xA5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(JsonWriter, WritesValuesWithSortedKeys) {
  ValueMap inner{{"z", 1}, {"a", true}};
  // The keys are given as list, inner, b and must come out as b, inner, list; the nested map is
  // sorted by the same rule.
  ValueMap m{{"list", DynamicValue::List{1, "two", nullptr, 2.5}}, {"inner", inner}, {"b", -3}};
  EXPECT_EQ(ToJson(m), R"({"b":-3,"inner":{"a":true,"z":1},"list":[1,"two",null,2.5]})");
  EXPECT_EQ(ToJson(DynamicValue(1e21)), "1e+21");
  EXPECT_EQ(ToJson(DynamicValue(0.1)), "0.1");
  // A whole double is written without a fraction, so its JSON text looks just like that of an
  // integer.
  EXPECT_EQ(ToJson(DynamicValue(100.0)), "100");
}

TEST(DynamicValue, CopiesShareLongStringsAndCompareDeeply) {
  // Long enough for the value to use shared storage. For the short string below only the content
  // is checked, not where it is stored.
  const std::string long_text(300, 'x');
  DynamicValue a(long_text);
  DynamicValue b = a;
  EXPECT_EQ(a.AsString()->data(), b.AsString()->data());  // shared, not copied
  EXPECT_EQ(*b.AsString(), long_text);
  DynamicValue short_value("host-1");
  EXPECT_EQ(*short_value.AsString(), "host-1");

  // The two maps are built separately, so they can be equal only by comparing their contents down
  // into the list.
  ValueMap m1{{"k", DynamicValue::List{1, "a"}}};
  ValueMap m2{{"k", DynamicValue::List{1, "a"}}};
  EXPECT_EQ(DynamicValue(m1), DynamicValue(m2));
  // Equality looks at the type as well as the number: integer 1 differs from double 1.0, even
  // though AsDouble converts an integer on request.
  EXPECT_NE(DynamicValue(1), DynamicValue(1.0));
  EXPECT_FALSE(DynamicValue(1).AsString());
  EXPECT_EQ(DynamicValue(5).AsDouble(), 5.0);
  EXPECT_EQ(DynamicValue(ValueMap{{"b", 2}, {"a", "x y"}}).ToText(), "map[a:x y b:2]");
}

TEST(ValueMap, KeepsKeysInByteOrder) {
  ValueMap m;
  // "app_name" is set twice and must stay one entry. Byte order puts "Zeta" first, since 'Z' is
  // 0x5A and 'a' is 0x61.
  for (const char* k : {"severity", "app_name", "Zeta", "message", "app_name"}) m.Set(k, k);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Zeta", "app_name", "message", "severity"}));
  EXPECT_TRUE(m.Erase("message"));
  EXPECT_FALSE(m.Contains("message"));
}

TEST(Error, WrapsCausesWithColon) {
  Error inner = Error::New("no such file");
  Error outer = Error::Wrap("failed to read config file", inner);
  EXPECT_EQ(outer.message(), "failed to read config file: no such file");
  // Is finds the text of the wrapped cause, although the outer message is longer.
  EXPECT_TRUE(outer.Is("no such file"));
  EXPECT_TRUE(Error().ok());
  // The kind survives wrapping; errno ENOENT and ENOTDIR say "not found".
  EXPECT_EQ(inner.kind(), Error::Kind::kOther);
  EXPECT_TRUE(Error::Wrap("loading", SystemError("open", "/x", ENOENT)).IsNotFound());
  EXPECT_TRUE(SystemError("open", "/x/y", ENOTDIR).IsNotFound());
  EXPECT_FALSE(SystemError("open", "/x", EACCES).IsNotFound());
  EXPECT_EQ(Error::Wrap("loading", Error::New("big", Error::Kind::kTooLarge)).kind(), Error::Kind::kTooLarge);
  // An error that is ok also has kind kOther, so the kind alone cannot tell success from failure;
  // ask ok() first.
  EXPECT_EQ(Error().kind(), Error::Kind::kOther);
  Result<int> r = Error::New("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad");
}

TEST(Text, CaseFoldingAndSystemErrorTexts) {
  EXPECT_EQ(AsciiLower("JSON caf\xC3\x89"), "json caf\xC3\x89");  // only ASCII letters fold
  EXPECT_EQ(AsciiUpper("warn-1"), "WARN-1");
  EXPECT_TRUE(EqualFoldAscii("Plugin_ID", "plugin_id"));
  EXPECT_FALSE(EqualFoldAscii("plugin", "plugins"));
  EXPECT_EQ(LowerInitial("Connection refused"), "connection refused");
  // A word that begins with several capitals keeps them, so acronyms stay readable in the middle
  // of a message.
  EXPECT_EQ(LowerInitial("RPC struct is bad"), "RPC struct is bad");
  EXPECT_EQ(SystemErrorText(ENOENT), "no such file or directory");
}

TEST(CallContext, DerivedContextsEndWithTheirParentOrDeadline) {
  CallContext root = CallContext::WithCancel(CallContext::Background());
  // Ten seconds is far beyond the length of this test, so only the cancelled root can end this
  // context, while the 20 ms one below runs out by itself.
  CallContext child = CallContext::WithTimeout(root, 10s);
  CallContext short_lived = CallContext::WithTimeout(child, 20ms);
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(short_lived.Wait());
  EXPECT_EQ(short_lived.Err().message(), "context deadline exceeded");
  EXPECT_EQ(Error::Wrap("post", short_lived.Err()).kind(), Error::Kind::kDeadlineExceeded);
  // Ending passes from parent to child only: the expired grandchild leaves its parent running.
  EXPECT_FALSE(child.Done());

  std::thread canceller([&] {
    // The pause gives the main thread time to enter SleepFor, so that the cancel interrupts a
    // sleep in progress.
    std::this_thread::sleep_for(20ms);
    root.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.SleepFor(5s));
  // The bound lies well under the 5 s asked for, which proves the sleep was cut short, and well
  // over 20 ms, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The thread uses root by reference and must be joined before either goes out of scope.
  canceller.join();
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(child.Err().kind(), Error::Kind::kCancelled);
  // A context derived from an ended one is ended at once.
  EXPECT_TRUE(CallContext::WithCancel(child).Done());
  // The background context never ends.
  EXPECT_FALSE(CallContext::Background().Done());
  EXPECT_TRUE(CallContext::Background().SleepFor(1ms));
}

TEST(CallContext, DeadlineNeverOutlastsTheParent) {
  CallContext parent = CallContext::WithTimeout(CallContext::Background(), 50ms);
  CallContext child = CallContext::WithTimeout(parent, 10s);
  ASSERT_TRUE(child.Remaining());
  // The child asked for 10 s but gets the nearer deadline of its parent, so at most 50 ms can
  // remain.
  EXPECT_LE(*child.Remaining(), 50ms);
}

}  // namespace
}  // namespace vantrel
