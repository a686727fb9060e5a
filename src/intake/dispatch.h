// The per-message step shared by the TCP and UDP listeners: count the message
// as received, parse it, hand it to the plugin registry, and count and time
// the outcome in Metrics when present. Stateless; safe to call from many
// threads at once (the parser and the registry are thread-safe).
#pragma once

#include <string_view>

#include "intake/parser.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "plugins/registry.h"

namespace vantrel {

// What a listener hands to DispatchMessage; the pointees outlive the call.
struct MessageDispatch {
  Logger* logger = nullptr;      // the "server" component logger
  const Parser* parser = nullptr;
  Registry* registry = nullptr;
  Metrics* metrics = nullptr;    // may be null: counting and timing are skipped
  Metrics::Transport transport = Metrics::Transport::kTCP;
};

// How the raw bytes are framed.
enum class RawForm {
  kOctetCounted,  // a TCP frame, octet count included (Parser::ParseMessage)
  kPlain,         // one message without a count, e.g. a datagram (Parser::ParseText)
};

// Processes one raw message from `client` (the peer's address as text). A
// parse failure is logged as Error "Failed to parse syslog message" (error,
// client, raw), a plugin failure as Error "Plugin processing error" (error,
// client); both count the message as failed. A processed message is logged
// at debug level as "Message processed". When `fallbackHost` is not empty it
// fills the empty hostname of a BSD syslog message (version 0), which many
// devices send without one. Never fails.
void DispatchMessage(const MessageDispatch& d, std::string_view raw, RawForm form, std::string_view client,
                     std::string_view fallbackHost = {});

}  // namespace vantrel
