// Internal to the configuration loader: a YAML document read into a small tree
// whose mapping keys are folded to lower case at every depth (also inside list
// entries and plugin `config` maps), and the YAML typing of plain scalars
// (null, bool, int, float, date/date-time, string) used to turn plugin settings
// into DynamicValues. The document is read with libyaml, which refuses every
// syntax error (an unterminated quote, a tab or a wrong indentation) instead of
// guessing; a key written twice in one mapping is refused here. Pure
// functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dynamic_value.h"
#include "core/error.h"

namespace vantrel::config_internal {

struct YamlEntry;

struct YamlTree {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  // kScalar: the scalar's text as written; `plain` when it was neither quoted
  // nor tagged as a string, so that YAML typing applies to it.
  std::string text;
  bool plain = false;
  std::vector<YamlTree> items;                               // kList
  std::vector<YamlEntry> entries;                            // kMap, keys lower-cased, unique

  // The entry under the lower-case `key`, or nullptr.
  const YamlTree* Find(std::string_view key) const;
};

// One mapping entry; a named pair so that the tree may hold its own type.
struct YamlEntry {
  std::string first;
  YamlTree second;
};

// Parses `content`; the first YAML document is built, later ones are only
// checked for syntax. An empty document gives an empty map. Errors carry the
// YAML reader's message with the line and column (the caller adds "While
// parsing config: "). Keys that differ only in letter case fold onto one entry
// (the later value wins); the same key written twice is an error.
Result<YamlTree> ParseYaml(const std::string& content);

// The value of a plain scalar by YAML's typing: null, bool, int, float,
// timestamp (dates and date-times) or, failing all of those, the string.
DynamicValue ResolvePlainScalar(const std::string& text);

// The whole subtree as a DynamicValue (maps become ValueMaps).
DynamicValue ToDynamicValue(const YamlTree& tree);

// Integer text: [-+]? then decimal digits, or 0x / 0o / 0b digits; "_" may
// separate digits. False when malformed or outside the 64-bit range.
bool ParseIntText(std::string_view s, int64_t& out);

}  // namespace vantrel::config_internal
