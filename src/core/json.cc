/*
 * Writes JSON by appending to a string the caller owns, so nested values need no intermediate
 * copies. AppendJson picks the form by kind and calls itself for list elements and map values;
 * strings, map keys and timestamps all pass through AppendJsonString, which keeps the escaping
 * uniform.
 */
#include "core/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/utf8.h"

namespace vantrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, uint32_t cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// Go-style float text: shortest round-trip digits; exponent form when the
// exponent is below -6 or at least 21.
void AppendDouble(std::string& out, double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  int prec = 1;
  for (; prec <= 17; ++prec) {
    // "%e" counts the digits after the point, hence prec - 1: 1.5 first matches at prec 2, as
    // "1.5e+00".
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet belongs in fixed notation.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go writes e+21 / e-07 as "e+21" / "e-07".
    out += buf;
    return;
  }
  // Fixed notation with exactly the digits needed.
  std::snprintf(buf, sizeof buf, "%.*g", prec, d);
  std::string s(buf);
  // "%g" switches to an exponent once the number has more integer digits than `prec`: 100 needs
  // one digit and comes out as "1e+02". It is then printed with 17 decimals and trimmed to "100".
  if (s.find('e') != std::string::npos) {
    std::snprintf(buf, sizeof buf, "%.17f", d);
    s = buf;
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      // Drops the point left behind when all decimals were zeros.
      if (s.back() == '.') s.pop_back();
    }
  }
  out += s;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Legal in JSON strings, but older JavaScript treats both as line ends inside a literal.
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  // Two extra for the quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

void AppendJsonObject(std::string& out, const std::map<std::string, std::string>& entries) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
}

void AppendJson(std::string& out, const DynamicValue& v) {
  switch (v.kind()) {
    case DynamicValue::Kind::kNull:
      out += "null";
      return;
    case DynamicValue::Kind::kBool:
      out += *v.AsBool() ? "true" : "false";
      return;
    case DynamicValue::Kind::kInt:
      // Written with all digits; a reader that stores numbers as doubles may round those beyond
      // 2^53.
      out += std::to_string(*v.AsInt());
      return;
    case DynamicValue::Kind::kDouble:
      AppendDouble(out, *v.AsDouble());
      return;
    case DynamicValue::Kind::kString:
      AppendJsonString(out, *v.AsString());
      return;
    case DynamicValue::Kind::kTimestamp:
      AppendJsonString(out, v.AsTimestamp()->ToRFC3339Nano());
      return;
    case DynamicValue::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, e);
      }
      out.push_back(']');
      return;
    }
    case DynamicValue::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      // ValueMap iterates in key order, so the order in which keys were set does not show in the
      // output.
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        AppendJson(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string ToJson(const DynamicValue& v) {
  std::string out;
  AppendJson(out, v);
  return out;
}

}  // namespace vantrel
