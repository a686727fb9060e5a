/*
 * Turns each tolerated mistake into one log record, in the order given; the kind of mistake
 * decides which fields join the key, and an empty suggestion is left out.
 */
#include "runtime/config_warnings.h"

namespace vantrel {

void LogConfigWarnings(const Logger& logger, const std::vector<ConfigWarning>& warnings) {
  for (const ConfigWarning& w : warnings) {
    LogFields fields = {{"key", w.key}};
    if (w.kind == ConfigWarning::Kind::kInvalidValue) {
      fields.push_back({"value", w.value});
      fields.push_back({"using", w.using_value});
    } else if (!w.did_you_mean.empty()) {
      fields.push_back({"did_you_mean", w.did_you_mean});
    }
    logger.Warn(w.Message(), std::move(fields));
  }
}

}  // namespace vantrel
