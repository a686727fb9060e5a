/*
 * Supplies the three functions that the link-state descriptor points to: one builds the plugin
 * from the factory's services, one refuses bad settings without creating anything, one returns the
 * table of known keys. The tables are static, so the returned span stays valid.
 */
#include "plugins/linkstates/descriptor.h"

#include "plugins/linkstates/linkstates.h"

namespace vantrel::linkstates {
namespace {

constexpr SettingKey kFlapWindowSettings[] = {{"hours"}, {"threshold"}};

constexpr SettingKey kSettings[] = {
    {"flap_threshold"},
    {"max_events_per_interface"},
    {"max_age_hours"},
    {"snapshot_interval_seconds"},
    {"notify_uplinks_only"},
    {"flap_notifications"},
    {"flap_windows", kFlapWindowSettings},
    {"state_file"},
    {"notification_service"},
    {"notification_channel"},
    {"redis"},  // read only to refuse it (Validate)
};

}  // namespace

std::shared_ptr<Plugin> Create(const PluginConfig& config, const PluginServices& services) {
  // Options is filled by position, so these values must keep the order of its members.
  return std::make_shared<LinkStatesPlugin>(
      config.ID, LinkStatesPlugin::Options{services.clock, services.activity, services.ephemeral, services.alerts,
                                           services.stateDirectory});
}

Error Validate(const PluginConfig& config) {
  // A missing key passes, but a present null is refused because it is not a string; a null `redis`
  // below counts as unset.
  if (const DynamicValue* stateFile = config.Config.Find("state_file"); stateFile != nullptr && !stateFile->is_string()) {
    return Error::New("'state_file' must be a string");
  }
  if (const DynamicValue* redis = config.Config.Find("redis"); redis != nullptr && !redis->is_null()) {
    return Error::New("'redis' is no longer supported by the linkstates plugin; use 'state_file' snapshot persistence");
  }
  return Error::Ok();
}

std::span<const SettingKey> Settings() { return kSettings; }

}  // namespace vantrel::linkstates
