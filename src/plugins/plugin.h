// The plugin contract: every parsed message is handed to every registered
// plugin by the Registry (plugins/registry.h). Implementations: the rule plugin
// and the link-state plugin. ProcessMessage is called from many connection
// threads at once and must be thread-safe; Initialize is called once before
// registration, Shutdown once at the end.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/call_context.h"
#include "core/dynamic_value.h"
#include "core/error.h"
#include "logging/logger.h"

namespace vantrel {

// The answer of one ProcessMessage call: whether the plugin recognised the
// message, and an error that makes the registry retry.
struct ProcessResult {
  bool handled = false;
  Error error;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The id of the configuration entry the plugin was created from; constant.
  virtual std::string ID() const = 0;
  // Reads the plugin's settings from `config.Config`. An error keeps the plugin
  // out of the registry.
  virtual Error Initialize(const CallContext& ctx, PluginConfig config, std::shared_ptr<Logger> logger) = 0;
  // Handles one message. `message` is this plugin's own copy; it may change it.
  virtual ProcessResult ProcessMessage(const CallContext& ctx, MessageMap& message) = 0;
  // Releases the plugin's resources; no messages are answered afterwards.
  virtual Error Shutdown(const CallContext& ctx) = 0;
};

// The error of a plugin: "plugin " + id + ": " + message.
inline Error PluginError(const std::string& id, const std::string& message) {
  return Error::New("plugin " + id + ": " + message);
}

}  // namespace vantrel
