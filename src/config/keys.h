// Every configuration key, declared once: its dotted path in the file, its
// environment variable, the Config field it sets and one line of meaning. The
// YAML reader and the environment binder (config.cc), the file written by
// --init-config (default_file.cc) and the check of the README's tables
// (tests/config/keys_test.cc) all walk this one table, so adding a plain key is
// one line here and its field in config.h, whose initialiser is the default.
//
// The table reads strings, integers, booleans and maps of string to string
// (from the file) and lists of strings (from the environment). A key whose
// value has a shape of its own keeps a small reader in config.cc, looked up by
// its path: lists of mappings (`silences`, `rocketchat.channel_mappings`,
// `plugins`, whose item keys are not declared here) and `alertmanager.urls`
// (its item error names an address). Sub-mappings (`server.tls`,
// `metrics.basic_auth`, `rocketchat.aggregation`, ...) are plain dotted paths:
// the keys of one mapping sit together in the table.
//
// Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace vantrel::config_internal {

// Where a key's value lives in a Config: a function returning a reference to
// the field, of one of the types the table reads, or nothing (a key with a
// reader of its own, or a retired one).
using FieldRef = std::variant<std::monostate, std::string& (*)(Config&), int64_t& (*)(Config&), bool& (*)(Config&),
                              std::vector<std::string>& (*)(Config&),
                              std::map<std::string, std::string>& (*)(Config&)>;

struct Field {
  // The member as written in config.h, e.g. "Server.TLS.Port"; without its
  // section ("TLS.Port") it names the field in environment errors.
  std::string_view member;
  FieldRef at;
};

enum KeyFlag : unsigned {
  kEnv64 = 1u << 0,     // the variable takes the 64-bit range ("int64"); integers are 32-bit ("int") otherwise
  kInitFile = 1u << 1,  // written by --init-config
  kRetired = 1u << 2,   // known and ignored (a section that older files have); not documented
};

struct Key {
  std::string_view path;  // "server.tls.port"; top-level keys have no dot
  std::string_view env;   // "" when no environment variable sets it
  Field field;
  std::string_view meaning;
  unsigned flags = 0;
  // The default as documented when it is not the record's own value (a path
  // derived from state_directory at run time); "" otherwise.
  std::string_view shown_default = {};
  // What --init-config writes instead of the default, as YAML would read it.
  std::string_view init_value = {};
};

// Every key, in the order the reader asks for them: the file's sections in
// their order, each section's sub-mappings where they are read.
std::span<const Key> Keys();

// The key's default as the README writes it: the value of a default Config
// (an integer in decimal, "true"/"false", a string as it is, "none" for an empty
// list or map and for a key with its own reader), or `shown_default`.
std::string DefaultText(const Key& key);

// The field's name in environment errors: `field.member` without its section.
std::string_view EnvFieldName(const Key& key);

}  // namespace vantrel::config_internal
