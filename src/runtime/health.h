// Readiness and the health detail served on the metrics port. Both functions
// run on the metrics server's threads, concurrently with everything else; they
// only call operations that take the components' own locks and keep no state.
// They hold the components weakly, so the metrics server never keeps the
// TCP server (which refers to the metrics) alive.
#pragma once

#include <memory>
#include <string>

#include "core/dynamic_value.h"
#include "intake/tcp_server.h"
#include "metrics/metrics.h"
#include "output/manager.h"
#include "plugins/registry.h"

namespace vantrel {

// The health detail at this moment: status "ok" while the TCP server exists and
// has not been asked to stop and every plugin runs ("degraded" otherwise), the
// version, and the state of the outputs, the TCP server and the plugins (status
// "failed" with the failed ids and their errors after a failed rebuild). The
// outputs are "unavailable" while the chat output backs off from a chat server
// that does not answer. Absent components count as
// none / stopped / zero.
ValueMap BuildHealthDetail(const std::string& version, const Manager* manager, const TCPServer* server,
                           const Registry* registry);

// Registers readiness (TCP server present and not stopping) and the health
// detail with `metrics`. Does nothing when metrics are absent.
void registerHealthCheck(const std::shared_ptr<Metrics>& metrics, const std::shared_ptr<Manager>& manager,
                         const std::shared_ptr<TCPServer>& server, const std::shared_ptr<Registry>& registry,
                         const std::string& version);

}  // namespace vantrel
