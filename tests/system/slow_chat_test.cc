// The built service under syslog load (10,000 messages a second, half over
// UDP, half over one TCP connection, 1% of them alerts) while the chat server
// takes a second over every post, and while it is down. Intake must never
// wait for the chat server: every message sent is counted, the kernel drops
// no datagram, the TCP sender's writes are never held up. In the end every
// alert the storm aggregator lets through reaches the chat, in order within
// each channel, and the final storm summaries are posted or kept on disk.
//
// Run time: each test takes about 15 to 40 s (5 s resp. 2 s of load; then
// the posts trickle in at about one a second per channel; then the shutdown).
// Every wait is bounded, so a test that fails everywhere still ends within
// about 100 s, under CTest's 120 s. All traffic goes to loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_text.h"
#include "service_process.h"
#include "support/chat_stand_in.h"
#include "support/metrics_scrape.h"

namespace vantrel::systest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::WaitFor;

enum class Transport { kTCP, kUDP };

// One kind of alert: its texts differ only in the sequence number, so the
// storm aggregator folds them into one shape. Each channel is fed over one
// transport only, so the order in which the service sees a channel's alerts
// is the order in which they were sent.
struct Shape {
  std::string word;  // the alert's first word, which the rules route on
  std::string channel;
  Transport transport;
};

const std::vector<Shape> kShapes = {
    {"LINKFLAP", "#network", Transport::kTCP}, {"AUTHFAIL", "#security", Transport::kTCP},
    {"BGPRESET", "#network", Transport::kTCP}, {"SUDODENY", "#security", Transport::kTCP},
    {"DISKERR", "#storage", Transport::kUDP},  {"RAIDDEG", "#storage", Transport::kUDP},
};

// The load: each transport carries kPerTick messages every kTick (5,000 a
// second), and every kAlertEvery-th message is an alert.
constexpr auto kTick = 2ms;
constexpr size_t kPerTick = 10;
constexpr size_t kAlertEvery = 100;
constexpr auto kChatDelay = 1000ms;
// The intake's bounds: no TCP write waits longer than kMaxHold, the sender
// ends within kSendSlack of its schedule, and the service has counted every
// message within kCatchUp of the end of the load.
constexpr auto kMaxHold = 200ms;
constexpr auto kSendSlack = 1s;
constexpr auto kCatchUp = 3s;
// The TCP sender stops trying this long after its schedule ended.
constexpr auto kGiveUp = 10s;
// The TCP sender's send buffer (the kernel doubles it): with the service's
// receive buffer, about half a second of the load.
constexpr int kSendBuffer = 128 << 10;
// Alerts of one shape posted one by one; the next one becomes the storm notice.
constexpr int kPostedPerShape = 4;
// The per-transport count of the metrics page, up to the transport's name.
const std::string kByTransport = "vantrel_messages_by_transport_total{format=\"rfc5424\",transport=\"";

std::string Config(int port, int metricsPort, const std::string& webhook, const std::string& bufferDir) {
  std::string rules;
  for (const std::string channel : {"#network", "#security", "#storage"}) {
    std::string words;
    for (const Shape& s : kShapes) {
      if (s.channel == channel) words += (words.empty() ? "" : "|") + s.word;
    }
    rules += "              - regex: '(" + words + ") alert seq'\n"
             "                format: '{original}'\n"
             "                severity: warning\n"
             "                channels: ['" + channel + "']\n";
  }
  // The rate limit and the storm thresholds stay at their defaults (5 posts
  // a second; 5 alike within 60 s); the buffer files are left uncompressed
  // for reading, and the replay period is short so the outage test ends soon.
  ConfigText c(port, metricsPort);
  c.udp_port = port;
  c.logging = {"info", "text", "stdout"};
  c.chat_webhook = webhook;
  c.chat_buffer_dir = bufferDir;
  c.chat_extra = "    default_channel: \"#alerts\"\n"
                 "    buffer_enabled: true\n"
                 "    buffer_compression: false\n"
                 "    buffer_flush_seconds: 1\n"
                 "    flush_interval: 2\n";
  c.storms = true;
  c.plugins = RulePlugin("watch", rules);
  return c.Render();
}

// A port free on 127.0.0.1 for both TCP and UDP a moment ago.
int FreeTCPAndUDPPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = FreePort();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

// The messages of one transport, in send order.
struct Stream {
  Transport transport;
  std::vector<std::string> messages;  // RFC 5424, not framed
  std::vector<int> shape;             // index into kShapes, or -1 for a routine message
};

// `load` worth of messages for `t`: routine reports, and every kAlertEvery-th
// an alert of the transport's shapes in turn. Message i carries "seq <i>".
Stream MakeStream(Transport t, std::chrono::milliseconds load) {
  std::vector<int> mine;
  for (size_t i = 0; i < kShapes.size(); ++i) {
    if (kShapes[i].transport == t) mine.push_back(static_cast<int>(i));
  }
  const size_t count = static_cast<size_t>(load / kTick) * kPerTick;
  const std::string head =
      std::string("<12>1 2026-12-15T10:00:00.000Z ") + (t == Transport::kTCP ? "core1" : "nas1") + " loadgen 4242 - - ";
  Stream s{t, {}, {}};
  for (size_t i = 0; i < count; ++i) {
    int shape = -1;
    std::string text;
    if (i % kAlertEvery == kAlertEvery / 2) {
      shape = mine[(i / kAlertEvery) % mine.size()];
      text = kShapes[shape].word + " alert seq " + std::to_string(i) + " raised by the device";
    } else {
      text = "routine report seq " + std::to_string(i) + ": counters sampled, nothing to report";
    }
    s.messages.push_back(head + text);
    s.shape.push_back(shape);
  }
  return s;
}

// What the sender managed, and how long the TCP connection held it up.
struct Sent {
  size_t tcp = 0;
  size_t udp = 0;
  Clock::duration tcpTook{};
  Clock::duration longestHold{};  // the longest a burst waited for the socket to take it
};

// Sends both streams at once on their schedules: kPerTick UDP datagrams from
// one socket and kPerTick octet-counted frames on one TCP connection every
// kTick. The TCP sender never blocks in a write: it waits for the socket to
// become writable and measures that wait; it stops kGiveUp after its
// schedule if still held up.
Sent SendLoad(int port, const Stream& tcp, const Stream& udp) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int tcpFd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int udpFd = ::socket(AF_INET, SOCK_DGRAM, 0);
  Sent sent;
  if (::connect(tcpFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::connect(udpFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(tcpFd);
    ::close(udpFd);
    return sent;
  }
  // A send buffer of a device's size rather than loopback's autotuned
  // megabytes, so that a service that stops reading holds the sender up
  // within a fraction of a second.
  const int sendBuffer = kSendBuffer;
  ::setsockopt(tcpFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ::fcntl(tcpFd, F_SETFL, ::fcntl(tcpFd, F_GETFL) | O_NONBLOCK);
  const auto start = Clock::now() + 50ms;
  auto due = [&](size_t burst) { return start + kTick * static_cast<int64_t>(burst); };

  std::thread udpSender([&] {
    for (size_t i = 0; i < udp.messages.size(); ++i) {
      if (i % kPerTick == 0) std::this_thread::sleep_until(due(i / kPerTick));
      const std::string& m = udp.messages[i];
      if (::send(udpFd, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size())) ++sent.udp;
    }
  });

  const auto giveUpAt = due(tcp.messages.size() / kPerTick) + kGiveUp;
  Clock::time_point heldSince{};
  // Writes one whole frame; false when the connection failed or the sender gave up.
  auto writeFrame = [&](const std::string& frame) {
    for (size_t off = 0; off < frame.size();) {
      const ssize_t n = ::send(tcpFd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || Clock::now() >= giveUpAt) return false;
      if (heldSince == Clock::time_point{}) heldSince = Clock::now();
      pollfd p{tcpFd, POLLOUT, 0};
      (void)::poll(&p, 1, 50);
    }
    return true;
  };
  for (size_t i = 0; i < tcp.messages.size(); ++i) {
    if (i % kPerTick == 0) {
      if (heldSince != Clock::time_point{}) sent.longestHold = std::max(sent.longestHold, Clock::now() - heldSince);
      heldSince = {};
      std::this_thread::sleep_until(due(i / kPerTick));
    }
    if (!writeFrame(OctetFrame(tcp.messages[i]))) break;
    ++sent.tcp;
  }
  if (heldSince != Clock::time_point{}) sent.longestHold = std::max(sent.longestHold, Clock::now() - heldSince);
  sent.tcpTook = Clock::now() - start;
  udpSender.join();
  ::close(tcpFd);
  ::close(udpFd);
  return sent;
}

// The posts the chat should get, from the messages actually sent.
struct Expected {
  // Per channel, in send order: "<WORD> <seq>" for the first alerts of each
  // shape, "<WORD> <seq> storm notice" for the one that starts its storm.
  std::map<std::string, std::vector<std::string>> posts;
  size_t total = 0;
  // Per storming shape (word): the alerts its final summary counts.
  std::map<std::string, int> aggregated;
};

Expected Expect(const std::vector<std::pair<const Stream*, size_t>>& streams) {
  Expected e;
  for (const auto& [stream, sentCount] : streams) {
    std::map<int, int> seen;
    for (size_t i = 0; i < sentCount; ++i) {
      const int shape = stream->shape[i];
      if (shape < 0) continue;
      const Shape& s = kShapes[shape];
      const int k = seen[shape]++;
      if (k <= kPostedPerShape) {
        e.posts[s.channel].push_back(s.word + " " + std::to_string(i) + (k == kPostedPerShape ? " storm notice" : ""));
        ++e.total;
      }
      // The storm counts the alert that started it and every one after it.
      if (k >= kPostedPerShape) e.aggregated[s.word] = k - kPostedPerShape + 1;
    }
  }
  return e;
}

// The posts the chat got, in arrival order: per channel in the notation of
// Expected::posts, and the storm summaries apart.
struct Posted {
  std::map<std::string, std::vector<std::string>> posts;
  std::vector<std::string> summaries;
};

Posted ReadPosts(const testing::ChatStandIn& chat) {
  static const std::regex kAlert("([A-Z]+) alert seq ([0-9]+)");
  Posted p;
  for (const auto& r : chat.delivered()) {
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) continue;
    const std::string channel = j.value("channel", "");
    const std::string text = j.value("text", "");
    std::smatch m;
    if (text.find("aggregated ") != std::string::npos) {
      p.summaries.push_back(text);
    } else if (std::regex_search(text, m, kAlert)) {
      p.posts[channel].push_back(m[1].str() + " " + m[2].str() +
                                 (text.find("message storm detected") != std::string::npos ? " storm notice" : ""));
    } else {
      p.posts[channel].push_back(text);
    }
  }
  return p;
}

// Standard base64 with padding.
std::string Base64Decode(std::string_view in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : in) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The texts of the notifications left in the disk buffer's files (each a
// JSON array of base64-encoded notifications).
std::vector<std::string> BufferedTexts(const std::string& dir) {
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("buffer_", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const auto items = nlohmann::json::parse(content.str(), nullptr, false);
    if (!items.is_array()) continue;
    for (const auto& item : items) {
      if (!item.is_string()) continue;
      const auto n = nlohmann::json::parse(Base64Decode(item.get<std::string>()), nullptr, false);
      if (n.is_object()) texts.push_back(n.value("text", ""));
    }
  }
  return texts;
}

class SlowChatSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(port, 0);
    ASSERT_TRUE(chat.Start());
    chat.SetDelay(kChatDelay);
    dir.Write("vantrel.yaml", Config(port, metricsPort, chat.webhook_url(), dir.File("buffer")));
    service = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{{"--config", dir.File("vantrel.yaml")}, dir.path(), {}});
    ASSERT_TRUE(service->WaitForLine({"UDP server started"}, 20s)) << service->Stdout() << service->Stderr();
    ASSERT_TRUE(service->WaitForLine({"TCP server started"}, 20s)) << service->Stdout();
    ASSERT_TRUE(WaitFor([&] { return Metric("vantrel_messages_received_total") == 0; }, 10s));
  }

  // A series of the metrics page, name and labels as printed; -1 when absent.
  double Metric(const std::string& series) const { return testsupport::MetricValue(metricsPort, series); }

  // Sends `load` on both transports and checks that the intake kept up with
  // it; returns the posts that the messages sent call for.
  Expected SendAndExpectIntakeKeptUp(std::chrono::milliseconds load) {
    const Stream tcp = MakeStream(Transport::kTCP, load);
    const Stream udp = MakeStream(Transport::kUDP, load);
    const Sent sent = SendLoad(port, tcp, udp);
    const auto sendEnd = Clock::now();
    const Expected want = Expect({{&tcp, sent.tcp}, {&udp, sent.udp}});
    const double total = static_cast<double>(sent.tcp + sent.udp);
    (void)WaitFor([&] { return Metric("vantrel_messages_received_total") >= total; }, kCatchUp, 50ms);
    const size_t deliveredThen = chat.delivered_count();
    auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    auto metric = [&](const std::string& series) { return std::to_string(static_cast<int64_t>(Metric(series))); };
    const std::string figures =
        "sent tcp " + std::to_string(sent.tcp) + "/" + std::to_string(tcp.messages.size()) + ", udp " +
        std::to_string(sent.udp) + "/" + std::to_string(udp.messages.size()) + "; received " +
        metric("vantrel_messages_received_total") + " (tcp " + metric(kByTransport + "tcp\"}") + ", udp " +
        metric(kByTransport + "udp\"}") + ") " + ms(Clock::now() - sendEnd) + " ms after sending; udp dropped " +
        metric("vantrel_udp_receive_errors_total") + "; tcp send took " + ms(sent.tcpTook) + " ms, longest hold " +
        ms(sent.longestHold) + " ms";

    EXPECT_EQ(sent.udp, udp.messages.size()) << figures;
    EXPECT_EQ(sent.tcp, tcp.messages.size()) << figures;
    EXPECT_LE(sent.longestHold, kMaxHold) << figures;
    EXPECT_LE(sent.tcpTook, load + kSendSlack) << figures;
    EXPECT_EQ(Metric("vantrel_messages_received_total"), total) << figures;
    EXPECT_EQ(Metric("vantrel_udp_receive_errors_total"), 0) << figures;
    // The intake was done while the chat still had posts to take.
    EXPECT_LT(deliveredThen, want.total) << figures;
    return want;
  }

  // Waits (at most `limit`) for every expected post; each channel must have
  // got its posts in the order the alerts were sent.
  void ExpectEveryPostInOrder(const Expected& want, std::chrono::milliseconds limit) {
    Posted got;
    const bool all = WaitFor(
        [&] {
          got = ReadPosts(chat);
          size_t n = 0;
          for (const auto& [channel, posts] : got.posts) n += posts.size();
          return n >= want.total;
        },
        limit, 250ms);
    EXPECT_TRUE(all) << chat.delivered_count() << " posts of " << want.total << " after " << limit.count() << " ms";
    for (const auto& [channel, posts] : want.posts) EXPECT_EQ(got.posts[channel], posts) << channel;
    EXPECT_EQ(got.posts.size(), want.posts.size());
  }

  // Stops the service; it ends cleanly, and the final summary of every storm
  // was either posted or left in the disk buffer.
  void StopAndExpectSummariesKept(const Expected& want) {
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(40s), 0) << service->Stdout();
    EXPECT_TRUE(service->HasLine({"Vantrel shutdown complete"}));
    std::vector<std::string> texts = ReadPosts(chat).summaries;
    for (std::string& t : BufferedTexts(dir.File("buffer"))) texts.push_back(std::move(t));
    std::string missing;
    for (const auto& [word, count] : want.aggregated) {
      const bool kept = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.find(word + " alert seq") != std::string::npos &&
               t.find("aggregated " + std::to_string(count) + " similar events") != std::string::npos &&
               t.find("storm ended") != std::string::npos;
      });
      if (!kept) missing += " " + word + " (" + std::to_string(count) + ")";
    }
    std::string found;
    for (const std::string& t : texts) found += "\n  " + t;
    EXPECT_EQ(missing, "") << "final summaries posted or buffered:" << found;
  }

  TempDir dir;
  int port = FreeTCPAndUDPPort();
  int metricsPort = FreePort();
  testing::ChatStandIn chat;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(SlowChatSystemTest, SlowChatServerHoldsUpNoIntake) {
  const Expected want = SendAndExpectIntakeKeptUp(5s);
  // 10 posts a channel at one a second; 40 s leaves room for a single worker.
  ExpectEveryPostInOrder(want, 40s);
  StopAndExpectSummariesKept(want);
}

// The load variant of the outage tests in chat_delivery_test.cc: the chat
// server is down while the load arrives and comes back on the same port.
TEST_F(SlowChatSystemTest, UnreachableChatServerUnderLoadGetsEveryAlertOnceBack) {
  chat.Stop();
  const Expected want = SendAndExpectIntakeKeptUp(2s);
  ASSERT_TRUE(chat.Start());
  ExpectEveryPostInOrder(want, 50s);
  StopAndExpectSummariesKept(want);
}

}  // namespace
}  // namespace vantrel::systest
