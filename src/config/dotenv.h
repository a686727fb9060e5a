// Internal to the configuration loader: the `.env` file. One assignment per
// line, NAME=value (also "export NAME=value" and NAME: value); blank lines and
// lines starting with "#" are skipped; a value may be single-quoted (taken
// literally), double-quoted (\n, \r, \t, \", \\ escapes) or bare (cut at " #"
// and trimmed). No variable expansion: a "$" stays as written. Called from the
// one thread that loads the configuration (it changes the process environment).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel::config_internal {

// The assignments of `content` in file order, or an error naming the line that
// cannot be read.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(const std::string& content);

// Reads `path` and sets each variable that the environment does not have yet
// (an existing one, even empty, keeps its value). A missing, unreadable or
// unparsable file changes nothing and is not reported.
void LoadDotEnv(const std::string& path);

}  // namespace vantrel::config_internal
