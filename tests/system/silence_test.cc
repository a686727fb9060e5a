// Silences against the built service: `vantrel silence add` during a storm of
// link reports holds back one switch's alerts and not the other's, survives
// kill -9 and an orderly restart, and `silence expire` posts what it held
// back. Also the configured weekly window on the log's own clock (--test),
// refused silence entries (--check-config, SIGHUP) and a corrupt silence file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "link_lines.h"
#include "service_process.h"
#include "support/chat_stand_in.h"

namespace vantrel::systest {
namespace {

using std::chrono::seconds;

// `silences` is pasted in as raw YAML after the state_directory line, so it has to be a complete
// top-level block that starts in the first column. Left empty, the configuration has no silences
// of its own.
std::string Config(int port, int metricsPort, const std::string& webhook, const TempDir& dir,
                   const std::string& silences = "") {
  ConfigText c(port, metricsPort);
  // The tests follow the service by matching its text log lines on standard output, so format and
  // target matter here.
  c.logging = {"info", "text", "stdout"};
  c.chat_webhook = webhook;
  c.chat_extra = "    default_channel: \"#alerts\"\n"
                 "    timeout: 2\n"
                 "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: false\n";
  c.plugins = LinkStatesPlugin("links", dir.File("links.json"),
                               "          snapshot_interval_seconds: 3600\n"
                               "          notification_channel: \"#netops\"\n");
  c.extra = "state_directory: \"" + dir.File("state") + "\"\n" + silences;
  return c.Render();
}

// `count` link-down reports of `host`, each on an interface of its own (no
// flapping), in octet-counted RFC 5424 frames.
std::string LinkReports(const std::string& host, int count, int firstIf) {
  // Interface numbers run from firstIf upwards. Callers pass 100, 200 and 300 for successive
  // rounds, so a host never reports the same interface twice, even across restarts that share
  // links.json.
  std::string frames;
  for (int i = 0; i < count; ++i) {
    const int ifIndex = firstIf + i;
    frames += OctetFrame("<28>1 2026-12-18T10:00:00.000Z " + host + " mib2d - - - " +
                         LinkDown(ifIndex, "xe-0/0/" + std::to_string(ifIndex)));
  }
  return frames;
}

// Puts the configuration path and the subcommand in front of the caller's words, so {"list"} runs
// as "-c <dir>/config.yaml silence list". config.yaml must therefore be written before the first
// call.
RunResult Silence(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", dir.File("config.yaml"), "silence"});
  return RunToEnd({std::move(args), dir.path(), {}}, seconds(20));
}

std::vector<std::string> NetopsTexts(const testing::ChatStandIn& chat) {
  std::vector<std::string> out;
  for (const auto& r : chat.delivered()) {
    // Parsing with exceptions turned off makes a malformed body a discarded value, which is
    // skipped instead of ending the test with a throw.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_discarded() && body.value("channel", "") == "#netops") out.push_back(body.value("text", ""));
  }
  return out;
}

// Counts texts, not occurrences: a text that holds `part` twice adds one.
size_t CountWith(const std::vector<std::string>& texts, const std::string& part) {
  size_t n = 0;
  for (const auto& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// `line` is searched for as plain text in the whole page, so it must be spelled as printed, with
// labels in the same order and the value at the end.
bool WaitForMetric(int port, const std::string& line, seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HttpGet(port, "/metrics").find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Sends raw bytes to the control socket and returns its reply.
std::string ControlRaw(const std::string& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than the array holds. The structure was zeroed above, so the path stays
  // terminated, and a longer one is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Bounds each read to ten seconds, so a service that neither answers nor closes cannot hang
    // the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Collects the reply until the service closes the connection, or a read fails or times out. If
    // the connection could not be made, the reply stays empty and the caller's search for an error
    // reply fails.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(SilenceSystemTest, SilenceAddedDuringAStormHoldsBackOneSwitchAcrossRestartsAndSummarisesAtItsEnd) {
  TempDir dir;
  const Ports ports;
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  dir.Write("config.yaml", Config(ports.syslog, ports.metrics, chat.webhook_url(), dir));
  // All three runs use the same options and therefore the same state directory, which is how the
  // silence can carry over.
  const ServiceProcess::Options opts{{"--config", dir.File("config.yaml")}, dir.path(), {}};
  std::string id;
  {
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
    ASSERT_TRUE(SendRaw(ports.syslog, LinkReports("sw7", 2, 100) + LinkReports("sw8", 1, 100)));
    // The first three reports must be out before the silence is added, or the two from sw7 might
    // be held back and upset the later counts.
    ASSERT_TRUE(chat.WaitForDelivered(3, seconds(20))) << service.Stdout();

    RunResult added = Silence(dir, {"add", "--host", "^sw7$", "--for", "2h", "--comment", "core switch upgrade"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const std::string prefix = "Silence ";
    ASSERT_EQ(added.out.rfind(prefix, 0), 0u) << added.out;
    // Takes the word after the prefix: in "Silence ab12 added" it starts at 8, the next space is
    // at 12, and the four characters between are the id.
    id = added.out.substr(prefix.size(), added.out.find(' ', prefix.size()) - prefix.size());
    // Acknowledged means stored: killed at once, the silence is still there.
    service.Signal(SIGKILL);
    // Only checks that the process has ended. Its status is not compared with 0, since a killed
    // process does not exit normally.
    ASSERT_TRUE(service.Wait(seconds(10)).has_value());
  }
  {
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitForLine({"Silences loaded", "silences=1"}, seconds(20))) << service.Stdout();
    ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
    // The storm: 30 reports from sw7 and 2 from sw8 on one connection.
    ASSERT_TRUE(SendRaw(ports.syslog, LinkReports("sw7", 30, 200) + LinkReports("sw8", 2, 200)));
    ASSERT_TRUE(chat.WaitForDelivered(5, seconds(20))) << service.Stdout();
    // Deliveries alone cannot show that all 30 sw7 reports were handled, since held ones never
    // reach the chat. The counter does, and waiting for it keeps the later stop from cutting the
    // storm short.
    ASSERT_TRUE(WaitForMetric(ports.metrics,
                              "vantrel_notifications_silenced_total{channel=\"#netops\",plugin=\"links\"} 30",
                              seconds(20)))
        << HttpGet(ports.metrics, "/metrics");
    EXPECT_TRUE(service.HasLine({"Notification silenced", "silence_id=" + id, "host=sw7"}));
    // Garbage on the control socket gets an error reply; the service goes on.
    EXPECT_NE(ControlRaw(dir.File("state/control.sock"), "\x01\x02 not json").find("\"ok\":false"),
              std::string::npos);
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(seconds(30)), 0) << service.Stdout();
  }
  {
    ServiceProcess service(opts);
    ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
    ASSERT_TRUE(SendRaw(ports.syslog, LinkReports("sw7", 5, 300) + LinkReports("sw8", 1, 300)));
    ASSERT_TRUE(chat.WaitForDelivered(6, seconds(20))) << service.Stdout();
    // This is 5 and not 35 because the metric starts afresh with each process. The silence's own
    // held count, checked next, spans the restart.
    ASSERT_TRUE(WaitForMetric(ports.metrics,
                              "vantrel_notifications_silenced_total{channel=\"#netops\",plugin=\"links\"} 5",
                              seconds(20)));

    RunResult list = Silence(dir, {"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(id + "  active  run-time"), std::string::npos) << list.out;
    // 30 held in the second run plus 5 in the third, so the count itself was stored, not just the
    // silence.
    EXPECT_NE(list.out.find("held 35  'core switch upgrade'"), std::string::npos) << list.out;

    RunResult expired = Silence(dir, {"expire", id});
    ASSERT_EQ(expired.status, 0) << expired.out << expired.err;
    EXPECT_EQ(expired.out, "Silence " + id + " expired\n");
    // The seventh post is the summary that expiring the silence sets off. The texts are read only
    // after it has arrived.
    ASSERT_TRUE(chat.WaitForDelivered(7, seconds(20))) << service.Stdout();
    const std::vector<std::string> texts = NetopsTexts(chat);
    EXPECT_EQ(CountWith(texts, "Silence 'core switch upgrade' ended: 35 notifications held back (sw7: 35)"), 1u)
        << texts.back();
    EXPECT_EQ(CountWith(texts, "sw8"), 4u);  // every sw8 report went out
    RunResult again = Silence(dir, {"expire", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("Error: no silence " + id), std::string::npos) << again.err;
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(seconds(30)), 0);
  }
  // Two sw7 reports from before the silence, four from sw8 and one summary. Checked after the last
  // run has ended, so a late or repeated post would show up.
  EXPECT_EQ(chat.delivered_count(), 7u);
}

TEST(SilenceSystemTest, CorruptFileIsSetAsideAndCommandsRefuseBadInput) {
  TempDir dir;
  const Ports ports;
  dir.Write("config.yaml", Config(ports.syslog, 0, "", dir));
  // No service has been started yet, so the command must fail and name the socket it tried.
  RunResult unreachable = Silence(dir, {"list"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("Error: cannot reach the service: connect " + dir.File("state/control.sock")),
            std::string::npos)
      << unreachable.err;

  // A corrupt silence file is reported and set aside; the service starts.
  std::filesystem::create_directories(dir.File("state"));
  // The JSON breaks off in the middle of an entry, as a half-written file would.
  dir.Write("state/silences.json", "{\"version\":1,\"silences\":[{\"id\":");
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
  EXPECT_TRUE(service.HasLine({"level=error", "State file is corrupt, set aside", "state=silences"})) << service.Stdout();
  EXPECT_TRUE(std::filesystem::exists(dir.File("state/silences.json.corrupt")));
  // Each case has one flaw and is otherwise complete, so the expected message can be tied to it.
  // The command must exit with 1 and name the flaw on standard error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"add", "--for", "1h", "--comment", "x"}, "no matcher"},
      {{"add", "--host", "sw(7", "--for", "1h", "--comment", "x"}, "host regex: missing )"},
      {{"add", "--host", "sw7", "--for", "soon", "--comment", "x"}, "--for: invalid duration \"soon\""},
      {{"add", "--host", "sw7", "--until", "2001-01-01T00:00:00Z", "--comment", "x"}, "is not after start"},
      {{"add", "--host", "sw7", "--comment", "x"}, "give one of --for and --until"},
  };
  for (const auto& [args, error] : cases) {
    RunResult r = Silence(dir, args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  RunResult list = Silence(dir, {"list"});
  // Shows that none of the refused commands left a silence behind and that nothing was taken from
  // the corrupt file.
  EXPECT_EQ(list.out, "No silences\n") << list.err;
}

// Saturday and Sunday nights 22:00-06:00 Berlin time, on the log's clock.
TEST(SilenceSystemTest, WeeklyWindowSilencesOnItsDaysAndHoursInTheReplay) {
  TempDir dir;
  const std::string weekly = "silences:\n"
                             "    - comment: \"lab nights\"\n"
                             "      host: \"^lab\"\n"
                             "      weekly:\n"
                             "          days: [sat, sun]\n"
                             "          from: \"22:00\"\n"
                             "          to: \"06:00\"\n"
                             "          time_zone: \"Europe/Berlin\"\n";
  dir.Write("config.yaml", Config(FreePort(), 0, "https://chat.example.com/hooks/x/y", dir, weekly));
  std::string log;
  // Berlin is one hour ahead of UTC in December, so 21:00Z is 22:00 local time. The entries sit on
  // either side of both window edges, and the interface number identifies each report in the
  // output.
  const std::pair<const char*, int> lines[] = {
      {"2026-12-19T20:59:00Z lab1", 1},  // Sat 21:59: posted
      {"2026-12-19T21:00:00Z lab1", 2},  // Sat 22:00: silenced
      {"2026-12-19T21:01:00Z sw1", 3},   // another host: posted
      {"2026-12-20T04:59:00Z lab2", 4},  // Sun 05:59: silenced
      {"2026-12-20T05:00:00Z lab1", 5},  // Sun 06:00: posted, after the summary
      {"2026-12-23T22:30:00Z lab1", 6},  // Wed 23:30: posted
  };
  for (const auto& [head, ifIndex] : lines) {
    const std::string s(head);
    log += "<28>1 " + s.substr(0, s.find(' ')) + " " + s.substr(s.find(' ') + 1) + " mib2d - - - " +
           LinkDown(ifIndex, "xe-0/0/" + std::to_string(ifIndex)) + "\n";
  }
  dir.Write("capture.log", log);
  RunResult r = RunToEnd({{"--test", dir.File("capture.log"), "-c", dir.File("config.yaml")}, dir.path(), {}},
                         seconds(60));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> shown;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Keeps the report lines and the silence summary, and drops whatever else the replay prints.
    // Six reports and one summary make the seven lines expected below.
    if (line.find("xe-0/0/") != std::string::npos || line.find("Silence '") != std::string::npos) {
      shown.push_back(line);
    }
  }
  ASSERT_EQ(shown.size(), 7u) << r.out;
  // Pairs each line, in output order, with whether it must be marked as silenced. The start of the
  // window is included and its end is not: the report at 22:00 is held, the one at 06:00 is
  // posted. Sunday 05:59 still belongs to the night that began on Saturday, and the summary comes
  // before the first report after the window.
  const std::pair<const char*, bool> expect[] = {
      {"xe-0/0/1)", false}, {"xe-0/0/2)", true},  {"xe-0/0/3)", false}, {"xe-0/0/4)", true},
      {"Silence 'lab nights' ended: 2 notifications held back (lab1: 1, lab2: 1)", false},
      {"xe-0/0/5)", false}, {"xe-0/0/6)", false},
  };
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_NE(shown[i].find(expect[i].first), std::string::npos) << shown[i];
    EXPECT_EQ(shown[i].find("  silenced links") != std::string::npos, expect[i].second) << shown[i];
  }
}

TEST(SilenceSystemTest, BadSilenceEntriesAreRefusedAtCheckAndOnReload) {
  TempDir dir;
  const Ports ports;
  const std::string good = "silences:\n"
                           "    - comment: \"maintenance\"\n"
                           "      host: \"^sw7$\"\n"
                           "      start: \"2026-01-01T00:00:00Z\"\n"
                           "      end: \"2099-01-01T00:00:00Z\"\n";
  // The valid entry stays in front, so the faulty one has index 1, which is the silences[1]
  // expected in the error message.
  const std::string bad = good + "    - comment: \"typo\"\n"
                                 "      host: \"^sw8$\"\n"
                                 "      weekly: {days: [mon], from: \"01:00\", to: \"02:00\", time_zone: \"Europe/Berln\"}\n";
  dir.Write("bad.yaml", Config(ports.syslog, 0, "", dir, bad));
  RunResult check = RunToEnd({{"--check-config", "-c", dir.File("bad.yaml")}, dir.path(), {}});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("silence silences[1] ('typo'): unknown time zone \"Europe/Berln\""), std::string::npos)
      << check.err;

  dir.Write("config.yaml", Config(ports.syslog, 0, "", dir, good));
  ServiceProcess service({{"--config", dir.File("config.yaml")}, dir.path(), {}});
  ASSERT_TRUE(service.WaitForLine({"TCP server started"}, seconds(20))) << service.Stdout();
  // Overwrites the file the running service was started with, so the SIGHUP makes it read the
  // faulty version.
  dir.Write("config.yaml", Config(ports.syslog, 0, "", dir, bad));
  service.Signal(SIGHUP);
  // Waiting for the refusal before listing makes sure that the list shows the state after the
  // reload attempt, not before it.
  ASSERT_TRUE(service.WaitForLine({"Failed to validate silences, skipping reload", "Europe/Berln"}, seconds(20)))
      << service.Stdout();
  RunResult list = Silence(dir, {"list"});
  // A refused reload changes nothing: the silence from the first configuration is still active,
  // and the entry with the bad time zone has not been added.
  EXPECT_NE(list.out.find("active  config"), std::string::npos) << list.out << list.err;
  EXPECT_EQ(list.out.find("typo"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace vantrel::systest
