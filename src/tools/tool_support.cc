/*
 * Loads the configuration for the tools, gathering warnings from the loader and the plugin
 * settings check into one list before printing, and builds their logger.
 */
#include "tools/tool_support.h"

#include <ostream>
#include <vector>

#include "plugins/factory_settings.h"

namespace vantrel {

std::optional<Config> LoadToolConfig(const std::string& path, std::ostream& err, int* warningCount) {
  // Loader warnings come first, plugin ones after. On failure neither the warnings nor the count
  // is delivered, so `warningCount` keeps its old value.
  std::vector<ConfigWarning> warnings;
  auto loaded = LoadConfig(path, &warnings);
  if (!loaded.ok()) {
    err << "vantrel: " << loaded.error().message() << "\n";
    return std::nullopt;
  }
  for (ConfigWarning& w : CheckPluginSettings(loaded->Plugins)) warnings.push_back(std::move(w));
  for (const ConfigWarning& w : warnings) err << "warning: " << w.Text() << "\n";
  if (warningCount != nullptr) *warningCount = static_cast<int>(warnings.size());
  return std::move(loaded).value();
}

std::shared_ptr<Logger> ToolLogger() {
  auto settings = std::make_shared<LoggingSettings>();
  settings->level = "warn";
  settings->output = "stderr";
  return Logger::NewWithConfig(settings);
}

}  // namespace vantrel
