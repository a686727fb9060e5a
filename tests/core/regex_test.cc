#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/regex.h"

namespace vantrel {
namespace {

TEST(Regex, NamedGroupRewrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"(?<user>\\w+)", "(?P<user>\\w+)"},
      {"a(?<x>b)(?<y>c)", "a(?P<x>b)(?P<y>c)"},
      {"(?P<kept>x)", "(?P<kept>x)"},
      {"\\(?<notgroup>", "\\(?<notgroup>"},            // escaped parenthesis
      {"\\\\(?<g>x)", "\\\\(?P<g>x)"},                 // escaped backslash, then a group
      {"[(?<]x", "[(?<]x"},                            // inside a class
      {"[](?<]", "[](?<]"},                            // "]" first in a class is literal
      {"[^](?<](?<g>y)", "[^](?<](?P<g>y)"},
      {"[[:alpha:](?<]", "[[:alpha:](?<]"},            // class name inside a class
      {"[\\](?<]", "[\\](?<]"},                        // escaped "]" keeps the class open
      {"\\Q(?<lit>\\E(?<g>z)", "\\Q(?<lit>\\E(?P<g>z)"},  // quoted literal text
      {"\\Q(?<lit>", "\\Q(?<lit>"},
      {"(?<=a)b", "(?<=a)b"},                          // look-behind stays as written
      {"(?<!a)b", "(?<!a)b"},
      {"(?<", "(?<"},
      {"(?i)(?<n>A)", "(?i)(?P<n>A)"},
      {"trailing\\", "trailing\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RewriteNamedGroups(in), want) << in;
}

TEST(Regex, Compile) {
  auto re = CompileRegex("(?<word>\\w+) (?P<n>\\d+)");
  ASSERT_TRUE(re.ok()) << re.error().message();
  EXPECT_EQ((*re)->NumberOfCapturingGroups(), 2);
  EXPECT_FALSE(CompileRegex("(unclosed").ok());
  EXPECT_FALSE(CompileRegex("a\\1").ok()) << "no back-references";
}

TEST(Regex, LazyRegexChecksNowCompilesOnUse) {
  // The same verdict and error text as CompileRegex, for good and bad expressions.
  for (const char* pattern : {"(?<word>\\w+) (?P<n>\\d+)", "(unclosed", "a\\1", "x{2,1}", "plain"}) {
    auto eager = CompileRegex(pattern);
    auto lazy = LazyRegex::Create(pattern);
    ASSERT_EQ(lazy.ok(), eager.ok()) << pattern;
    if (!eager.ok()) {
      EXPECT_EQ(lazy.error().message(), eager.error().message()) << pattern;
      continue;
    }
    EXPECT_EQ((*lazy)->pattern(), (*eager)->pattern()) << pattern;
    EXPECT_EQ((*lazy)->programSize(), (*eager)->ProgramSize()) << pattern;
  }
  auto lazy = LazyRegex::Create("(?<word>\\w+) (?P<n>\\d+)");
  ASSERT_TRUE(lazy.ok());
  // Many threads asking at once get the one compiled expression.
  std::vector<const RE2*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &(*lazy)->get(); });
  for (auto& th : threads) th.join();
  for (const RE2* re : seen) EXPECT_EQ(re, seen[0]);
  EXPECT_EQ(seen[0]->NumberOfCapturingGroups(), 2);
  EXPECT_TRUE(RE2::PartialMatch("x abc 42", *seen[0]));
  // From a compiled expression: its rewritten text.
  auto compiled = CompileRegex("(?<g>z)");
  ASSERT_TRUE(compiled.ok());
  EXPECT_EQ(LazyRegex(**compiled).pattern(), "(?P<g>z)");
}

TEST(Regex, MatchTextReplacesInvalidBytes) {
  EXPECT_EQ(MatchText("plain ascii text").view(), "plain ascii text");
  EXPECT_EQ(MatchText("caf\xc3\xa9").view(), "caf\xc3\xa9");
  EXPECT_EQ(MatchText("a\xff" "b\xc3").view(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(MatchText("\xed\xa0\x80").view(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(IsValidUtf8("0123456789abcdef\xe2\x9c\x93"));
  EXPECT_FALSE(IsValidUtf8("0123456789abcdef\xe2\x9c"));
}

}  // namespace
}  // namespace vantrel
