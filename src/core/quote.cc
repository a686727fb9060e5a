/*
 * Walks the text byte by byte for ASCII and by decoded character above it. AppendQuoted handles
 * ASCII in a switch, hands the rest to DecodeUtf8 and lets IsPrintable choose between copying the
 * bytes and a numeric escape. Quotes and backslashes are escaped too, so the closing quote is
 * unambiguous.
 */
#include "core/quote.h"

#include <cstdint>
#include <cstdio>

#include "core/utf8.h"

namespace vantrel {
namespace {

bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  // The mask catches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;                           // non-characters
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t n = DecodeUtf8(s, i, cp);
    // Only the one bad byte is skipped, so decoding resumes at the very next one: 0xFF before "a"
    // gives \xffa.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      out.append(s.data() + i, n);
    } else if (cp <= 0xFFFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      // Prefix, eight digits and terminator need 11 bytes; U+F0000 becomes \U000f0000.
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace vantrel
