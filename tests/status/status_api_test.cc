/*
 * Tests the status API without a network. LinksJson is called directly to check the sorting and
 * the derived fields; the routes are checked by passing requests built with Get to
 * HandleStatusRequest and inspecting the response. An empty result from that function means the
 * path is not one it serves.
 */
#include "status/status_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using ::testing::HasSubstr;

metrics_http::HttpRequest Get(std::string path, std::vector<std::pair<std::string, std::string>> query = {}) {
  metrics_http::HttpRequest req;
  req.method = "GET";
  req.path = std::move(path);
  req.query = std::move(query);
  return req;
}

// Compares names exactly, case included, and returns the first match. A missing header gives an
// empty string, which fails the comparisons below instead of ending the test.
std::string Header(const metrics_http::HttpResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// Down before up, uplinks before other ports within each, then by host and
// interface; durations count from the last change.
TEST(StatusApiTest, LinksAreSortedDownAndUplinksFirst) {
  auto link = [](std::string host, std::string ifc, std::string status, bool uplink) {
    LinkView v;
    v.host = std::move(host);
    v.interface = std::move(ifc);
    v.status = std::move(status);
    v.uplink = uplink;
    v.since = 1000;
    return v;
  };
  std::vector<PluginLinks> plugins = {
      {"a", {link("sw1", "ge-0/0/1", "up", false), link("sw1", "ge-0/0/2", "down", false)}},
      {"b", {link("sw2", "xe-0/0/1", "up", true), link("sw3", "xe-0/0/9", "down", true),
             link("sw0", "xe-0/0/3", "down", true)}},
  };
  // With every link changed at 1000 and the clock at 1042, the duration is 42 seconds; 1000
  // seconds after the epoch is 00:16:40.
  const nlohmann::json j = LinksJson(plugins, 1042);
  std::vector<std::string> order;
  for (const auto& l : j["links"]) order.push_back(l["host"].get<std::string>() + " " + l["interface"].get<std::string>());
  // The links of both plugins are merged before sorting. Of the three that are down, the uplinks
  // sw0 and sw3 come first by host, then sw1; of the two that are up, the uplink on sw2 precedes
  // sw1.
  EXPECT_EQ(order, (std::vector<std::string>{"sw0 xe-0/0/3", "sw3 xe-0/0/9", "sw1 ge-0/0/2", "sw2 xe-0/0/1",
                                             "sw1 ge-0/0/1"}));
  EXPECT_EQ(j["links"][0]["seconds"], 42);
  EXPECT_EQ(j["links"][0]["plugin"], "b");
  EXPECT_EQ(j["links"][0]["since"], "1970-01-01T00:16:40Z");
}

// The page and its files carry the headers that keep syslog text inert; the
// alerts' limit is checked; other paths are left to the caller.
TEST(StatusApiTest, RoutesHeadersAndLimits) {
  // Eight alerts go into a log that holds five, so alerts 0 to 2 drop out and "alert 7", the
  // newest, is listed first.
  auto log = std::make_shared<AlertLog>(5);
  for (int i = 0; i < 8; ++i) {
    auto n = std::make_shared<Notification>();
    n->Text = "alert " + std::to_string(i);
    log->Record(n, AlertLog::Outcome::kQueued);
  }
  StatusSources sources;
  sources.alerts = log;
  // A fixed clock keeps the responses independent of the time of the run.
  sources.now = [] { return int64_t{1'700'000'000}; };

  for (const char* path : {"/", "/status.js", "/status.css", "/api/v1/links"}) {
    SCOPED_TRACE(path);
    auto res = HandleStatusRequest(sources, Get(path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Header(*res, "Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(Header(*res, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_THAT(HandleStatusRequest(sources, Get("/"))->body, HasSubstr("<script src=\"/status.js\""));
  // Text assigned through innerHTML would be parsed as markup, so the script must not mention it.
  EXPECT_THAT(HandleStatusRequest(sources, Get("/status.js"))->body, ::testing::Not(HasSubstr("innerHTML")));

  // A null limit sends no parameter and yields all five alerts held, as does 999, which is
  // accepted although it exceeds them. count matters only where the status is 200.
  struct Case {
    const char* limit;
    int status;
    size_t count;
  };
  const Case cases[] = {{nullptr, 200, 5}, {"2", 200, 2}, {"999", 200, 5}, {"0", 400, 0}, {"-1", 400, 0},
                        {"x", 400, 0},     {"", 400, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "(none)");
    auto req = Get("/api/v1/alerts");
    if (c.limit) req.query.emplace_back("limit", c.limit);
    auto res = HandleStatusRequest(sources, req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) continue;
    auto j = nlohmann::json::parse(res->body);
    ASSERT_EQ(j["alerts"].size(), c.count);
    EXPECT_EQ(j["alerts"][0]["text"], "alert 7");
  }
  EXPECT_FALSE(HandleStatusRequest(sources, Get("/api/v1/nothing")));
  EXPECT_FALSE(HandleStatusRequest(sources, Get("/metricsx")));
}

}  // namespace
}  // namespace vantrel
