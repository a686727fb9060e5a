// The reload task: on SIGHUP it reads the configuration file again, applies a
// changed global log level, validates and applies the plugin entries, reads
// the TLS certificate and key again, replaces the configured silences, and publishes the new Config in the
// ConfigHolder. Nothing else of a new Config
// takes effect while running. The task owns its thread: it ends when the
// start-up context is cancelled (a reload under way finishes first) and the
// owner joins it with Join or by destruction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "runtime/config_holder.h"
#include "runtime/mailbox.h"

namespace vantrel {

// What a reload needs of the plugin side (the registry and its factory).
struct PluginReloadHooks {
  // Checks the new entries without changing anything.
  std::function<Error(const std::vector<PluginConfig>&)> validate;
  // Brings the running plugins in line with the entries.
  std::function<Error(const CallContext&, const std::vector<PluginConfig>&)> reload;
  // The mistakes in the entries' settings that the plugin types tolerate.
  std::function<std::vector<ConfigWarning>(const std::vector<PluginConfig>&)> checkSettings;
  // Loads the TLS listener's certificate and key of the new configuration;
  // on failure the listener keeps the ones it has. Unset without TLS.
  std::function<Error(const Config&)> certificates;
  // Checks the new `silences:` entries without changing anything; a failure
  // refuses the whole reload (the running silences stay).
  std::function<Error(const Config&)> checkSilences;
  // Replaces the configured silences by the new ones (already checked).
  std::function<void(const Config&)> applySilences;
  // Told of every reload's outcome: true when it completed.
  std::function<void(bool ok)> outcome;
};

class ReloadTask {
 public:
  // Starts the task. `path` is the --config value used for every reload.
  ReloadTask(CallContext ctx, std::shared_ptr<Mailbox<int>> queue, std::shared_ptr<Logger> logger,
             std::shared_ptr<ConfigHolder> holder, std::string path, PluginReloadHooks hooks);
  ~ReloadTask();
  ReloadTask(const ReloadTask&) = delete;
  ReloadTask& operator=(const ReloadTask&) = delete;

  // Waits for the task to end (after the context was cancelled). Idempotent.
  void Join();

  // One reload, as the task performs it on SIGHUP.
  static void ReloadOnce(Logger& logger, ConfigHolder& holder, const std::string& path,
                         const PluginReloadHooks& hooks);

 private:
  std::thread thread_;
};

}  // namespace vantrel
