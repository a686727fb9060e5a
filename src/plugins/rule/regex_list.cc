#include "plugins/rule/regex_list.h"

#include <malloc.h>

#include <algorithm>

namespace vantrel::rule {

namespace {
// Lists shorter than this leave too little scratch memory to be worth a trim.
constexpr size_t kTrimAfter = 100;
}  // namespace

Error RegexList::Add(std::string_view pattern) {
  auto re = LazyRegex::Create(pattern);
  if (!re.ok()) return re.error();
  regexes_.push_back(std::move(*re));
  sources_.emplace_back(pattern);
  return Error::Ok();
}

void RegexList::Finish() {
  parts_.clear();
  size_t first = 0;
  while (first < regexes_.size()) {
    Part part;
    part.first = first;
    int instructions = 0;
    while (first < regexes_.size() &&
           (part.count == 0 || instructions + regexes_[first]->programSize() <= partInstructions_)) {
      instructions += regexes_[first]->programSize();
      ++part.count;
      ++first;
    }
    if (part.count >= 2) {
      auto set = std::make_unique<RE2::Set>(RegexOptions(), RE2::UNANCHORED);
      bool added = true;
      for (size_t i = part.first; i < part.first + part.count && added; ++i) {
        added = set->Add(regexes_[i]->pattern(), nullptr) >= 0;  // false cannot happen: each was checked
      }
      if (added && set->Compile()) part.set = std::move(set);  // else: match one by one
    }
    parts_.push_back(std::move(part));
  }
  // RE2's compiler works in scratch memory several times the size of the
  // program it leaves; glibc keeps freed memory resident. Hand it back.
  if (regexes_.size() >= kTrimAfter) malloc_trim(0);
}

bool RegexList::matchPart(const Part& part, std::string_view text, std::vector<int>* out) const {
  const re2::StringPiece sp(text.data(), text.size());
  if (part.set) {
    thread_local std::vector<int> hits;
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    hits.clear();
    // Most texts match nothing: the first search stops at the earliest match
    // and allocates nothing; only a hit pays for the search that lists them all.
    bool matched = part.set->Match(sp, nullptr, &info);
    if (matched && out != nullptr) matched = part.set->Match(sp, &hits, &info);
    if (matched || info.kind == RE2::Set::kNoError) {
      if (matched && out != nullptr) {
        std::sort(hits.begin(), hits.end());
        for (int h : hits) out->push_back(static_cast<int>(part.first) + h);
      }
      return matched;
    }
    // The set's automaton ran out of memory on this text: ask each entry.
  }
  bool any = false;
  for (size_t i = part.first; i < part.first + part.count; ++i) {
    if (!RE2::PartialMatch(sp, regexes_[i]->get())) continue;
    any = true;
    if (out == nullptr) break;
    out->push_back(static_cast<int>(i));
  }
  return any;
}

bool RegexList::Any(std::string_view text) const {
  for (const Part& part : parts_) {
    if (matchPart(part, text, nullptr)) return true;
  }
  return false;
}

int RegexList::First(std::string_view text) const {
  thread_local std::vector<int> hits;
  for (const Part& part : parts_) {
    hits.clear();
    if (matchPart(part, text, &hits)) return hits.front();
  }
  return -1;
}

void RegexList::MatchAll(std::string_view text, std::vector<int>& out) const {
  out.clear();
  for (const Part& part : parts_) matchPart(part, text, &out);
}

}  // namespace vantrel::rule
