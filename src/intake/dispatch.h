// The per-message step shared by the TCP and UDP listeners: count the message
// as received, parse it, hand it to the plugin registry, and count and time
// the outcome in Metrics when present. A DispatchBatch does this for the
// messages of one read on the reading thread, so the registry's table, the
// clock and the shared counters are touched once per read or once per
// plugin, not several times per message; the counts reach Metrics when the
// batch ends. One batch per thread at a time; many threads may run batches
// at once (the parser and the registry are thread-safe).
#pragma once

#include <chrono>
#include <optional>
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

class DispatchBatch {
 public:
  explicit DispatchBatch(const MessageDispatch& d);
  DispatchBatch(const DispatchBatch&) = delete;
  DispatchBatch& operator=(const DispatchBatch&) = delete;
  ~DispatchBatch();  // adds the counts to Metrics

  // Processes one raw message from `client` (the peer's address as text). A
  // parse failure is logged as Error "Failed to parse syslog message" (error,
  // client, raw), a plugin failure as Error "Plugin processing error" (error,
  // client); both count the message as failed. A processed message is logged
  // at debug level as "Message processed". When `fallbackHost` is not empty it
  // fills the empty hostname of a BSD syslog message (version 0), which many
  // devices send without one. Never fails.
  void Dispatch(std::string_view raw, RawForm form, std::string_view client, std::string_view fallbackHost = {});
  // A message that never reached the parser (oversized, cut, a framing
  // error): `received` says whether it also counts as received.
  void CountFailed(bool received);

 private:
  const MessageDispatch& d_;
  Registry::Batch registry_;
  std::optional<Metrics::IntakeTally> tally_;  // when metrics are kept
  // The end of the last message's processing: the next one's processing
  // starts there, so each message costs one clock read more than its plugins.
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vantrel
