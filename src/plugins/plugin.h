// The plugin contract: every parsed message is handed to every registered
// plugin by the Registry (plugins/registry.h). Implementations live one per
// folder (plugins/<type>/), each with its descriptor (plugins/descriptor.h).
// ProcessMessage is called from many connection threads at once and must be
// thread-safe; Initialize is called once before registration, Shutdown once at
// the end. A plugin never delivers: it returns the notifications it found and
// the registry hands them to the output manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/dynamic_value.h"
#include "core/error.h"
#include "logging/logger.h"
#include "output/notification.h"

namespace vantrel {

// A notification a plugin found, with the record the registry logs (at error,
// with `fields` and the error added after "plugin_id") when the outputs refuse it.
struct PluginNotification {
  std::shared_ptr<Notification> notification;
  const char* failure = "Failed to send notification";
  LogFields fields;
};

// The answer of one ProcessMessage call: whether the plugin recognised the
// message, an error that makes the registry retry, and the notifications to
// deliver, in order. An empty list costs no allocation.
struct ProcessResult {
  ProcessResult() = default;
  ProcessResult(bool handled_, Error error_, std::vector<PluginNotification> notifications_ = {})
      : handled(handled_), error(std::move(error_)), notifications(std::move(notifications_)) {}

  bool handled = false;
  Error error;
  std::vector<PluginNotification> notifications;
};

// One interface as the status page shows it.
struct LinkView {
  std::string host;
  std::string interface;
  std::string vendor;    // the vendor label of its last report; "" when only loaded from the state file
  std::string status;    // "up" or "down"
  int64_t since = 0;     // seconds since the Unix epoch of the last change of status
  bool uplink = false;
  bool flapping = false;   // at least the flap threshold of changes in the flap window
  int64_t changes = 0;     // changes of status within the flap window
};

// What a plugin shows outside its folder: the status page and --check-config
// read plugins only through this.
struct PluginStatus {
  // One line on the plugin's settings (--check-config), after "plugin <id> (<type>): ".
  std::string summary;
  // Files the plugin writes; --check-config checks that each can be written.
  std::vector<std::string> stateFiles;
  // The links the plugin tracks (the status page's link table); empty for most plugins.
  std::vector<LinkView> links;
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
  // Returns at once: the notifications in the result are delivered by the caller.
  virtual ProcessResult ProcessMessage(const CallContext& ctx, MessageMap& message) = 0;
  // Releases the plugin's resources; no messages are answered afterwards.
  virtual Error Shutdown(const CallContext& ctx) = 0;
  // The plugin's neutral view at `now` (seconds since the Unix epoch); safe on
  // any thread. The default shows nothing.
  virtual PluginStatus Status(int64_t /*now*/) const { return {}; }
};

// The error of a plugin: "plugin " + id + ": " + message.
inline Error PluginError(const std::string& id, const std::string& message) {
  return Error::New("plugin " + id + ": " + message);
}

}  // namespace vantrel
