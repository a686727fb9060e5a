// RegexList, the rule plugin's ordered list of expressions that can be
// searched in one pass (compiling and the text view are in core/regex.h).
// Built during Initialize and then only read, so concurrent matching from many
// threads is safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "core/error.h"
#include "core/regex.h"

namespace vantrel::rule {

// An ordered list of expressions. With two or more entries the list keeps an
// RE2::Set, so one pass over the text finds every entry that matches; the
// entries themselves are only checked when added and are compiled one by one
// (LazyRegex) only when something needs them alone: a list of one, a set that
// could not be built, a set whose automaton runs out of memory on a text
// (then the entries are tried one by one: never a silent "no match"), or at().
// So a thousand rules cost one compiled set, not a thousand programs more.
class RegexList {
 public:
  RegexList() = default;
  RegexList(RegexList&&) = default;
  RegexList& operator=(RegexList&&) = default;

  // Checks and appends `pattern`. On failure the list is unchanged and the
  // error holds RE2's text.
  Error Add(std::string_view pattern);
  // Builds the combined search; call once after the last Add.
  void Finish();

  size_t size() const { return regexes_.size(); }
  bool empty() const { return regexes_.empty(); }
  // Entry `i` compiled alone (compiled on the first call).
  const RE2& at(size_t i) const { return regexes_[i]->get(); }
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

  std::vector<std::unique_ptr<LazyRegex>> regexes_;
  std::vector<std::string> sources_;  // as written, before the rewrite
  std::unique_ptr<RE2::Set> set_;     // null with fewer than two entries
};

}  // namespace vantrel::rule
