// Regular expressions on RE2 (linear time, no backtracking), as every
// component compiles them: the named-group rewrite to RE2's dialect, one set
// of options, and a text view that makes any byte string safe to match.
// Pure functions and immutable values; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/error.h"

namespace vantrel {

// Rewrites every named group opening "(?<name>" to "(?P<name>", the spelling
// RE2 understands. Only real group openings change: an escaped parenthesis, a
// parenthesis inside a character class or inside \Q...\E quoting stays, and so
// do the look-behind forms "(?<=" and "(?<!" (which RE2 rejects on its own).
std::string RewriteNamedGroups(std::string_view pattern);

// The options every expression is compiled with: UTF-8, case-sensitive, no
// logging by RE2 itself.
const RE2::Options& RegexOptions();

// Compiles `pattern` (after RewriteNamedGroups). The error holds RE2's text.
Result<std::unique_ptr<RE2>> CompileRegex(std::string_view pattern);

// A text prepared for matching. Valid UTF-8 is used as it is; otherwise every
// byte that is not part of valid UTF-8 is replaced by U+FFFD, so that "." and
// negated classes step over it as one character instead of stopping there.
class MatchText {
 public:
  explicit MatchText(std::string_view raw);
  std::string_view view() const { return view_; }

 private:
  std::string copy_;  // only filled for invalid UTF-8
  std::string_view view_;
};

// True when `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace vantrel
