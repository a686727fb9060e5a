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

// An ordered list of expressions, searched in one pass per part: the entries
// are cut, in order, into parts of at most kPartInstructions program
// instructions together, and each part of two or more entries keeps an
// RE2::Set that finds every entry of the part that matches. Parts bound what
// RE2's compiler needs at once (its scratch memory is several times the
// program), keep every set well inside RE2's memory budget, and leave a
// hundred rules in one part. The entries themselves are only checked when
// added; each is compiled alone (LazyRegex) only when something needs it
// alone: a part of one, a set that could not be built, a set whose automaton
// runs out of memory on a text (then that part's entries are tried one by
// one: never a silent "no match"), or at(). So a thousand rules cost two
// compiled sets, not a thousand programs more.
class RegexList {
 public:
  RegexList() = default;
  // A list cut into parts of at most `partInstructions` (tests use small ones).
  explicit RegexList(int partInstructions) : partInstructions_(partInstructions) {}
  RegexList(RegexList&&) = default;
  RegexList& operator=(RegexList&&) = default;

  // Checks and appends `pattern`. On failure the list is unchanged and the
  // error holds RE2's text.
  Error Add(std::string_view pattern);
  // Program instructions per part; a single larger entry makes a part of its own.
  static constexpr int kPartInstructions = 40000;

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
  // Entries [first, first + count); `set` is null for a part of one entry or
  // one whose set could not be built.
  struct Part {
    size_t first = 0;
    size_t count = 0;
    std::unique_ptr<RE2::Set> set;
  };
  // Indices (into the whole list) of the entries of `part` that match `text`,
  // appended to `out` in ascending order; with `out` null, only whether one
  // does. Falls back to the entries one by one when the set cannot answer.
  bool matchPart(const Part& part, std::string_view text, std::vector<int>* out) const;

  std::vector<std::unique_ptr<LazyRegex>> regexes_;
  std::vector<std::string> sources_;  // as written, before the rewrite
  std::vector<Part> parts_;           // empty until Finish
  int partInstructions_ = kPartInstructions;
};

}  // namespace vantrel::rule
