#include "status/status_api.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/timestamp.h"
#include "output/silence/silence_json.h"

namespace vantrel {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::string SecondsText(int64_t unixSeconds) {
  return Timestamp{unixSeconds * kNanosPerSecond, 0}.ToRFC3339();
}

std::string NanosText(int64_t unixNanos) { return Timestamp{unixNanos, 0}.ToRFC3339(); }

int64_t SystemSeconds() { return Timestamp::Now().unix_nanos / kNanosPerSecond; }

metrics_http::HttpResponse Reply(int status, std::string contentType, std::string body) {
  metrics_http::HttpResponse res;
  res.status = status;
  res.content_type = std::move(contentType);
  res.body = std::move(body);
  // Text from syslog is shown, never run: no script but our own, no framing.
  res.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

metrics_http::HttpResponse JsonReply(const nlohmann::json& j) {
  // Invalid UTF-8 from syslog is replaced rather than refused.
  return Reply(200, "application/json", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::vector<PluginLinks> CollectLinks(const Registry& registry, int64_t now) {
  std::vector<PluginLinks> out;
  for (const std::shared_ptr<Plugin>& p : registry.Plugins()) {
    PluginStatus status = p->Status(now);
    if (!status.links.empty()) out.push_back({p->ID(), std::move(status.links)});
  }
  return out;
}

// "limit": absent gives the default; a whole number from 1 is capped at the
// ring's size; anything else is nullopt.
std::optional<size_t> AlertLimit(const metrics_http::HttpRequest& req, size_t capacity) {
  std::optional<std::string> given = req.Query("limit");
  if (!given) return std::min(kDefaultAlertLimit, capacity);
  size_t n = 0;
  const char* end = given->data() + given->size();
  auto [ptr, ec] = std::from_chars(given->data(), end, n);
  if (ec != std::errc() || ptr != end || n == 0) return std::nullopt;
  return std::min(n, capacity);
}

std::optional<metrics_http::HttpResponse> HandleApi(const StatusSources& src, const metrics_http::HttpRequest& req,
                                                    std::string_view what) {
  const int64_t now = src.now ? src.now() : SystemSeconds();
  if (what == "links") {
    auto registry = src.registry.lock();
    return JsonReply(LinksJson(registry ? CollectLinks(*registry, now) : std::vector<PluginLinks>{}, now));
  }
  if (what == "alerts") {
    auto log = src.alerts.lock();
    std::optional<size_t> limit = AlertLimit(req, log ? log->capacity() : AlertLog::kDefaultCapacity);
    if (!limit) return Reply(400, "text/plain; charset=utf-8", "limit must be a whole number from 1\n");
    return Reply(200, "application/json", AlertsJson(log ? log->Recent(*limit) : std::vector<AlertLog::Entry>{}));
  }
  if (what == "storms") {
    auto aggregator = src.aggregator.lock();
    return JsonReply(StormsJson(aggregator ? aggregator->Storms() : std::vector<StormView>{}, now));
  }
  if (what == "silences") {
    auto silencer = src.silencer.lock();
    return JsonReply(SilencesJson(silencer ? silencer->List() : std::vector<Silencer::Entry>{},
                                  now * kNanosPerSecond));
  }
  if (what == "service") return JsonReply(src.service ? src.service() : nlohmann::json::object());
  return std::nullopt;
}

}  // namespace

nlohmann::json LinksJson(std::vector<PluginLinks> plugins, int64_t now) {
  struct Row {
    const std::string* plugin;
    LinkView* link;
  };
  std::vector<Row> rows;
  for (PluginLinks& p : plugins) {
    for (LinkView& l : p.links) rows.push_back({&p.plugin, &l});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::make_tuple(a.link->status != "down", !a.link->uplink, std::cref(a.link->host),
                           std::cref(a.link->interface), std::cref(*a.plugin)) <
           std::make_tuple(b.link->status != "down", !b.link->uplink, std::cref(b.link->host),
                           std::cref(b.link->interface), std::cref(*b.plugin));
  });
  nlohmann::json links = nlohmann::json::array();
  for (const Row& r : rows) {
    const LinkView& l = *r.link;
    links.push_back({{"plugin", *r.plugin},
                     {"host", l.host},
                     {"interface", l.interface},
                     {"vendor", l.vendor},
                     {"status", l.status},
                     {"since", SecondsText(l.since)},
                     {"seconds", std::max<int64_t>(now - l.since, 0)},
                     {"uplink", l.uplink},
                     {"flapping", l.flapping},
                     {"changes", l.changes}});
  }
  return {{"links", std::move(links)}};
}

std::string AlertsJson(const std::vector<AlertLog::Entry>& entries) {
  // Written directly with the system's JSON writer: the busiest answer, up
  // to a thousand entries, without building a document first.
  std::string out = "{\"alerts\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const AlertLog::Entry& e = entries[i];
    if (i > 0) out.push_back(',');
    const std::string time = NanosText(e.time);
    const std::pair<const char*, std::string_view> fields[] = {
        {"{\"time\":", time},  {",\"plugin\":", e.plugin},
        {",\"rule\":", e.rule},             {",\"host\":", e.host},
        {",\"channel\":", e.channel},       {",\"severity\":", e.severity},
        {",\"text\":", e.text},             {",\"outcome\":", AlertLog::OutcomeName(e.outcome)},
    };
    for (const auto& [key, value] : fields) {
      out.append(key);
      AppendJsonString(out, value);
    }
    out.push_back('}');
  }
  out.append("]}\n");
  return out;
}

nlohmann::json StormsJson(const std::vector<StormView>& storms, int64_t now) {
  nlohmann::json out = nlohmann::json::array();
  for (const StormView& s : storms) {
    out.push_back({{"text", s.text},
                   {"plugin", s.plugin},
                   {"channel", s.channel},
                   {"count", s.count},
                   {"hosts", s.hosts},
                   {"since", SecondsText(now - s.seconds)},
                   {"seconds", s.seconds}});
  }
  return {{"storms", std::move(out)}};
}

nlohmann::json SilencesJson(const std::vector<Silencer::Entry>& entries, int64_t nowNanos) {
  nlohmann::json out = nlohmann::json::array();
  for (const Silencer::Entry& e : entries) {
    if (!e.silence || e.silence->EndedAt(nowNanos)) continue;
    nlohmann::json j = SilenceToJson(e.silence->Definition());
    j["active"] = e.active;
    j["configured"] = e.configured;
    j["held"] = e.held;
    out.push_back(std::move(j));
  }
  return {{"silences", std::move(out)}};
}

std::optional<metrics_http::HttpResponse> HandleStatusRequest(const StatusSources& sources,
                                                              const metrics_http::HttpRequest& req) {
  if (req.path == "/" || req.path == "/index.html") return Reply(200, "text/html; charset=utf-8", kStatusPageHtml);
  if (req.path == "/status.js") return Reply(200, "text/javascript; charset=utf-8", kStatusPageScript);
  if (req.path == "/status.css") return Reply(200, "text/css; charset=utf-8", kStatusPageStyle);
  constexpr std::string_view kApi = "/api/v1/";
  if (req.path.starts_with(kApi)) return HandleApi(sources, req, std::string_view(req.path).substr(kApi.size()));
  return std::nullopt;
}

}  // namespace vantrel
