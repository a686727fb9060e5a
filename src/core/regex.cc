#include "core/regex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace vantrel {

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

Result<std::unique_ptr<LazyRegex>> LazyRegex::Create(std::string_view pattern) {
  std::string rewritten = RewriteNamedGroups(pattern);
  int programSize = 0;
  {
    const RE2 check(rewritten, RegexOptions());
    if (!check.ok()) return Error::New(check.error());
    programSize = check.ProgramSize();
  }
  return std::unique_ptr<LazyRegex>(new LazyRegex(std::move(rewritten), programSize));
}

const RE2& LazyRegex::get() const {
  // The text compiled once already, with the same options; should memory run
  // short now, RE2 gives an expression that matches nothing, as it would
  // have at start-up.
  std::call_once(compiled_, [this] { re_ = std::make_unique<RE2>(pattern_, RegexOptions()); });
  return *re_;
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

}  // namespace vantrel
