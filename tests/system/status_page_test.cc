// The status page and its JSON API on the built service: syslog sent with
// util-linux `logger` (an uplink that goes down, an access port that flaps, a
// rule alert carrying markup), the API read over loopback, and the page
// loaded in headless Chromium, whose DOM must show the syslog text as text
// and run none of it. The screenshot is kept in the build tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "link_lines.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

// The markup an attacker could put in a syslog line: it would change the
// page's title or add elements if it ran.
const std::string kProbe =
    "XSSPROBE <img src=x onerror=\"document.title='pwned'\"> and "
    "<script>document.title='pwned';document.body.append('INJ'+'ECTED')</script>";

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Sends `text` (from a file, so no shell quoting touches it) as one RFC 5424 message.
bool SendSyslog(const TempDir& dir, int port, const std::string& tag, const std::string& text) {
  dir.Write("line.txt", text + "\n");
  return Shell("timeout 10 logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t " +
               tag + " -p daemon.warning -f " + dir.File("line.txt"));
}

// The body of an HTTP reply.
std::string Body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

nlohmann::json Api(int port, const std::string& path) {
  return nlohmann::json::parse(Body(HttpGet(port, "/api/v1/" + path)), nullptr, false);
}

// The part of `dom` from <section id="`id`"> to its end.
std::string Section(const std::string& dom, const std::string& id) {
  const size_t from = dom.find("<section id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  return dom.substr(from, dom.find("</section>", from) - from);
}

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Shell("command -v logger >/dev/null 2>&1")) << "util-linux logger is not installed";
    ASSERT_TRUE(Shell("command -v chromium >/dev/null 2>&1"))
        << "chromium is not installed: run scripts/install-deps (Debian package chromium)";
    ASSERT_TRUE(chat_.Start());
    ConfigText c(ports_.syslog, ports_.metrics);
    c.logging = {"info", "text", "stdout"};
    c.chat_webhook = chat_.webhook_url();
    c.chat_extra = "    default_channel: \"#alerts\"\n    rate_limit_per_sec: 1000\n    buffer_enabled: false\n"
                   "    channel_mappings:\n      - {plugin: \"probe\", channel: \"#security\"}\n";
    c.plugins = RulePlugin("probe", "              - regex: \"XSSPROBE\"\n                severity: \"error\"\n") +
                LinkStatesPlugin("links", dir_.File("links.json"), "          notification_channel: \"#netops\"\n");
    dir_.Write("config.yaml", c.Render());
    service_.emplace(ServiceProcess::Options{{"--config", dir_.File("config.yaml")}, dir_.path(), {}});
    ASSERT_TRUE(service_->WaitForLine({"Starting TCP server"}, seconds(20))) << service_->Stdout();
  }

  void TearDown() override {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(seconds(30)), 0) << service_->Stdout();
  }

  // Runs chromium on the page with `what` (e.g. "--dump-dom"); its standard output.
  std::string Chromium(const std::string& what) {
    const std::string out = dir_.File("chromium.out");
    const std::string cmd = "timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                            "--user-data-dir=" + dir_.File("profile") +
                            " --window-size=412,1400 --virtual-time-budget=4000 " + what +
                            " http://127.0.0.1:" + std::to_string(ports_.metrics) + "/ >" + out + " 2>" +
                            dir_.File("chromium.err");
    EXPECT_TRUE(Shell(cmd)) << "chromium failed: " << dir_.Read("chromium.err");
    return dir_.Read("chromium.out");
  }

  TempDir dir_;
  Ports ports_;
  testing::ChatStandIn chat_;
  std::optional<ServiceProcess> service_;
};

TEST_F(StatusPageTest, PageAndApiShowWhatIsDownAndSyslogTextStaysText) {
  const int port = ports_.syslog;
  ASSERT_TRUE(SendSyslog(dir_, port, "mib2d", LinkDown(532, "xe-0/0/1")));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendSyslog(dir_, port, "mib2d", LinkDown(540, "ge-0/0/5")));
    ASSERT_TRUE(SendSyslog(dir_, port, "mib2d",
                           "SNMP_TRAP_LINK_UP: ifIndex 540, ifAdminStatus up(1), ifOperStatus up(1), ifName ge-0/0/5"));
  }
  ASSERT_TRUE(SendSyslog(dir_, port, "app", kProbe));
  ASSERT_TRUE(chat_.WaitForDelivered(2, seconds(20))) << service_->Stdout();

  // The API: the down uplink first, the flapping port, the alert as sent.
  const nlohmann::json links = Api(ports_.metrics, "links");
  ASSERT_TRUE(links.is_object()) << HttpGet(ports_.metrics, "/api/v1/links");
  ASSERT_EQ(links["links"].size(), 2u) << links.dump();
  const nlohmann::json& down = links["links"][0];
  EXPECT_EQ(down["plugin"], "links");
  EXPECT_EQ(down["interface"], "xe-0/0/1");
  EXPECT_EQ(down["status"], "down");
  EXPECT_EQ(down["vendor"], "JunOS");
  EXPECT_EQ(down["uplink"], true);
  EXPECT_EQ(down["flapping"], false);
  const nlohmann::json& flapping = links["links"][1];
  EXPECT_EQ(flapping["interface"], "ge-0/0/5");
  EXPECT_EQ(flapping["status"], "up");
  EXPECT_EQ(flapping["flapping"], true);
  EXPECT_EQ(flapping["changes"], 3);

  // The chat output reports the post soon after the stand-in has answered.
  nlohmann::json alerts;
  for (int i = 0; i < 50; ++i) {
    alerts = Api(ports_.metrics, "alerts?limit=1");
    if (alerts["alerts"].size() == 1 && alerts["alerts"][0]["outcome"] == "posted") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(alerts["alerts"].size(), 1u) << alerts.dump();
  const nlohmann::json& alert = alerts["alerts"][0];
  EXPECT_NE(alert["text"].get<std::string>().find(kProbe), std::string::npos) << alert.dump();
  EXPECT_EQ(alert["plugin"], "probe");
  EXPECT_EQ(alert["severity"], "error");
  EXPECT_EQ(alert["channel"], "#security") << "the channel after the mappings";
  EXPECT_EQ(alert["outcome"], "posted");
  EXPECT_EQ(Api(ports_.metrics, "alerts")["alerts"].size(), 2u) << "the uplink alert and the probe";
  EXPECT_EQ(Api(ports_.metrics, "storms"), nlohmann::json::parse(R"({"storms":[]})"));
  EXPECT_EQ(Api(ports_.metrics, "silences"), nlohmann::json::parse(R"({"silences":[]})"));
  EXPECT_EQ(Api(ports_.metrics, "service")["status"], "ok");
  EXPECT_NE(HttpGet(ports_.metrics, "/api/v1/alerts?limit=x").find(" 400 "), std::string::npos);
  for (const char* path : {"links", "alerts", "service"}) {
    EXPECT_EQ(HttpGet(ports_.metrics, std::string("/api/v1/") + path).find(chat_.webhook_url()), std::string::npos)
        << "the webhook never shows";
  }

  const std::string page = HttpGet(ports_.metrics, "/");
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);

  // The page in a browser, a little later so that the outage has a duration.
  std::this_thread::sleep_for(seconds(2));
  const std::string dom = Chromium("--dump-dom");
  ASSERT_NE(dom.find("<title>vantrel status</title>"), std::string::npos) << "a script changed the title:\n" << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << "markup from syslog became an element";
  EXPECT_EQ(dom.find("INJECTED"), std::string::npos) << "a script from syslog ran";
  const std::string downNow = Section(dom, "down");
  EXPECT_NE(downNow.find("xe-0/0/1"), std::string::npos) << downNow;
  EXPECT_TRUE(std::regex_search(downNow, std::regex("<td>[0-9]+s</td>"))) << "no duration shown:\n" << downNow;
  EXPECT_NE(Section(dom, "flapping").find("ge-0/0/5"), std::string::npos) << Section(dom, "flapping");
  const std::string recent = Section(dom, "alerts");
  EXPECT_NE(recent.find("XSSPROBE &lt;img src=x onerror=\"document.title='pwned'\"&gt; and "
                        "&lt;script&gt;document.title='pwned';document.body.append('INJ'+'ECTED')&lt;/script&gt;"),
            std::string::npos)
      << recent;

  const std::filesystem::path shot = std::filesystem::path(VANTREL_BUILD_DIR) / "test-artefacts";
  std::filesystem::create_directories(shot);
  Chromium("--screenshot=" + (shot / "status_page.png").string());
  EXPECT_GT(std::filesystem::file_size(shot / "status_page.png"), 1000u);
}

// metrics.status_page: false leaves "/" and the API unanswered.
TEST(StatusPageOffTest, TurnedOffAnswersNotFound) {
  Ports ports;
  ConfigText c(ports.syslog, ports.metrics);
  c.metrics_extra = "    status_page: false\n";
  TempDir dir;
  dir.Write("config.yaml", c.Render());
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"Starting TCP server"}, seconds(20))) << service.Stdout();
  EXPECT_NE(HttpGet(ports.metrics, "/").find(" 404 "), std::string::npos);
  EXPECT_NE(HttpGet(ports.metrics, "/api/v1/links").find(" 404 "), std::string::npos);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace vantrel::systest
