#include <gtest/gtest.h>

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
