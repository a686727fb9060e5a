// Internal to the configuration loader: the `.env` file. One assignment per
// line, NAME=value (also "export NAME=value" and NAME: value); blank lines and
// lines starting with "#" are skipped; a value may be single-quoted (taken
// literally), double-quoted (\n, \r, \t, \", \\ escapes) or bare (cut at " #"
// and trimmed). No variable expansion: a "$" stays as written. The values are
// handed to the loader and never put into the process environment, which
// other threads read concurrently. Pure functions, thread-safe.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vantrel::config_internal {

// The assignments of `content` in file order, or an error naming the line that
// cannot be read.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(const std::string& content);

// The variables of the file at `path`; the first assignment of a name counts.
// A missing, unreadable or unparsable file gives none and is not reported.
std::map<std::string, std::string> ReadDotEnv(const std::string& path);

}  // namespace vantrel::config_internal
