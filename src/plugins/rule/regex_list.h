// Regular expressions of the rule plugin, compiled once with RE2 (linear time,
// no backtracking): the named-group rewrite for RE2's dialect, a text view that
// makes any byte string safe to match, and RegexList, an ordered list of
// expressions that can be searched in one pass. Built during Initialize and
// then only read, so concurrent matching from many threads is safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/error.h"

namespace vantrel::rule {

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

// An ordered list of compiled expressions. With two or more entries the list
// also keeps an RE2::Set, so one pass over the text finds every entry that
// matches; should the set's automaton run out of memory on a huge text, the
// entries are tried one by one instead.
class RegexList {
 public:
  RegexList() = default;
  RegexList(RegexList&&) = default;
  RegexList& operator=(RegexList&&) = default;

  // Compiles and appends `pattern`. On failure the list is unchanged and the
  // error holds RE2's text.
  Error Add(std::string_view pattern);
  // Builds the combined search; call once after the last Add.
  void Finish();

  size_t size() const { return regexes_.size(); }
  bool empty() const { return regexes_.empty(); }
  const RE2& at(size_t i) const { return *regexes_[i]; }
  const std::string& source(size_t i) const { return sources_[i]; }
  const std::vector<std::string>& sources() const { return sources_; }

  // True when some entry matches `text` (unanchored search).
  bool Any(std::string_view text) const;
  // Index of the first entry, in list order, that matches; -1 when none.
  int First(std::string_view text) const;
  // Indices of every matching entry in ascending order, into `out` (cleared first).
  void MatchAll(std::string_view text, std::vector<int>& out) const;

 private:
  bool setMatch(std::string_view text, std::vector<int>* out, bool& failed) const;

  std::vector<std::unique_ptr<RE2>> regexes_;
  std::vector<std::string> sources_;  // as written, before the rewrite
  std::unique_ptr<RE2::Set> set_;     // null with fewer than two entries
};

}  // namespace vantrel::rule
