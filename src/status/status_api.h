// The operator's view on the metrics port: the status page at "/" (with
// its script and style at "/status.js" and "/status.css", built into the
// binary) and the read-only JSON API under "/api/v1/": "links",
// "alerts?limit=N", "storms", "silences" and "service". Field names are
// documented in the README; nothing secret (tokens, webhook paths) is ever
// put in an answer.
//
// Called by the metrics server on its one thread (Metrics::SetExtraHandler),
// after the password check. Each answer copies what it needs under the
// components' own locks and renders outside them; no lock of ours exists.
// Holds the components weakly: the metrics server must not keep them alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/http_server.h"
#include "output/aggregator.h"
#include "output/alert_log.h"
#include "output/silence/silencer.h"
#include "plugins/registry.h"

namespace vantrel {

struct StatusSources {
  std::weak_ptr<Registry> registry;      // the link-state plugins are found among its plugins
  std::weak_ptr<AlertLog> alerts;
  std::weak_ptr<Aggregator> aggregator;  // expired: no storms
  std::weak_ptr<Silencer> silencer;      // expired: no silences
  // The service's own state for "/api/v1/service"; null: {}.
  std::function<nlohmann::json()> service;
  // Seconds since the Unix epoch; null: the system clock.
  std::function<int64_t()> now;
};

// One link-state plugin's interfaces with the plugin's id.
struct PluginLinks {
  std::string plugin;
  std::vector<LinkView> links;
};

// The JSON bodies, also used by the tests. Links are sorted down first,
// uplinks first within each status, then by host and interface.
nlohmann::json LinksJson(std::vector<PluginLinks> plugins, int64_t now);
// The alerts answer as JSON text, strings escaped by core/json.h.
std::string AlertsJson(const std::vector<AlertLog::Entry>& entries);
nlohmann::json StormsJson(const std::vector<StormView>& storms, int64_t now);
nlohmann::json SilencesJson(const std::vector<Silencer::Entry>& entries, int64_t nowNanos);

// Alerts answered when no limit is asked for.
inline constexpr size_t kDefaultAlertLimit = 100;

// The page, its files and the API; nullopt for any other path (the caller
// answers 404). A wrong "limit" answers 400.
std::optional<metrics_http::HttpResponse> HandleStatusRequest(const StatusSources& sources,
                                                              const metrics_http::HttpRequest& req);

// The embedded page files (generated at build time from src/status/page/).
extern const char* const kStatusPageHtml;
extern const char* const kStatusPageScript;
extern const char* const kStatusPageStyle;

}  // namespace vantrel
