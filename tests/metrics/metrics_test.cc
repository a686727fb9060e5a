/*
 * Checks the metrics server from outside, with HTTP requests over loopback, and the process-wide
 * shared metrics it also shows. A Fixture starts a Metrics on a free port and captures its log; a
 * test then updates counters or installs callbacks, fetches a page and looks for exact lines in
 * it. Counters kept by a Metrics start at zero for each Fixture, but the shared ones live as long
 * as the process, so tests compare those with their getters or with a value read before. The
 * shutdown tests hold a request open inside a readiness callback to fix the order of events.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/shared_metrics.h"
#include "support/basic_auth_util.h"
#include "support/net_util.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A running Metrics on a free port, with its log captured.
struct Fixture {
  std::shared_ptr<MemoryLogWriter> log = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Metrics> metrics;
  // Stays 0 if no attempt managed to bind. A constructor can't end the test, so tests check this
  // themselves before going on.
  int port = 0;

  // The settings are taken by value because each attempt overwrites Port; whatever port the caller
  // set is not used.
  explicit Fixture(MetricsSettings settings = {}) {
    auto logger = Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log)->ForComponent("metrics");
    // The chosen port may be taken by someone else between choosing and binding.
    for (int attempt = 0; attempt < 5 && port == 0; attempt++) {
      settings.Port = testsupport::FreePort();
      auto made = Metrics::NewMetrics(settings, logger);
      EXPECT_TRUE(made.ok()) << made.error().message();
      // Refused settings would be refused again, so there is no retry, and metrics stays null.
      if (!made.ok()) return;
      metrics = *made;
      // A failed bind is no error from NewMetrics but shows as port 0, which keeps the loop going
      // for up to five attempts. The next attempt's holder then replaces this one.
      port = metrics->BoundPort();
    }
    EXPECT_NE(port, 0) << log->Text();
  }

  // Makes a new client, and so a new connection, per call. The timeouts turn a stuck server into a
  // failed request instead of a test that hangs.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // A request without an answer is reported and gives an empty string, so the caller's own checks
  // fail too without reading a missing response. A status other than 200 is reported as well, but
  // the body is still returned.
  std::string Page(const std::string& path = "/metrics") const {
    auto res = Client().Get(path);
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib accept a gzip header only, so a raw
  // deflate or zlib body would fail.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced: with 16000
    // left of 16384, 384 bytes are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // The loop also ends on an error. Cut-off input, for instance, runs out without reaching the end
  // marker and is caught here.
  EXPECT_EQ(rc, Z_STREAM_END) << "not one gzip stream";
  return out;
}

TEST(MetricsTest, PageListsEveryMetricWithHelpAndType) {
  MetricsSettings settings;
  settings.Version = "1.2.3";
  Fixture f(settings);
  ASSERT_NE(f.port, 0);
  f.metrics->MessageReceived();
  f.metrics->MessageReceived();
  f.metrics->MessageReceived();
  f.metrics->MessageProcessed();
  f.metrics->MessageFailed();
  f.metrics->ObserveProcessingTime(std::chrono::milliseconds(3));
  std::string page = f.Page();

  struct Want {
    const char* name;
    const char* type;
    const char* help;
  };
  const Want wants[] = {
      {"vantrel_uptime_seconds", "gauge", "The uptime of the vantrel service in seconds"},
      {"vantrel_messages_received_total", "counter", "The total number of syslog messages received"},
      {"vantrel_messages_processed_total", "counter", "The total number of messages successfully processed"},
      {"vantrel_messages_failed_total", "counter", "The total number of messages that failed processing"},
      {"rocketchat_send_success_total", "counter", "The total number of messages successfully sent to RocketChat"},
      {"rocketchat_send_failure_total", "counter", "The total number of failed RocketChat send attempts"},
      {"vantrel_messages_buffered", "gauge", "The current number of messages buffered for delivery (memory + disk)"},
      {"vantrel_buffer_size_bytes", "gauge", "The current size of the message buffer in bytes (memory + disk)"},
      {"vantrel_message_processing_seconds", "histogram", "The time taken to process messages"},
  };
  // The two rocketchat counters must be listed even though this test never touches them.
  for (const Want& w : wants) {
    EXPECT_THAT(page, HasSubstr(std::string("# HELP ") + w.name + " " + w.help + "\n")) << w.name;
    EXPECT_THAT(page, HasSubstr(std::string("# TYPE ") + w.name + " " + w.type + "\n")) << w.name;
  }
  // The newline in front ties the match to the start of a line, so the HELP and TYPE lines, which
  // also hold the name, can't satisfy it.
  EXPECT_THAT(page, HasSubstr("\nvantrel_messages_received_total 3\n"));
  EXPECT_THAT(page, HasSubstr("\nvantrel_messages_processed_total 1\n"));
  EXPECT_THAT(page, HasSubstr("\nvantrel_messages_failed_total 1\n"));
  // The uptime task sets the gauge only at its first tick, 15 seconds in.
  EXPECT_THAT(page, HasSubstr("\nvantrel_uptime_seconds 0\n"));

  // Buckets of the processing-time histogram; 3 ms falls into 0.005 and up.
  const char* buckets[] = {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                           "0.5",   "1",     "2.5",  "5",     "10",   "+Inf"};
  // Buckets are cumulative: the single 3 ms value is missing from 0.001 but counted in 0.005 and
  // each larger one, up to +Inf.
  for (const char* le : buckets) {
    std::string count = std::string(le) == "0.001" ? "0" : "1";
    EXPECT_THAT(page,
                HasSubstr(std::string("vantrel_message_processing_seconds_bucket{le=\"") + le + "\"} " + count + "\n"))
        << le;
  }
  EXPECT_THAT(page, HasSubstr("vantrel_message_processing_seconds_sum 0.003\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_message_processing_seconds_count 1\n"));

  // The two labelled families have no series until used.
  EXPECT_THAT(page, Not(HasSubstr("vantrel_plugin_errors_total")));
  EXPECT_THAT(page, Not(HasSubstr("vantrel_plugin_processing_seconds")));

  // Process and run-time statistics.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds",
                           "vantrel_runtime_threads", "vantrel_runtime_heap_allocated_bytes"}) {
    EXPECT_THAT(page, HasSubstr(std::string("# TYPE ") + name + " ")) << name;
    // The values differ from run to run, so only their form is checked. A minus sign or NaN would
    // not match.
    EXPECT_TRUE(std::regex_search(page, std::regex(std::string("\n") + name + " [0-9.e+]+\n"))) << name;
  }
  EXPECT_THAT(page, HasSubstr("\nvantrel_build_info{version=\"1.2.3\"} 1\n"));
  std::smatch start;
  ASSERT_TRUE(std::regex_search(page, start, std::regex("\nprocess_start_time_seconds ([0-9.e+]+)\n")));
  double started = std::stod(start[1]);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack allows for rounding in the start time. The lower bound takes the test
  // process to be less than an hour old.
  EXPECT_LT(started, now + 1);
  EXPECT_GT(started, now - 3600);
}

TEST(MetricsTest, PluginFamiliesShowSeriesOncePerPluginWithTheirBuckets) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  f.metrics->PluginError("rules-a");
  f.metrics->PluginError("rules-a");
  f.metrics->PluginError("links");
  // 20 ms lies above 0.01 and within 0.025, which is where the bucket count below steps from 0 to
  // 1.
  f.metrics->ObservePluginProcessingTime("rules-a", std::chrono::milliseconds(20));
  std::string page = f.Page();
  EXPECT_THAT(page, HasSubstr("# HELP vantrel_plugin_errors_total The total number of plugin errors\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE vantrel_plugin_errors_total counter\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_errors_total{plugin=\"rules-a\"} 2\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_errors_total{plugin=\"links\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("# HELP vantrel_plugin_processing_seconds The time taken by each plugin to process "
                              "messages\n"));
  EXPECT_THAT(page, HasSubstr("# TYPE vantrel_plugin_processing_seconds histogram\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_processing_seconds_bucket{plugin=\"rules-a\",le=\"0.01\"} 0\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_processing_seconds_bucket{plugin=\"rules-a\",le=\"0.025\"} 1\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_processing_seconds_bucket{plugin=\"rules-a\",le=\"1\"} 1\n"));
  // Plugin buckets stop at 1 before +Inf, whereas those for whole messages go on to 10.
  EXPECT_THAT(page, Not(HasSubstr("vantrel_plugin_processing_seconds_bucket{plugin=\"rules-a\",le=\"2.5\"}")));
  // This plugin only had an error counted. A series in one family does not create one in the
  // other.
  EXPECT_THAT(page, Not(HasSubstr("vantrel_plugin_processing_seconds_bucket{plugin=\"links\"")));
}

TEST(MetricsTest, SharedMetricsAppearWithTheirCurrentValues) {
  // Set before any Metrics exists, to show that the values belong to the process and are picked up
  // by a server started later.
  SetBufferedMessages(42);
  SetBufferedBytes(1234567);
  Fixture f;
  ASSERT_NE(f.port, 0);
  RocketChatSendFailure();
  std::string page = f.Page();
  EXPECT_THAT(page, HasSubstr("\nvantrel_messages_buffered 42\n"));
  EXPECT_THAT(page, HasSubstr("\nvantrel_buffer_size_bytes 1234567\n"));
  std::smatch m;
  // Other tests in the same process may have raised this counter already, so the page is compared
  // with the getter and not with a fixed number.
  ASSERT_TRUE(std::regex_search(page, m, std::regex("\nrocketchat_send_failure_total ([0-9]+)\n")));
  EXPECT_EQ(std::stod(m[1]), RocketChatSendFailureValue());
  EXPECT_GE(RocketChatSendFailureValue(), 1);
  // The setters on the object write to the same process-wide gauges, so the free functions must
  // see the new values.
  f.metrics->SetMessagesBuffered(7);
  f.metrics->SetBufferSize(70);
  EXPECT_EQ(BufferedMessagesValue(), 7);
  EXPECT_EQ(BufferedBytesValue(), 70);
}

TEST(MetricsTest, CountersAddUpUnderConcurrentUpdates) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        f.metrics->MessageReceived();
        f.metrics->ObserveProcessingTime(std::chrono::microseconds(100));
        // True for i = 0, 100, up to 900, which is 10 times per thread and 80 over the eight
        // threads.
        if (i % 100 == 0) f.metrics->PluginError("p");
      }
    });
  }
  // Scrapes while the counters move.
  for (int i = 0; i < 5; i++) f.Page();
  // The exact totals can be asked for only after the join; the pages fetched before it may show
  // any state in between.
  for (auto& t : threads) t.join();
  std::string page = f.Page();
  EXPECT_THAT(page, HasSubstr("\nvantrel_messages_received_total 8000\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_message_processing_seconds_count 8000\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_plugin_errors_total{plugin=\"p\"} 80\n"));
}

// A tally added at once shows the same page as the same messages counted one
// by one, bucket bounds included (a value on a bound is in that bucket).
TEST(MetricsTest, IntakeTallyAddsUpLikeSingleUpdates) {
  // Chosen around the bounds: 100 µs and exactly 1 ms both count in 0.001, 30 ms first counts in
  // 0.05, and 11 s is beyond the last bound and shows in +Inf alone.
  const std::vector<std::chrono::nanoseconds> times{std::chrono::microseconds(100), std::chrono::milliseconds(1),
                                                    std::chrono::milliseconds(30), std::chrono::seconds(11)};
  // Two servers in one process, each with message counters of its own; otherwise the two pages
  // could not be compared.
  Fixture single, tallied;
  ASSERT_NE(single.port, 0);
  ASSERT_NE(tallied.port, 0);
  Metrics::IntakeTally tally;
  for (auto t : times) {
    single.metrics->MessageReceived();
    single.metrics->MessageParsed(Metrics::Transport::kUDP, Metrics::Format::kRFC3164);
    single.metrics->ObserveProcessingTime(t);
    single.metrics->MessageProcessed();
    tally.Received();
    tally.Parsed(Metrics::Transport::kUDP, Metrics::Format::kRFC3164);
    tally.ObserveProcessingTime(t);
    tally.Processed();
  }
  // A fifth message that fails, with no format and no time: received goes to 5, while processed
  // and the histogram count stay at 4.
  single.metrics->MessageReceived();
  single.metrics->MessageFailed();
  tally.Received();
  tally.Failed();
  tallied.metrics->Add(tally);
  // Add empties the tally it is given, so a caller can go on filling the same object without
  // counting anything twice.
  EXPECT_TRUE(tally.empty());
  tallied.metrics->Add(tally);  // adding an empty tally changes nothing

  // Keeps the sample lines of the message metrics. Comment lines start with # and fall out, as do
  // the process statistics, which may change between the two requests.
  auto intakeLines = [](const std::string& page) {
    std::string out;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (line.rfind("vantrel_message", 0) == 0) out += line + "\n";
    }
    return out;
  };
  const std::string expected = intakeLines(single.Page());
  // Fixed numbers are checked first; without them two pages that both lacked these lines would
  // count as equal.
  EXPECT_THAT(expected, HasSubstr("vantrel_message_processing_seconds_bucket{le=\"0.001\"} 2\n"));
  EXPECT_THAT(expected, HasSubstr("vantrel_messages_by_transport_total{format=\"rfc3164\",transport=\"udp\"} 4"));
  EXPECT_EQ(intakeLines(tallied.Page()), expected);
}

// The activity counters are found by their label values from many threads
// at once; each series is made once and counts every call.
TEST(MetricsTest, ActivityCountersAddUpPerSeriesUnderConcurrentUse) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        // Each of the two rules gets 500 of a thread's 1000 calls, so four threads give 2000 per
        // series. LinkEvent does not alternate and reaches 4000.
        f.metrics->RuleMatched("sys", i % 2 == 0 ? "ssh" : "oom");
        f.metrics->Notified("sys", "#ops", i % 2 == 0 ? "warning" : "critical");
        f.metrics->LinkEvent("links", "cisco", "down");
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string page = f.Page();
  EXPECT_THAT(page, HasSubstr("vantrel_rule_matches_total{plugin=\"sys\",rule=\"ssh\"} 2000\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_rule_matches_total{plugin=\"sys\",rule=\"oom\"} 2000\n"));
  // Labels are printed in name order, not in the order of the arguments: channel comes before
  // plugin here, though the call passes the plugin first.
  EXPECT_THAT(page,
              HasSubstr("vantrel_notifications_total{channel=\"#ops\",plugin=\"sys\",severity=\"critical\"} 2000\n"));
  EXPECT_THAT(page, HasSubstr("vantrel_link_events_total{plugin=\"links\",status=\"down\",vendor=\"cisco\"} 4000\n"));
}

TEST(MetricsTest, MetricsPathDefaultsAndCanBeChanged) {
  MetricsSettings empty;
  // An empty path is taken as /metrics, which both the request and the log line confirm.
  empty.Path = "";
  Fixture a(empty);
  ASSERT_NE(a.port, 0);
  EXPECT_THAT(a.Page("/metrics"), HasSubstr("# TYPE vantrel_uptime_seconds gauge"));
  EXPECT_TRUE(a.log->Contains({"Starting metrics server", "port=" + std::to_string(a.port), "path=/metrics"}))
      << a.log->Text();

  MetricsSettings custom;
  custom.Path = "/prom";
  Fixture b(custom);
  ASSERT_NE(b.port, 0);
  EXPECT_THAT(b.Page("/prom"), HasSubstr("# TYPE vantrel_uptime_seconds gauge"));
  // A custom path replaces the default one; the page is not served under both.
  auto res = b.Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(MetricsTest, PageIsGzippedOnlyWhenTheClientAsks) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  struct Case {
    const char* accept;  // nullptr: no header
    bool gzip;
  };
  // The coding name is matched in any case, * covers gzip, and a weight of 0 counts as a refusal
  // even though the name is there.
  const Case cases[] = {
      {nullptr, false},    {"gzip", true},      {"GZIP", true}, {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false}, {"identity", false}, {"*", true},    {"gzip, br", true},
      {"br", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    httplib::Client client = f.Client();
    // Otherwise the client would unpack the body itself, and Gunzip would be handed plain text.
    client.set_decompress(false);
    httplib::Headers headers;
    if (c.accept != nullptr) headers.emplace("Accept-Encoding", c.accept);
    auto res = client.Get("/metrics", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    if (c.gzip) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
      EXPECT_THAT(Gunzip(res->body), HasSubstr("# TYPE vantrel_uptime_seconds gauge\n"));
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding"));
      EXPECT_THAT(res->body, HasSubstr("# TYPE vantrel_uptime_seconds gauge\n"));
    }
  }
}

// Every method is answered alike.
const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

// Anything not named above the last line goes out as OPTIONS, so a method added to kMethods needs
// a branch here. The methods that carry a body send an empty one.
httplib::Result Send(httplib::Client& c, const std::string& method, const std::string& path) {
  if (method == "GET") return c.Get(path);
  if (method == "POST") return c.Post(path, "", "text/plain");
  if (method == "PUT") return c.Put(path, "", "text/plain");
  if (method == "DELETE") return c.Delete(path);
  if (method == "PATCH") return c.Patch(path, "", "text/plain");
  return c.Options(path);
}

TEST(MetricsTest, ReadyAnswersEveryMethodByTheReadinessCheck) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // The order matters: a callback stays set on the fixture, so the mode without one has to come
  // first.
  for (int m : {0, 1, 2}) {  // no callback, ready, not ready
    if (m == 1) f.metrics->SetReadinessCheck([] { return true; });
    if (m == 2) f.metrics->SetReadinessCheck([] { return false; });
    for (const char* method : kMethods) {
      SCOPED_TRACE(std::string(method) + " mode " + std::to_string(m));
      httplib::Client c = f.Client();
      auto res = Send(c, method, "/ready");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      if (m == 2) {
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->body, "{\"status\":\"not_ready\"}\n");
      } else {
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "{\"status\":\"ready\"}\n");
      }
    }
  }
}

TEST(MetricsTest, ReadinessCheckThatThrowsCountsAsNotReady) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // The return type must be written out: a lambda that only throws would otherwise return void,
  // which is no readiness answer. The exception has to end as a 503 and not leave the server
  // thread.
  f.metrics->SetReadinessCheck([]() -> bool { throw std::runtime_error("boom"); });
  auto res = f.Client().Get("/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

TEST(MetricsTest, HealthWithoutDetailHasStatusAndTimestamp) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    httplib::Client c = f.Client();
    auto res = Send(c, method, "/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    ASSERT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
    // Compact, keys in byte order, local time with whole seconds and an offset.
    EXPECT_TRUE(std::regex_match(
        res->body,
        std::regex(R"re(\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\n)re")))
        << res->body;
    // The object must hold just the two keys; further ones come from a health detail callback,
    // which is not set here.
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j.size(), 2u);
  }
}

TEST(MetricsTest, HealthDetailReplacesAndAddsKeys) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // Keys of the returned map are laid over the default answer: status replaces "ok", version and
  // components are added, and timestamp, which is not returned, stays.
  f.metrics->SetHealthDetail([] {
    ValueMap components{{"tcp_server", ValueMap{{"status", "running"}}}, {"note", "<a&b>"}};
    return ValueMap{{"status", "degraded"}, {"version", "1.0"}, {"components", components}};
  });
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    httplib::Client c = f.Client();
    auto res = Send(c, method, "/health");
    ASSERT_TRUE(res);
    // A degraded status is told in the body alone; the HTTP status remains 200.
    EXPECT_EQ(res->status, 200);
    // The expected text is cut at the timestamp, whose value varies. Keys are sorted at both
    // levels, so note comes before tcp_server although it was given second.
    EXPECT_THAT(res->body, HasSubstr("{\"components\":{\"note\":\"\\u003ca\\u0026b\\u003e\",\"tcp_server\":{\"status\":"
                                     "\"running\"}},\"status\":\"degraded\",\"timestamp\":\""));
    EXPECT_THAT(res->body, HasSubstr("\",\"version\":\"1.0\"}\n"));
  }
}

TEST(MetricsTest, OtherPathsAreNotFound) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // Paths must match in full, so a trailing slash or one more segment is a different path. Without
  // an extra handler, "/" is unknown too.
  for (const char* path : {"/", "/healthz", "/metrics/", "/ready/x", "/debug/pprof/"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      httplib::Client c = f.Client();
      auto res = Send(c, method, path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
    }
  }
}

TEST(MetricsTest, PortZeroOrLessIsRefused) {
  // A port that can't be meant is an error from NewMetrics, unlike a port in use, which still
  // gives a usable object.
  for (int64_t port : {0, -1}) {
    MetricsSettings s;
    s.Port = port;
    auto made = Metrics::NewMetrics(s, Logger::Discard());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "invalid metrics port: " + std::to_string(port));
  }
}

TEST(MetricsTest, PortInUseIsLoggedAndTheHolderStillCounts) {
  // Keeps the port occupied, so that the bind below has to fail.
  testsupport::PortHolder taken;
  ASSERT_NE(taken.port(), 0);
  auto log = std::make_shared<MemoryLogWriter>();
  MetricsSettings s;
  s.Port = taken.port();
  auto made = Metrics::NewMetrics(s, Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log));
  // The result is good and the pointer is set although nothing listens. Only the log and a
  // BoundPort of 0 tell, and the Fixture's retry loop relies on the latter.
  ASSERT_TRUE(made.ok());
  ASSERT_NE(*made, nullptr);
  EXPECT_TRUE(log->Contains({"Metrics server error", "bind: address already in use"})) << log->Text();
  EXPECT_EQ((*made)->BoundPort(), 0);
  (*made)->MessageReceived();
  // Shutting down must also work when the server never came up.
  EXPECT_TRUE((*made)->Shutdown(CallContext::Background()).ok());
}

TEST(MetricsTest, DisabledGivesNoHolderAndSharedMetricsStillCount) {
  auto log = std::make_shared<MemoryLogWriter>();
  MetricsSettings s;
  s.Enabled = false;
  s.Port = 0;  // not looked at when disabled
  auto made = Metrics::NewMetrics(s, Logger::NewWithWriter(std::make_shared<LoggingSettings>(), log));
  ASSERT_TRUE(made.ok());
  // Disabled is a success with a null pointer, so a caller has to test the pointer as well as ok()
  // before using it.
  EXPECT_EQ(*made, nullptr);
  EXPECT_TRUE(log->Contains({"Metrics collection disabled"})) << log->Text();
  EXPECT_FALSE(log->Contains({"Starting metrics server"}));
  // Earlier tests may have counted already, so only the difference of 2 is checked. The values are
  // whole numbers, which a double holds exactly.
  double before = RocketChatSendSuccessValue();
  RocketChatSendSuccess();
  RocketChatSendSuccess();
  EXPECT_EQ(RocketChatSendSuccessValue(), before + 2);
}

TEST(MetricsTest, ShutdownStopsServingAndWaitsForRequestsUnderWay) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // Set on the server's thread and polled on this one, hence atomic.
  std::atomic<bool> entered{false};
  f.metrics->SetReadinessCheck([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  });
  // A plain int is enough, as it is read only after join(), when the writing thread has ended.
  int slow_status = 0;
  std::thread request([&] {
    httplib::Client c = f.Client();
    if (auto res = c.Get("/ready")) slow_status = res->status;
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Reached only once the callback has been entered, so a request is certainly under way. The 5 s
  // limit leaves ample room for its 300 ms.
  Error err = f.metrics->Shutdown(CallContext::WithTimeout(CallContext::Background(), std::chrono::seconds(5)));
  EXPECT_TRUE(err.ok()) << err.message();
  request.join();
  EXPECT_EQ(slow_status, 200);
  EXPECT_TRUE(f.log->Contains({"Shutting down metrics server"}));
  // The port no longer answers, so the result holds no response at all, not even an error status.
  auto after = f.Client().Get("/ready");
  EXPECT_FALSE(after);
}

TEST(MetricsTest, ShutdownGivesUpWhenItsContextEnds) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  std::atomic<bool> entered{false};
  // The callback takes 2 s against a limit of 200 ms, so Shutdown has to return while the request
  // is still running.
  f.metrics->SetReadinessCheck([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
  });
  std::thread request([&] { f.Client().Get("/ready"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  Error err = f.metrics->Shutdown(CallContext::WithTimeout(CallContext::Background(), std::chrono::milliseconds(200)));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // The bound lies between the 200 ms limit and the 2 s callback: it forgives a slow machine but
  // fails if Shutdown waited for the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The request thread uses f and the callback writes to entered, so it must end before either
  // goes out of scope.
  request.join();
}

// With a password set, the metrics page, the status page and any other path
// but the probes answer 401 with a challenge unless
// the request carries the right one (and the turned-away client is logged
// once a minute, not per request); /health and /ready stay open for
// supervisors; basic_auth_metrics false leaves the page open.
TEST(MetricsTest, PasswordGuardsThePageButNotTheProbes) {
  auto auth = metrics_http::BasicAuth::New("prometheus", testsupport::PasswordHash("s3cret"));
  ASSERT_TRUE(auth.ok()) << auth.error().message();
  MetricsSettings settings;
  settings.Auth = *auth;
  Fixture f(settings);
  // The status page and its API stand in here; they are answered after the check.
  f.metrics->SetExtraHandler([](const metrics_http::HttpRequest& req) -> std::optional<metrics_http::HttpResponse> {
    // nullopt passes the request on, and so /nowhere with the right password ends as 404.
    if (req.path != "/" && req.path != "/api/v1/alerts") return std::nullopt;
    metrics_http::HttpResponse res;
    res.body = "status";
    return res;
  });
  const std::string good = testsupport::BasicHeader("prometheus:s3cret");
  struct Case {
    std::string path, authorization;
    int status;
  };
  // The check comes before the path is looked up: /nowhere gives 401 without a password and 404
  // with it, so a client without one can't learn which paths exist.
  const Case cases[] = {
      {"/", "", 401},
      {"/", testsupport::BasicHeader("prometheus:wrong"), 401},
      {"/", good, 200},
      {"/api/v1/alerts", "", 401},
      {"/api/v1/alerts", good, 200},
      {"/metrics", "", 401},
      {"/metrics", testsupport::BasicHeader("prometheus:wrong"), 401},
      {"/metrics", testsupport::BasicHeader("grafana:s3cret"), 401},
      {"/metrics", "Bearer s3cret", 401},
      {"/metrics", testsupport::BasicHeader("prometheus:s3cret"), 200},
      {"/metrics", testsupport::BasicHeader("prometheus:s3cret"), 200},  // remembered: answered at once
      {"/health", "", 200},
      {"/ready", "", 200},
      {"/nowhere", "", 401},
      {"/nowhere", good, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    httplib::Headers headers;
    // An empty string in the table means that no header is sent, not that an empty one is.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto res = f.Client().Get(c.path, headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"vantrel\", charset=\"UTF-8\"");
      EXPECT_THAT(res->body, Not(HasSubstr("vantrel_uptime_seconds")));
    }
    if (c.status == 200 && c.path == "/metrics") {
      EXPECT_THAT(res->body, HasSubstr("vantrel_uptime_seconds"));
    }
  }
  const auto lines = f.log->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Unauthorized request") != std::string::npos; }),
            1)
      << f.log->Text();
  EXPECT_TRUE(f.log->Contains({"Unauthorized request to the metrics port", "client=127.0.0.1", "path=/"}));
  // The plain password must not turn up in the log, neither from the settings nor from a refused
  // request.
  EXPECT_THAT(f.log->Text(), Not(HasSubstr("s3cret")));

  // Auth stays set in these settings; only the metrics page is released from it.
  settings.AuthMetrics = false;
  Fixture open(settings);
  EXPECT_THAT(open.Page("/metrics"), HasSubstr("vantrel_uptime_seconds"));
  // This server has no extra handler, yet the answer is 401 and not 404, because the password
  // check comes first.
  auto page = open.Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 401);  // the status page stays behind the password
}

// listen_address binds the one address: a client of another loopback address
// finds nothing there.
TEST(MetricsTest, ListensOnTheConfiguredAddressOnly) {
  MetricsSettings settings;
  settings.ListenAddress = "127.0.0.2";
  Fixture f(settings);
  httplib::Client there("127.0.0.2", f.port);
  there.set_connection_timeout(5);
  auto res = there.Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(f.Client().Get("/health"));  // 127.0.0.1
}

TEST(MetricsTest, RequestsAreAnsweredAtTheLowestPriority) {
  // The intake keeps the CPU when readers crowd the page.
  Fixture f;
  ASSERT_NE(f.port, 0);
  // The handler runs on the thread that answers the request, so it can report that thread's own
  // priority in the body.
  f.metrics->SetExtraHandler([](const metrics_http::HttpRequest&) {
    metrics_http::HttpResponse r;
    // On Linux a nice value belongs to a thread, and PRIO_PROCESS with a thread id reads just that
    // one. 19 is the lowest priority there is.
    r.body = std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    return std::optional<metrics_http::HttpResponse>(r);
  });
  EXPECT_EQ(f.Page("/anything"), "19");
}

TEST(SharedMetricsTest, FirstUseFromManyThreadsCreatesThemOnce) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so
  // shared metrics already used by earlier tests are not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that the threads below really are the first users.
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; t++) {
          // Sixteen threads with 500 rounds give 8000 for each counter. Were the metrics created
          // twice, the updates made on the lost copy would be missing from that total.
          threads.emplace_back([t] {
            for (int i = 0; i < 500; i++) {
              RocketChatSendSuccess();
              RocketChatSendFailure();
              // The last writer wins, and which one that is can't be foretold, so the check on the
              // gauge asks only for a value from 0 to 15.
              SetBufferedMessages(t);
            }
          });
        }
        for (auto& t : threads) t.join();
        bool ok = RocketChatSendSuccessValue() == 8000 && RocketChatSendFailureValue() == 8000 &&
                  BufferedMessagesValue() >= 0 && BufferedMessagesValue() < 16;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel
