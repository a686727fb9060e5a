#include "config/yaml_tree.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_map>

#include "core/text.h"

namespace vantrel::config_internal {
namespace {

// Guards against hostile documents: aliases can make a small file expand into
// an enormous (or, with a self-referencing anchor, endless) tree.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNodes = 1'000'000;

const std::string kStrTag = "tag:yaml.org,2002:str";

struct Builder {
  size_t nodes = 0;
  std::string error;

  bool Build(const YAML::Node& node, int depth, YamlTree& out) {
    if (++nodes > kMaxNodes) {
      error = "document expands to more than " + std::to_string(kMaxNodes) + " nodes";
      return false;
    }
    if (depth > kMaxDepth) {
      error = "document nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = YamlTree::Kind::kNull;
        return true;
      case YAML::NodeType::Scalar:
        out.kind = YamlTree::Kind::kScalar;
        out.text = node.Scalar();
        // "?" is yaml-cpp's tag for an untagged plain scalar; quoted scalars
        // carry "!", explicit tags their full name.
        out.plain = node.Tag() == "?" || (node.Tag() != "!" && node.Tag() != kStrTag);
        return true;
      case YAML::NodeType::Sequence:
        out.kind = YamlTree::Kind::kList;
        out.items.reserve(node.size());
        for (const auto& item : node) {
          YamlTree child;
          if (!Build(item, depth + 1, child)) return false;
          out.items.push_back(std::move(child));
        }
        return true;
      case YAML::NodeType::Map:
        out.kind = YamlTree::Kind::kMap;
        std::unordered_map<std::string, size_t> index;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            error = "line " + std::to_string(kv.first.Mark().line + 1) + ": mapping key is not a scalar";
            return false;
          }
          std::string key = AsciiLower(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
          YamlTree child;
          if (!Build(kv.second, depth + 1, child)) return false;
          // Keys that differ only in case fold onto one entry; the later one wins.
          auto [it, inserted] = index.emplace(key, out.entries.size());
          if (inserted) {
            out.entries.push_back(YamlEntry{std::move(key), std::move(child)});
          } else {
            out.entries[it->second].second = std::move(child);
          }
        }
        return true;
    }
    return true;
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses [-+]?digits (with "_" separators) or a 0x / 0o / 0b form.
bool ParseYamlInt(std::string_view s, int64_t& out) {
  std::string plain;
  plain.reserve(s.size());
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  std::string_view v = plain;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
  }
  if (base != 10) v.remove_prefix(2);
  if (v.empty()) return false;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = magnitude == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
              ? std::numeric_limits<int64_t>::min()
              : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// YAML 1.2 core float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// plus the .inf / .nan forms.
bool ParseYamlFloat(std::string_view s, double& out) {
  static const char* const kPosInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char* const kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static const char* const kNan[] = {".nan", ".NaN", ".NAN"};
  for (const char* f : kPosInf) {
    if (s == f) {
      out = std::numeric_limits<double>::infinity();
      return true;
    }
  }
  for (const char* f : kNegInf) {
    if (s == f) {
      out = -std::numeric_limits<double>::infinity();
      return true;
    }
  }
  for (const char* f : kNan) {
    if (s == f) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// Reads 1..max_len digits at s[i]; advances i.
bool ReadNumber(std::string_view s, size_t& i, size_t min_len, size_t max_len, int& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < max_len) {
    out = out * 10 + (s[i] - '0');
    ++i;
  }
  return i - start >= min_len;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YAML dates and date-times: 2025-01-02, 2025-01-02T03:04:05Z,
// 2025-1-2t3:4:5.5+01:00, and "2025-01-02 03:04:05" (no zone: UTC).
bool ParseYamlTimestamp(std::string_view s, Timestamp& out) {
  if (s.size() < 8 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) || s[4] != '-') {
    return false;
  }
  size_t i = 0;
  int year, month, day;
  if (!ReadNumber(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadNumber(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadNumber(s, i, 1, 2, day)) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0)) return false;
  int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
  int64_t nanos = 0;
  int32_t offset = 0;
  if (i < s.size()) {
    const char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return false;
    int hour, minute, second;
    if (!ReadNumber(s, i, 1, 2, hour) || i >= s.size() || s[i++] != ':') return false;
    if (!ReadNumber(s, i, 1, 2, minute) || i >= s.size() || s[i++] != ':') return false;
    if (!ReadNumber(s, i, 1, 2, second)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t digits = 0;
      int64_t scale = 100000000;
      while (i < s.size() && IsDigit(s[i])) {
        if (digits < 9) nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++digits;
        ++i;
      }
      if (digits == 0) return false;
    }
    seconds += hour * 3600 + minute * 60 + second;
    if (sep == ' ') {
      if (i != s.size()) return false;  // this form carries no zone
    } else {
      if (i >= s.size()) return false;
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        const int sign = s[i++] == '-' ? -1 : 1;
        int oh, om;
        if (!ReadNumber(s, i, 2, 2, oh) || i >= s.size() || s[i++] != ':') return false;
        if (!ReadNumber(s, i, 2, 2, om) || oh > 23 || om > 59) return false;
        offset = sign * (oh * 3600 + om * 60);
      } else {
        return false;
      }
    }
  }
  if (i != s.size()) return false;
  const int64_t utc = seconds - offset;
  // Keep within the nanosecond range of int64 (years 1678 to 2262).
  if (utc < -9'200'000'000LL || utc > 9'200'000'000LL) return false;
  out.unix_nanos = utc * 1'000'000'000 + nanos;
  out.utc_offset_seconds = offset;
  return true;
}

}  // namespace

bool ParseIntText(std::string_view s, int64_t& out) { return ParseYamlInt(s, out); }

const YamlTree* YamlTree::Find(std::string_view key) const {
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Result<YamlTree> ParseYaml(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  YamlTree tree;
  Builder builder;
  try {
    if (!builder.Build(root, 0, tree)) return Error::New(builder.error);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (tree.kind == YamlTree::Kind::kNull) {
    tree.kind = YamlTree::Kind::kMap;
  }
  if (tree.kind != YamlTree::Kind::kMap) {
    return Error::New("the top level of the document is not a mapping");
  }
  return tree;
}

DynamicValue ResolvePlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return DynamicValue();
  if (text == "true" || text == "True" || text == "TRUE") return DynamicValue(true);
  if (text == "false" || text == "False" || text == "FALSE") return DynamicValue(false);
  const char c = text[0];
  if (IsDigit(c) || c == '-' || c == '+' || c == '.') {
    Timestamp ts;
    if (ParseYamlTimestamp(text, ts)) return DynamicValue(ts);
    int64_t i;
    if (ParseYamlInt(text, i)) return DynamicValue(i);
    double d;
    if (ParseYamlFloat(text, d)) return DynamicValue(d);
  }
  return DynamicValue(text);
}

DynamicValue ToDynamicValue(const YamlTree& tree) {
  switch (tree.kind) {
    case YamlTree::Kind::kNull:
      return DynamicValue();
    case YamlTree::Kind::kScalar:
      return tree.plain ? ResolvePlainScalar(tree.text) : DynamicValue(tree.text);
    case YamlTree::Kind::kList: {
      DynamicValue::List list;
      list.reserve(tree.items.size());
      for (const auto& item : tree.items) list.push_back(ToDynamicValue(item));
      return DynamicValue(std::move(list));
    }
    case YamlTree::Kind::kMap: {
      ValueMap map;
      for (const auto& [key, value] : tree.entries) map.Set(key, ToDynamicValue(value));
      return DynamicValue(std::move(map));
    }
  }
  return DynamicValue();
}

}  // namespace vantrel::config_internal
