/*
 * Parses YAML text into a YamlTree with libyaml and types its scalars on demand. ParseYaml runs a
 * Builder, which feeds parser events to Handle; open collections wait on a stack of Frames, and
 * Add places each finished node into the one on top. Count and the depth checks bound the result,
 * copies made for aliases included. Scalars stay text with a plain flag until ToDynamicValue,
 * which passes the plain ones to ResolvePlainScalar and leaves the others as strings.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <unordered_map>

#include "core/civil_date.h"
#include "core/quote.h"
#include "core/text.h"

namespace vantrel::config_internal {
namespace {

// Guards against hostile documents: aliases can make a small file expand into
// an enormous tree.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNodes = 1'000'000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string Position(size_t line, size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

std::string Position(const yaml_mark_t& mark) { return Position(mark.line, mark.column); }

// The reader reports a byte offset only (bad encoding, control characters).
std::string PositionOfOffset(std::string_view content, size_t offset) {
  offset = std::min(offset, content.size());
  size_t line = 0;
  size_t column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (content[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(content[i]) & 0xC0) != 0x80) {
      ++column;  // count characters, not UTF-8 continuation bytes
    }
  }
  return Position(line, column);
}

// The parser's failure as one line: "[<context> at <where>: ]<problem> at <where>".
std::string ParserErrorText(const yaml_parser_t& parser, std::string_view content) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
  if (parser.error == YAML_READER_ERROR) {
    return problem + " at " + PositionOfOffset(content, parser.problem_offset);
  }
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string text;
  if (parser.context != nullptr) text = std::string(parser.context) + " at " + Position(parser.context_mark) + ": ";
  return text + problem + " at " + Position(parser.problem_mark);
}

// A subtree that an anchor names, with what inserting a copy of it costs.
struct Anchored {
  YamlTree tree;
  size_t size = 0;    // nodes
  int height = 0;     // levels of nesting below and including the root
};

// A collection under construction.
struct Frame {
  YamlTree node;
  std::string anchor;
  yaml_mark_t start{};
  // Starts with the collection itself; Add adds each child, keys included. For {a: [1, 2]} the
  // list has size 3 and height 2, so the mapping ends with size 5 and height 3.
  size_t size = 1;
  int height = 1;
  // Mappings: the key waiting for its value, and the keys seen so far.
  bool has_key = false;
  std::string key;
  yaml_mark_t key_mark{};
  std::unordered_map<std::string, yaml_mark_t> exact_keys;   // as written: a repeat is an error
  std::unordered_map<std::string, size_t> folded_keys;       // lower-cased: index into node.entries
};

// Builds the tree from the parser's events. The first document is built; the
// ones after it are only checked for syntax.
class Builder {
 public:
  explicit Builder(std::string_view content) : content_(content) {}

  Result<YamlTree> Run() {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return Error::New("out of memory");
    struct ParserGuard {
      yaml_parser_t* p;
      ~ParserGuard() { yaml_parser_delete(p); }
    } parser_guard{&parser};
    // The parser keeps a pointer to the text and does not copy it, so content_ must stay valid
    // until Run returns.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(content_.data()), content_.size());

    int documents = 0;
    for (;;) {
      yaml_event_t event;
      // A failed parse yields no event, so the guard that frees one comes after this check. Handle
      // copies the strings it needs, since they die with the event.
      if (yaml_parser_parse(&parser, &event) == 0) return Error::New(ParserErrorText(parser, content_));
      struct EventGuard {
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } event_guard{&event};
      if (event.type == YAML_STREAM_END_EVENT) break;
      if (event.type == YAML_DOCUMENT_START_EVENT) ++documents;
      // The count is zero until the first document starts, so the stream-start event is skipped
      // too. A syntax error in a later document still fails the whole load.
      if (documents != 1) continue;
      if (Error err = Handle(event)) return err;
    }
    return std::move(root_);
  }

 private:
  Error Handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        if (Error err = Count(1)) return err;
        YamlTree node;
        std::string text(reinterpret_cast<const char*>(s.value), s.length);
        const std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        // A key with nothing after it arrives as an empty plain scalar and becomes null, while a
        // quoted empty string stays a string.
        const bool untagged_plain = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE;
        if (untagged_plain && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) {
          node.kind = YamlTree::Kind::kNull;
        } else {
          node.kind = YamlTree::Kind::kScalar;
          node.text = std::move(text);
          // Quoted scalars and the "!" and !!str tags make a string; other
          // tags leave the text to YAML typing.
          node.plain = untagged_plain || (s.tag != nullptr && tag != "!" && tag != kStrTag);
        }
        return Add(std::move(node), 1, 1, AnchorOf(s.anchor), event.start_mark);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (Error err = Count(1)) return err;
        // Tested before the push: 256 collections may be open at once and the next is refused. The
        // bound also limits the recursion in ToDynamicValue.
        if (static_cast<int>(stack_.size()) >= kMaxDepth) {
          return Error::New("document nests deeper than " + std::to_string(kMaxDepth) + " levels at " +
                            Position(event.start_mark));
        }
        Frame frame;
        const bool map = event.type == YAML_MAPPING_START_EVENT;
        frame.node.kind = map ? YamlTree::Kind::kMap : YamlTree::Kind::kList;
        frame.anchor = AnchorOf(map ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
        frame.start = event.start_mark;
        stack_.push_back(std::move(frame));
        return Error();
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs start and end events, so the stack is not empty here. The frame is popped
        // before Add runs, because Add takes the top of the stack as the parent.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return Add(std::move(frame.node), frame.size, frame.height, frame.anchor, frame.start);
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = AnchorOf(event.data.alias.anchor);
        // An anchor is stored only once its node is complete, so an alias inside its own
        // collection, as in &a [*a], fails here unless an earlier node used the name.
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return Error::New("unknown anchor " + Quoted(name) + " at " + Position(event.start_mark));
        }
        // An alias brings its levels without pushing frames, so they are added to the open ones: a
        // subtree of height 57 inside 200 open collections makes 257 and is refused.
        if (static_cast<int>(stack_.size()) + it->second.height > kMaxDepth) {
          return Error::New("document nests deeper than " + std::to_string(kMaxDepth) + " levels at " +
                            Position(event.start_mark));
        }
        // Charged by the full subtree, before the copy is made. A list of ten scalars has size 11,
        // a list of ten aliases to it 111, and so on; the sixth such level runs past kMaxNodes.
        if (Error err = Count(it->second.size)) return err;
        return Add(YamlTree(it->second.tree), it->second.size, it->second.height, "", event.start_mark);
      }
      default:
        return Error();
    }
  }

  static std::string AnchorOf(const yaml_char_t* anchor) {
    return anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  // nodes_ only grows: it adds up the nodes built, those inserted for aliases and the copies kept
  // for anchors. A stored size has passed this check itself, so the sum cannot wrap.
  Error Count(size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) return Error::New("document expands to more than " + std::to_string(kMaxNodes) + " nodes");
    return Error();
  }

  // Places a finished node: as the root, a list item, a mapping key or a
  // mapping value. `mark` is where the node starts.
  Error Add(YamlTree node, size_t size, int height, const std::string& anchor, const yaml_mark_t& mark) {
    if (!anchor.empty()) {
      // Keeping a copy costs as much as inserting one.
      if (Error err = Count(size)) return err;
      // A name used again replaces the earlier subtree, so an alias gets the latest one before it.
      // The copy has to be taken before the node is moved into its parent.
      anchors_[anchor] = Anchored{node, size, height};
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return Error();
    }
    Frame& parent = stack_.back();
    parent.size += size;
    parent.height = std::max(parent.height, height + 1);
    if (parent.node.kind == YamlTree::Kind::kList) {
      parent.node.items.push_back(std::move(node));
      return Error();
    }
    if (!parent.has_key) {
      if (node.kind != YamlTree::Kind::kScalar && node.kind != YamlTree::Kind::kNull) {
        return Error::New("mapping key at " + Position(mark) + " is not a scalar");
      }
      parent.has_key = true;
      // A null key becomes the empty string, so ~ and "" in one mapping count as duplicates.
      // Quoting is dropped as well: 1 and "1" are the same key.
      parent.key = node.kind == YamlTree::Kind::kScalar ? std::move(node.text) : std::string();
      parent.key_mark = mark;
      return Error();
    }
    parent.has_key = false;
    auto [first, fresh] = parent.exact_keys.emplace(parent.key, parent.key_mark);
    if (!fresh) {
      return Error::New("duplicate key " + Quoted(parent.key) + " at " + Position(parent.key_mark) +
                        " (first at " + Position(first->second) + ")");
    }
    // Keys that differ only in case fold onto one entry; the later one wins.
    std::string key = AsciiLower(parent.key);
    // entries.size() is the index the push_back below will fill. Port: 1 followed by port: 2
    // leaves one entry, "port" with value 2, in the place of the first.
    auto [it, inserted] = parent.folded_keys.emplace(key, parent.node.entries.size());
    if (inserted) {
      parent.node.entries.push_back(YamlEntry{std::move(key), std::move(node)});
    } else {
      parent.node.entries[it->second].second = std::move(node);
    }
    return Error();
  }

  std::string_view content_;
  YamlTree root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t nodes_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses [-+]?digits (with "_" separators) or a 0x / 0o / 0b form.
bool ParseYamlInt(std::string_view s, int64_t& out) {
  // Underscores are dropped wherever they stand, so 1_000 reads as 1000.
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
  // The size tests ask for something after the prefix; a bare 0x stays decimal and fails at the x.
  // A leading zero alone does not change the base: 010 is 10, 0o10 is 8.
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
  // For an unsigned type from_chars takes no sign, and it never takes a base prefix, so both were
  // removed above; a second sign, as in +-5, fails. The end pointer rejects trailing text such as
  // 12ab.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  if (negative) {
    // The negative range reaches one further than the positive. A magnitude of 9223372036854775808
    // does not fit int64_t, so it is mapped to the minimum directly instead of being negated.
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
  // The grammar is checked by hand because strtod alone would also take hexadecimal floats,
  // leading blanks and words like infinity. 1. and .5 pass; a lone point and 1e do not.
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
  // Digits beyond max_len are left unread for the caller's next check to reject: a month of 123
  // reads 12 and then meets 3 instead of the dash.
  size_t start = i;
  out = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < max_len) {
    out = out * 10 + (s[i] - '0');
    ++i;
  }
  return i - start >= min_len;
}

// YAML dates and date-times: 2025-01-02, 2025-01-02T03:04:05Z,
// 2025-1-2t3:4:5.5+01:00, and "2025-01-02 03:04:05" (no zone: UTC).
bool ParseYamlTimestamp(std::string_view s, Timestamp& out) {
  // The shortest form, 2025-1-2, has eight characters; the length test also keeps the indexing
  // after it in range.
  if (s.size() < 8 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) || s[4] != '-') {
    return false;
  }
  size_t i = 0;
  int year, month, day;
  if (!ReadNumber(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadNumber(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return false;
  if (!ReadNumber(s, i, 1, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  if (static_cast<unsigned>(day) > DaysInMonth(year, month)) return false;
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
      // The first digit is worth 100,000,000 ns, so .5 gives 500,000,000. Places after the ninth
      // must still be digits but add nothing.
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
      // The T form must name its zone; 2025-01-02T03:04:05 without one is no timestamp and ends up
      // as a string.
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
  // The fraction counts forwards before 1970 too: 1969-12-31T23:59:59.5Z has utc -1 and nanos
  // 500,000,000, giving -500,000,000.
  out.unix_nanos = utc * 1'000'000'000 + nanos;
  out.utc_offset_seconds = offset;
  return true;
}

}  // namespace

// Offers the integer rules of plain scalars to other callers, underscores and base prefixes
// included; out is written only on success.
bool ParseIntText(std::string_view s, int64_t& out) { return ParseYamlInt(s, out); }

// Builder lower-cases entry keys, so key must be lower-case to match. A key present with a null
// value gives a node of kind kNull, not nullptr.
const YamlTree* YamlTree::Find(std::string_view key) const {
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Result<YamlTree> ParseYaml(const std::string& content) {
  Result<YamlTree> built = Error::New("out of memory");
  try {
    built = Builder(content).Run();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!built.ok()) return built.error();
  YamlTree tree = std::move(built).value();
  // A document holding just null, such as a lone --- line, is accepted as an empty mapping; a list
  // or a scalar at the top is refused below.
  if (tree.kind == YamlTree::Kind::kNull) {
    tree.kind = YamlTree::Kind::kMap;
  }
  if (tree.kind != YamlTree::Kind::kMap) {
    return Error::New("the top level of the document is not a mapping");
  }
  return tree;
}

// Types a plain scalar by its spelling; text that matches no rule stays a string. Only the listed
// spellings are booleans, so yes and on are strings.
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

// The plain flag set by Builder decides whether text is typed: 8080 becomes an integer, while
// "8080" in quotes stays a string.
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
