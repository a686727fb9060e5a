#include "plugins/rule/regex_list.h"

#include <algorithm>

namespace vantrel::rule {

Error RegexList::Add(std::string_view pattern) {
  auto re = LazyRegex::Create(pattern);
  if (!re.ok()) return re.error();
  regexes_.push_back(std::move(*re));
  sources_.emplace_back(pattern);
  return Error::Ok();
}

void RegexList::Finish() {
  set_.reset();
  if (regexes_.size() < 2) return;
  auto set = std::make_unique<RE2::Set>(RegexOptions(), RE2::UNANCHORED);
  for (const auto& re : regexes_) {
    if (set->Add(re->pattern(), nullptr) < 0) return;  // cannot happen: each compiled alone
  }
  if (!set->Compile()) return;  // too large together: match one by one
  set_ = std::move(set);
}

bool RegexList::setMatch(std::string_view text, std::vector<int>* out, bool& failed) const {
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  const bool matched = set_->Match(re2::StringPiece(text.data(), text.size()), out, &info);
  failed = !matched && info.kind != RE2::Set::kNoError;
  return matched;
}

bool RegexList::Any(std::string_view text) const {
  if (set_) {
    bool failed = false;
    const bool matched = setMatch(text, nullptr, failed);
    if (!failed) return matched;
  }
  const re2::StringPiece sp(text.data(), text.size());
  for (const auto& re : regexes_) {
    if (RE2::PartialMatch(sp, re->get())) return true;
  }
  return false;
}

int RegexList::First(std::string_view text) const {
  if (set_) {
    thread_local std::vector<int> hits;
    hits.clear();
    bool failed = false;
    if (setMatch(text, &hits, failed)) return *std::min_element(hits.begin(), hits.end());
    if (!failed) return -1;
  }
  const re2::StringPiece sp(text.data(), text.size());
  for (size_t i = 0; i < regexes_.size(); ++i) {
    if (RE2::PartialMatch(sp, regexes_[i]->get())) return static_cast<int>(i);
  }
  return -1;
}

void RegexList::MatchAll(std::string_view text, std::vector<int>& out) const {
  out.clear();
  if (set_) {
    bool failed = false;
    if (setMatch(text, &out, failed)) {
      std::sort(out.begin(), out.end());
      return;
    }
    if (!failed) return;
    out.clear();
  }
  const re2::StringPiece sp(text.data(), text.size());
  for (size_t i = 0; i < regexes_.size(); ++i) {
    if (RE2::PartialMatch(sp, regexes_[i]->get())) out.push_back(static_cast<int>(i));
  }
}

}  // namespace vantrel::rule
