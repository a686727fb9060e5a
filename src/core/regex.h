// Regular expressions on RE2 (linear time, no backtracking), as every
// component compiles them: the named-group rewrite to RE2's dialect, one set
// of options, and a text view that makes any byte string safe to match.
// Pure functions and immutable values; thread-safe.
#pragma once

#include <memory>
#include <mutex>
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

// An expression checked when created and compiled on its first use, once,
// then kept for the life of the object. A compiled RE2 holds several
// kilobytes (parse trees, program, one-pass tables); a rule set of a thousand
// expressions that are searched together and rarely or never one by one
// should not pay that for each. get() is thread-safe.
class LazyRegex {
 public:
  // Checks `pattern` as CompileRegex does (the same error) and keeps only its text.
  static Result<std::unique_ptr<LazyRegex>> Create(std::string_view pattern);
  // From an expression already compiled; keeps its text, not the compiled form.
  explicit LazyRegex(const RE2& compiled) : pattern_(compiled.pattern()), programSize_(compiled.ProgramSize()) {}

  // The compiled expression; compiles it on the first call.
  const RE2& get() const;
  // The text as RE2 reads it (after RewriteNamedGroups).
  const std::string& pattern() const { return pattern_; }
  // Size of the compiled program in RE2 instructions, as measured when checked.
  int programSize() const { return programSize_; }

 private:
  LazyRegex(std::string rewritten, int programSize) : pattern_(std::move(rewritten)), programSize_(programSize) {}

  std::string pattern_;
  int programSize_;
  mutable std::once_flag compiled_;
  mutable std::unique_ptr<RE2> re_;  // set once, under compiled_
};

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
