/*
 * Case changes go through FoldLower and FoldUpper, which touch ASCII letters only, so UTF-8
 * sequences pass through whole and the locale has no influence. SystemErrorText sends the system's
 * text through LowerInitial. ReplaceAll is the one function that changes its caller's string.
 */
#include "core/text.h"

#include <cstring>

namespace vantrel {
namespace {

char FoldLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldUpper(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldLower(a[i]) != FoldLower(b[i])) return false;
  }
  return true;
}

std::string LowerInitial(std::string s) {
  // An upper-case second letter marks an acronym; a one-letter text does not count as one.
  const bool acronym = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (!s.empty() && !acronym) s[0] = FoldLower(s[0]);
  return s;
}

std::string SystemErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return LowerInitial(::strerror_r(err, buf, sizeof buf));
}

std::string NeutralizeMentions(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Bytes of a multi-byte UTF-8 character are 0x80 or above, so none is mistaken for "@".
  for (char c : s) {
    out.push_back(c);
    if (c == '@') out.append("\xE2\x80\x8B");
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty text would match at the same position for ever.
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + (to.size() > from.size() ? 2 * (to.size() - from.size()) : 0));
  // End of the input already handled. Replacing "aa" by "b" in "aaa" matches at 0, sets last to 2
  // and appends the remaining "a": "ba".
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s.find(from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

}  // namespace vantrel
