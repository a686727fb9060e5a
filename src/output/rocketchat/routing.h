// The chat output's routing: the channel a notification is posted to. The
// channel mappings decide in three passes (severity, then a pattern on the
// text, then the plugin id), each in configuration order; otherwise the
// notification's own channel, otherwise the default channel. Built once from
// the configuration and immutable afterwards, so any thread may use it. Used
// by the chat output, and by --check-config and --test, which must route
// exactly as the live service does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "logging/logger.h"
#include "output/notification.h"

namespace re2 {
class RE2;
}

namespace vantrel {

// One routing rule as configured: the configuration's own record.
using ChannelMappingConfig = ChannelMapping;

struct compiledChannelMapping {
  std::string plugin;                       // empty: does not match by plugin
  std::shared_ptr<const re2::RE2> pattern;  // null: does not match by pattern
  std::string severity;                     // lower case; empty: does not match by severity
  std::string channel;                      // never empty
};

class ChannelRouter {
 public:
  // Compiles `mappings` in order: "failed to compile channel mapping pattern
  // %q: %w". A mapping without a channel is left out and `logger` warns
  // "Skipping channel mapping with empty channel". An empty `defaultChannel`
  // means "#vantrel-alerts".
  static Result<ChannelRouter> New(const std::vector<ChannelMappingConfig>& mappings, std::string defaultChannel,
                                   const Logger& logger);

  // Target channel: the first mapping that decides in the severity, pattern
  // and plugin passes; else the notification's first channel, or its
  // channel; else the default.
  std::string Resolve(const Notification& n) const;

 private:
  std::vector<compiledChannelMapping> mappings_;
  std::string defaultChannel_;
};

}  // namespace vantrel
