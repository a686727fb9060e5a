#include "plugins/rule/regex_list.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"

namespace vantrel::rule {

std::string RewriteNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && p[i + 1] == 'Q') {
        // \Q...\E: everything up to \E (or the end) is literal.
        size_t end = p.find("\\E", i + 2);
        end = end == std::string_view::npos ? n : end + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      out.append(p.substr(i, std::min<size_t>(2, n - i)));
      i += 2;
      continue;
    }
    if (c == '[') {
      // A character class: copy it whole. A "]" right after "[" or "[^" is a
      // literal; "[:name:]" is a class name inside it.
      size_t j = i + 1;
      if (j < n && p[j] == '^') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < n && p[j + 1] == ':') {
          size_t close = p.find(":]", j + 2);
          j = close == std::string_view::npos ? j + 1 : close + 2;
        } else {
          ++j;
        }
      }
      j = std::min(n, j + 1);
      out.append(p.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '(' && i + 3 < n && p[i + 1] == '?' && p[i + 2] == '<' && p[i + 3] != '=' && p[i + 3] != '!') {
      out.append("(?P<");
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

const RE2::Options& RegexOptions() {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingUTF8);
    o.set_case_sensitive(true);
    o.set_log_errors(false);
    return o;
  }();
  return options;
}

Result<std::unique_ptr<RE2>> CompileRegex(std::string_view pattern) {
  auto re = std::make_unique<RE2>(RewriteNamedGroups(pattern), RegexOptions());
  if (!re->ok()) return Error::New(re->error());
  return re;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

MatchText::MatchText(std::string_view raw) {
  if (IsValidUtf8(raw)) {
    view_ = raw;
    return;
  }
  copy_.reserve(raw.size() + 16);
  size_t i = 0;
  while (i < raw.size()) {
    uint32_t cp;
    const size_t len = DecodeUtf8(raw, i, cp);
    if (len == 0) {
      copy_.append("\xEF\xBF\xBD");
      ++i;
    } else {
      copy_.append(raw.substr(i, len));
      i += len;
    }
  }
  view_ = copy_;
}

Error RegexList::Add(std::string_view pattern) {
  auto re = CompileRegex(pattern);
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
    if (RE2::PartialMatch(sp, *re)) return true;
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
    if (RE2::PartialMatch(sp, *regexes_[i])) return static_cast<int>(i);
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
    if (RE2::PartialMatch(sp, *regexes_[i])) out.push_back(static_cast<int>(i));
  }
}

}  // namespace vantrel::rule
