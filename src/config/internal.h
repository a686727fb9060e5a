// Internal to the configuration module: the loader's list of file extensions
// and the system-error text shared by loading and by writing the default file.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::config_internal {

// "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl",
// "tfvars", "dotenv", "env", "ini", in the order the default search tries them.
const std::vector<std::string>& SupportedExtensions();
bool IsSupportedExtension(const std::string& ext);
// The text after the last "." of the file name ("" when there is none).
std::string ExtensionOf(const std::string& path);
// "<op> <path>: <system text>", e.g. "open /x/config.yaml: no such file or directory".
Error SystemError(const std::string& op, const std::string& path, int err);

}  // namespace vantrel::config_internal
