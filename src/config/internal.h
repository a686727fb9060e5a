// Internal to the configuration module: the loader's list of file extensions
// shared by loading and by writing the default file.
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

}  // namespace vantrel::config_internal
