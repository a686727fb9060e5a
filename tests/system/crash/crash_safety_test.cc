// The crash contract of the delivery queues, from outside: whatever the peer
// does, an alert accepted more than `buffer_flush_seconds` before a `kill -9`
// is either delivered or in the disk buffer, and a restart with the peer
// healthy delivers it. Also: memory stays bounded when a large backlog is
// read back from disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "buffer/buffer_file.h"
#include "system/config_text.h"
#include "system/service_process.h"
#include "support/chat_stand_in.h"
#include "support/metrics_scrape.h"

namespace vantrel::systest {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::MetricValue;

constexpr int kAlerts = 20;
// Written into the service's configuration and also used for the wait before the kill, so the two
// stay in step when it changes.
constexpr int kFlushSeconds = 1;

// The user numbers ("user<N>") named anywhere in `text`.
void UsersIn(const std::string& text, std::set<int>& into) {
  // The space after the digits is part of the pattern, so every alert text built in these tests
  // must have one behind the user number, or the alert is not counted.
  static const std::regex user("user([0-9]+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), user); it != std::sregex_iterator(); ++it) {
    into.insert(std::stoi((*it)[1]));
  }
}

// One body may name several users and all are collected. As a set, the result counts an alert once
// however often it was posted.
std::set<int> Delivered(const testing::ChatStandIn& peer) {
  std::set<int> users;
  for (const auto& r : peer.delivered()) UsersIn(r.body, users);
  return users;
}

// The users of the alerts in every buffer file below `dir`.
std::set<int> OnDisk(const std::string& dir) {
  std::set<int> users;
  // A service that buffered nothing may not have created the directory, and iterating over a
  // missing one would throw.
  if (!fs::exists(dir)) return users;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // An alert found only in a .tmp file is not counted as kept.
    if (name.rfind("buffer_", 0) != 0 || e.path().extension() == ".tmp") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string content = ss.str();
    if (e.path().extension() == ".gz") content = GzipDecompress(content).value();
    auto messages = DecodeBufferContent(content);
    EXPECT_TRUE(messages.ok()) << e.path();
    // The failed expectation above does not end the function, so this skips the file before its
    // missing result is dereferenced; the other files are still read.
    if (!messages.ok()) continue;
    for (const auto& m : *messages) UsersIn(m, users);
  }
  return users;
}

// Frames for the users `first` to `first + count - 1`, joined for a single send: Frames(0, 20)
// names user0 to user19. The text contains "Failed password" so that kSshRule turns each message
// into an alert.
std::string Frames(int first, int count) {
  std::string bytes;
  for (int i = first; i < first + count; ++i) {
    bytes += OctetFrame("<38>1 2026-12-18T10:00:00Z sw1 sshd - - - Failed password for user" + std::to_string(i) +
                        " from 192.0.2.9 port 22 ssh2");
  }
  return bytes;
}

struct Fault {
  // Becomes part of the test name in CaseName, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::function<void(testing::ChatStandIn&)> apply;
};

// The one-second delay stays below the configured timeout of 3 seconds, so those posts are slow
// but can succeed, while a silent peer makes them run into the timeout.
const Fault kFaults[] = {
    {"Answers500", [](testing::ChatStandIn& p) { p.SetFailing(true); }},
    {"RefusesConnections", [](testing::ChatStandIn& p) { p.Stop(); }},
    {"NeverAnswers", [](testing::ChatStandIn& p) { p.SetSilent(true); }},
    {"OneSecondAPost", [](testing::ChatStandIn& p) { p.SetDelay(milliseconds(1000)); }},
    {"Answers429",
     [](testing::ChatStandIn& p) {
       p.SetReply(429, R"({"success":false,"error":"Error, too many requests. Please slow down. You must wait 45 )"
                       R"(seconds before trying this endpoint again. [error-too-many-requests]"})");
     }},
};

// GoogleTest finds this overload through the type's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// Resets every kind of fault, whichever was applied, so a new entry in kFaults that uses another
// switch needs its reset here. The ASSERT leaves only this function, not the calling test.
void Heal(testing::ChatStandIn& peer) {
  peer.SetFailing(false);
  peer.SetSilent(false);
  peer.SetDelay(milliseconds(0));
  peer.SetReply(0, "");
  if (!peer.running()) {
    ASSERT_TRUE(peer.Start());
  }
}

enum class Peer { kChat, kAlertmanager };
void PrintTo(Peer p, std::ostream* os) { *os << (p == Peer::kChat ? "chat" : "alertmanager"); }

// Each test runs one peer kind with one fault. The directory, ports and peer belong to the fixture
// and so outlive the service processes, which are locals of the test body; this lets a second
// process find the first one's buffer and configuration.
class CrashSafetyTest : public ::testing::TestWithParam<std::tuple<Peer, Fault>> {
 protected:
  void SetUp() override {
    if (peerKind() == Peer::kAlertmanager) {
      testing::ChatStandIn::Options o;
      o.webhook_path = "/api/v2/alerts";  // answers like an Alertmanager: a status, an empty body
      peer = std::make_unique<testing::ChatStandIn>(o);
    } else {
      peer = std::make_unique<testing::ChatStandIn>();
    }
    // The peer starts before the configuration is rendered, because its URL goes into the file.
    // Even the fault that refuses connections therefore begins with a running peer and stops it
    // later.
    ASSERT_TRUE(peer->Start());
    ConfigText c(ports.syslog, ports.metrics);
    c.logging = {"info", "text", "stdout"};
    c.plugins = RulePlugin("sshwatch", kSshRule);
    c.extra = "state_directory: \"" + dir.File("state") + "\"\n";
    // Shared by both outputs: the four-space indent fits the rocketchat section as well as the
    // alertmanager section below.
    const std::string delivery = "    timeout: 3\n"
                                 "    flush_interval: 1\n"
                                 "    buffer_flush_seconds: " + std::to_string(kFlushSeconds) + "\n";
    if (peerKind() == Peer::kChat) {
      c.chat_webhook = peer->webhook_url();
      c.chat_buffer_dir = buffer();
      // The high rate limit keeps the limiter from holding back the 20 alerts, so what delays them
      // is the fault under test.
      c.chat_extra = delivery + "    rate_limit_per_sec: 1000\n"
                                "    buffer_enabled: true\n"
                                "    buffer_compression: false\n";
    } else {
      // Appended, since `extra` already holds the state directory, which an assignment would drop.
      c.extra += "alertmanager:\n"
                 "    enabled: true\n"
                 "    urls: [\"" + peer->base_url() + "\"]\n"
                 "    buffer_directory: \"" + buffer() + "\"\n" + delivery;
    }
    dir.Write("vantrel.yaml", c.Render());
  }

  Peer peerKind() const { return std::get<0>(GetParam()); }
  std::string buffer() const { return dir.File("buffer"); }

  std::unique_ptr<ServiceProcess> Start() {
    auto p = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("vantrel.yaml")}, dir.path(), {}});
    // An expectation, not an assertion, because ASSERT macros cannot be used in a function that
    // returns a value. Waiting for this line keeps the test from sending before the TCP port is
    // open.
    EXPECT_TRUE(p->WaitForLine({"TCP server started"}, seconds(30))) << p->Stdout() << p->Stderr();
    return p;
  }

  TempDir dir;
  Ports ports;
  std::unique_ptr<testing::ChatStandIn> peer;
};

TEST_P(CrashSafetyTest, KillDuringAPeerFaultLosesNoAlertOlderThanTheFlushPeriod) {
  // Applied before the service starts, so that its very first post already meets the fault.
  std::get<1>(GetParam()).apply(*peer);
  std::set<int> before, kept;
  {
    auto service = Start();
    ASSERT_TRUE(SendRaw(ports.syslog, Frames(0, kAlerts)));
    // Waits until all messages are processed, so that the sleep below starts after the last alert
    // was taken in and gives each one 2.5 seconds, against a flush period of 1.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return MetricValue(ports.metrics, "vantrel_messages_processed_total") >= kAlerts; }, seconds(20)))
        << service->Stdout();
    // Every alert was accepted more than a flush period ago; then the power goes.
    std::this_thread::sleep_for(seconds(kFlushSeconds) + milliseconds(1500));
    // SIGKILL cannot be caught, so the service gets no chance to flush on the way out; what is on
    // disk was written before.
    service->Signal(SIGKILL);
    ASSERT_EQ(service->Wait(seconds(10)), -SIGKILL);
    before = Delivered(*peer);
    // Read after Wait() has seen the process end, so no buffer file changes during the reading.
    kept = OnDisk(buffer());
    // An alert may be both delivered and on disk, so the union is counted rather than the sum:
    // users 0 to 4 delivered and 3 to 19 on disk make 20, not 22.
    std::set<int> both = before;
    both.insert(kept.begin(), kept.end());
    EXPECT_EQ(both.size(), static_cast<size_t>(kAlerts)) << "delivered " << before.size() << ", on disk " << kept.size()
                                                         << "\n" << service->Stdout();
  }
  // The peer must be healthy before the second start, which is expected to deliver what the first
  // process left on disk.
  Heal(*peer);
  auto service = Start();
  std::set<int> all;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        // Rebuilt on each poll from the deliveries before the kill plus those the peer reports
        // now. It is declared outside the lambda so that the failure message can print its size.
        all = before;
        std::set<int> now = Delivered(*peer);
        all.insert(now.begin(), now.end());
        return all.size() == static_cast<size_t>(kAlerts);
      },
      seconds(30)))
      << all.size() << " of " << kAlerts << " delivered\n" << service->Stdout();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
}

// Joins peer and fault, as in "ChatAnswers500"; the two peers and five faults give ten distinct
// names.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Peer, Fault>>& info) {
  return std::string(std::get<0>(info.param) == Peer::kChat ? "Chat" : "Alertmanager") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashSafetyTest,
                         ::testing::Combine(::testing::Values(Peer::kChat, Peer::kAlertmanager),
                                            ::testing::ValuesIn(kFaults)),
                         CaseName);

// A kill in the middle of a replay loses nothing, and repeats only posts
// that were under way or delivered in the last moments before it.
TEST(ReplayCrashTest, KillInMidReplayLosesNothing) {
  constexpr int kFiles = 2, kPerFile = 100, kTotal = kFiles * kPerFile;
  TempDir dir;
  Ports ports;
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  chat.SetDelay(milliseconds(20));  // a slow chat server: about 50 posts a second
  ConfigText c(ports.syslog, ports.metrics);
  c.logging = {"info", "text", "stdout"};
  c.chat_webhook = chat.webhook_url();
  c.chat_buffer_dir = dir.File("buffer");
  c.chat_extra = "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: true\n";
  dir.Write("vantrel.yaml", c.Render());
  fs::create_directories(dir.File("buffer"));
  for (int f = 0; f < kFiles; ++f) {
    std::vector<std::string> messages;
    for (int i = 0; i < kPerFile; ++i) {
      // Numbers run on across the files, the second one starting at 1 * 100 + 0 = 100, so all 200
      // messages can be told apart.
      messages.push_back(R"({"channel":"#security","text":"Failed password for user)" +
                         std::to_string(f * kPerFile + i) + R"( from 192.0.2.9","severity":"warning"})");
    }
    // Written before any service runs, so the first start finds them as the backlog of an earlier
    // process. Adding `f` keeps the file names distinct.
    dir.Write("buffer/buffer_" + std::to_string(1700000000000000000LL + f) + "-AAAAAAAA.json",
              EncodeBufferContent(messages));
  }
  auto start = [&] {
    auto p = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("vantrel.yaml")}, dir.path(), {}});
    EXPECT_TRUE(p->WaitForLine({"TCP server started"}, seconds(30))) << p->Stdout() << p->Stderr();
    return p;
  };
  {
    auto service = start();
    // 200 / 3 is 66 in integer division, which leaves about 134 messages, more than two seconds of
    // posting, for the kill to interrupt.
    ASSERT_TRUE(chat.WaitForDelivered(kTotal / 3, seconds(30))) << service->Stdout();
    service->Signal(SIGKILL);
    ASSERT_EQ(service->Wait(seconds(10)), -SIGKILL);
  }
  const size_t before = chat.delivered_count();
  // Had everything been delivered before the kill, the restart would have nothing to replay and
  // the test would show nothing.
  ASSERT_LT(before, static_cast<size_t>(kTotal));
  chat.SetDelay(milliseconds(0));
  auto service = start();
  // Counts distinct users, so a repeated post cannot stand in for a lost one. Once all 200 are
  // there, the total number of posts minus 200 is the number of repeats checked at the end.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Delivered(chat).size() == static_cast<size_t>(kTotal); }, seconds(30)))
      << Delivered(chat).size() << " of " << kTotal << "\n" << service->Stdout();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(seconds(30)), 0);
  // Repeats: the posts under way and those of the last quarter second, at
  // about 50 a second.
  EXPECT_LE(chat.delivered_count() - kTotal, 20u) << before << " delivered before the kill";
}

// Peak resident memory of process `pid` in bytes (VmHWM); 0 when unknown.
int64_t PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of the label; stoll passes over the blanks and stops at the unit.
    // The kernel reports kB, so "VmHWM: 51200 kB" becomes 51200 * 1024 = 52428800 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A backlog on disk is read back as posting proceeds, never all at once: the
// service's peak memory over 40 MB of buffer files stays within 20 MB of the
// same service over an empty buffer.
TEST(BacklogMemoryTest, RestartOverFortyMegabytesOfBufferFiles) {
  constexpr int kFiles = 40, kPerFile = 5;
  // 40 files of 5 messages with 200000 bytes each make the 40 MB. One file carries 1000000 bytes
  // of filler, just below the buffer_max_size of 1048576 set here.
  constexpr size_t kTextBytes = 200 * 1000;
  TempDir dir;
  Ports ports;
  testing::ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  ConfigText c(ports.syslog, ports.metrics);
  c.logging = {"info", "text", "stdout"};
  c.plugins = RulePlugin("sshwatch", kSshRule);
  c.chat_webhook = chat.webhook_url();
  c.chat_buffer_dir = dir.File("buffer");
  c.chat_extra = "    rate_limit_per_sec: 1000\n"
                 "    buffer_enabled: true\n"
                 "    buffer_max_size: 1048576\n";
  dir.Write("vantrel.yaml", c.Render());
  // Freed memory is reused at once, as without the sanitizer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set in the environment are kept, and the quarantine setting is added behind
  // them.
  const std::string asanOptions = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
  // `delivered` is the peer's total over both runs, not the count of one run, because the same
  // chat peer serves both.
  auto run = [&](size_t delivered) {
    ServiceProcess p(ServiceProcess::Options{{"--config", dir.File("vantrel.yaml")}, dir.path(), {{"ASAN_OPTIONS", asanOptions}}});
    EXPECT_TRUE(p.WaitForLine({"TCP server started"}, seconds(30))) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(SendRaw(ports.syslog, Frames(1000, 1)));
    EXPECT_TRUE(chat.WaitForDelivered(delivered, seconds(90))) << chat.delivered_count() << "\n" << p.Stdout();
    // Read while the process is alive, as the memory figures in /proc are gone once it has exited.
    const int64_t peak = PeakRss(p.pid());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(seconds(30)), 0);
    return peak;
  };
  // The baseline has to come first, before the buffer files below exist.
  const int64_t empty = run(1);

  fs::create_directories(dir.File("buffer"));
  const std::string filler(kTextBytes, 'x');
  for (int f = 0; f < kFiles; ++f) {
    std::vector<std::string> messages;
    for (int i = 0; i < kPerFile; ++i) {
      // The space before the filler ends the user number for the pattern in UsersIn.
      messages.push_back(R"({"channel":"#security","text":"Failed password for user)" +
                         std::to_string(f * kPerFile + i) + " " + filler + R"(","severity":"warning"})");
    }
    dir.Write("buffer/buffer_" + std::to_string(1700000000000000000LL + f) + "-AAAAAAAA.json",
              EncodeBufferContent(messages));
  }
  // 202 posts in total: one from the baseline run, 200 from the files and one for the message this
  // run sends itself.
  const int64_t backlog = run(1 + kFiles * kPerFile + 1);
  std::set<int> users = Delivered(chat);
  // 201 and not 202, because both runs send user1000 and the set holds it once.
  EXPECT_EQ(users.size(), static_cast<size_t>(kFiles * kPerFile + 1));
  ASSERT_GT(empty, 0);
  // Signed arithmetic, so a backlog run that peaks below the baseline gives a negative difference
  // and passes. The limit is 20 * 1048576 = 20971520 bytes, half the backlog or so, which loading
  // all files at once would exceed.
  EXPECT_LT(backlog - empty, int64_t{20} << 20) << "peak RSS " << (empty >> 20) << " MiB over an empty buffer, "
                                                 << (backlog >> 20) << " MiB over the backlog";
}

}  // namespace
}  // namespace vantrel::systest
