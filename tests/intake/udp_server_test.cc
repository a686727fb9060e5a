/*
 * Runs a real UDPServer on loopback, sends it datagrams from plain sockets, and checks the outcome
 * from three sides: the messages a recording plugin received, the counters scraped from a metrics
 * port, and the log lines kept in memory. The fixture must have its server started before a test
 * sends anything, because the port is known only then. Delivery is asynchronous, so tests poll
 * with WaitFor before they look at details. Parking a receive thread inside the plugin lets
 * datagrams pile up in the kernel, which the overflow and batching tests depend on.
 */
#include "intake/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "support/metrics_scrape.h"
#include "support/net_util.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::WaitFor;

// Records every message it is given.
class DatagramRecorder : public Plugin {
 public:
  std::string ID() const override { return "recorder"; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  ProcessResult ProcessMessage(const CallContext&, MessageMap& m) override {
    std::unique_lock l(mu_);
    // The message is stored before the possible wait, so a test that sees Count() go up knows the
    // "hold" datagram has reached the plugin. The wait gives up mu_ while it sleeps, which keeps
    // Count, Messages and calls from other receive threads working meanwhile.
    messages_.push_back(m);
    // "hold" keeps its receive thread here until Release.
    if (m.Find("message")->StringOr() == "hold") released_.wait(l, [this] { return !holding_; });
    return {true, Error::Ok()};
  }
  // Must be called before the "hold" message is sent; otherwise the wait finds holding_ false and
  // returns at once.
  void Hold() {
    std::lock_guard l(mu_);
    holding_ = true;
  }
  // Harmless when nothing is held, so TearDown can call it for every test.
  void Release() {
    {
      std::lock_guard l(mu_);
      holding_ = false;
    }
    released_.notify_all();
  }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }
  // Returns a snapshot, so callers can walk it without the lock while receive threads keep
  // appending.
  std::vector<MessageMap> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return messages_.size();
  }
  // The message whose text is `text`, or null.
  std::unique_ptr<MessageMap> WithText(const std::string& text) const {
    // Searches a copy taken by Messages(), and the result is a further copy that the caller owns,
    // so it stays valid whatever arrives later. With duplicate texts the earliest recorded one is
    // returned.
    for (const auto& m : Messages()) {
      if (m.Find("message")->StringOr() == text) return std::make_unique<MessageMap>(m);
    }
    return nullptr;
  }

 private:
  mutable std::mutex mu_;  // guards messages_ and holding_
  std::condition_variable released_;
  bool holding_ = false;
  std::vector<MessageMap> messages_;
};

// Sends one datagram to 127.0.0.1:port.
void SendDatagram(int port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

int PortOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

// Builds a fresh server, plugin, registry, metrics and log writer for each test, so counts and log
// lines do not carry over from one test to the next.
class UDPServerTest : public ::testing::Test {
 protected:
  // Wires the parts in dependency order: the log writer first, since the loggers write to it, then
  // the registry with its plugin, then metrics, and the server last because it takes all of them.
  // `format` selects what the parser accepts, and maxMessageSize keeps the configured default
  // unless a test needs a small limit.
  void StartServer(const std::string& format, int64_t maxMessageSize = ServerConfig().MaxMessageSize) {
    auto settings = std::make_shared<LoggingSettings>();
    // Debug level lets the writer capture detailed records as well, which several tests match line
    // by line.
    settings->level = "debug";
    writer_ = std::make_shared<MemoryLogWriter>();
    auto root = Logger::NewWithWriter(settings, writer_);
    registry_ = std::make_shared<Registry>(root->ForComponent("plugin"));
    plugin_ = std::make_shared<DatagramRecorder>();
    ASSERT_TRUE(registry_->RegisterPlugin(plugin_).ok());
    MetricsSettings ms;
    ms.Port = FreePort();
    auto m = Metrics::NewMetrics(ms, Logger::Discard());
    ASSERT_TRUE(m.ok()) << m.error().message();
    metrics_ = m.value();
    metricsPort_ = static_cast<int>(ms.Port);
    ServerConfig cfg;
    cfg.ListenAddress = "127.0.0.1";
    // Port 0 lets the kernel choose a free port, so the real number has to be read back from
    // Addr() after Start.
    cfg.UDPPort = 0;
    cfg.MaxMessageSize = maxMessageSize;
    server_ = std::make_unique<UDPServer>(cfg, root->ForComponent("server"),
                                          NewParser(root->ForComponent("syslog"), format), registry_, metrics_);
    Error err = server_->Start();
    ASSERT_TRUE(err.ok()) << err.message();
    port_ = PortOf(server_->Addr());
    ASSERT_GT(port_, 0);
  }
  // The null checks cover a test that skips before StartServer. Release comes before Stop because
  // a receive thread parked in ProcessMessage cannot leave it while holding_ is true.
  void TearDown() override {
    if (plugin_) plugin_->Release();
    if (server_) server_->Stop();
    if (metrics_) (void)metrics_->Shutdown(CallContext::WithTimeout(CallContext::Background(), 2s));
  }
  // Reads the current value through the metrics port on each call, so it can be polled inside
  // WaitFor. The name includes the label set where a series has one.
  double Counter(const std::string& name) { return testsupport::MetricValue(metricsPort_, name); }

  // Members are destroyed in reverse order, so the server goes before the metrics, plugin,
  // registry and writer it was built with.
  std::shared_ptr<MemoryLogWriter> writer_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<DatagramRecorder> plugin_;
  std::shared_ptr<Metrics> metrics_;
  std::unique_ptr<UDPServer> server_;
  int port_ = 0;
  int metricsPort_ = 0;
};

TEST_F(UDPServerTest, DatagramsOfBothFormatsReachThePlugins) {
  StartServer("auto");
  EXPECT_EQ(server_->SocketCount(), UDPSocketCount());
  EXPECT_TRUE(writer_->Contains({"UDP server started", "address=\"127.0.0.1:" + std::to_string(port_) + "\"",
                                 "sockets=" + std::to_string(UDPSocketCount())}))
      << writer_->Text();

  // The trailing newline is not part of the expected text: the lookup below is for "structured
  // one" without it.
  SendDatagram(port_, "<134>1 2026-12-15T10:00:00Z r1 app 7 ID1 [x@1 a=\"b\"] structured one\n");
  SendDatagram(port_, "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8");
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 2; })) << writer_->Text();

  // Looked up by text rather than by index, since the two datagrams come from different sockets
  // and may be recorded in either order.
  auto rfc5424 = plugin_->WithText("structured one");
  ASSERT_NE(rfc5424, nullptr);
  EXPECT_EQ(rfc5424->Find("hostname")->StringOr(), "r1");
  EXPECT_EQ(rfc5424->Find("msg_id")->StringOr(), "ID1");
  EXPECT_EQ(rfc5424->Find("version")->AsInt(), 1);

  auto bsd = plugin_->WithText("'su root' failed for lonvick on /dev/pts/8");
  ASSERT_NE(bsd, nullptr) << writer_->Text();
  EXPECT_EQ(bsd->Find("hostname")->StringOr(), "mymachine");
  EXPECT_EQ(bsd->Find("app_name")->StringOr(), "su");
  // The priority is facility * 8 + severity, so <34> is 4 * 8 + 2 and the severity is 2.
  EXPECT_EQ(bsd->Find("severity")->AsInt(), 2);
  // The BSD format has no version field, and such a message reports 0.
  EXPECT_EQ(bsd->Find("version")->AsInt(), 0);

  // Polled, because the plugin records a message before its processing has finished.
  EXPECT_TRUE(WaitFor([&] { return Counter("vantrel_messages_processed_total") == 2; }));
  EXPECT_EQ(Counter("vantrel_messages_received_total"), 2);
  EXPECT_EQ(Counter("vantrel_udp_receive_errors_total"), 0);
  EXPECT_EQ(Counter("vantrel_messages_by_transport_total{format=\"rfc5424\",transport=\"udp\"}"), 1);
  EXPECT_EQ(Counter("vantrel_messages_by_transport_total{format=\"rfc3164\",transport=\"udp\"}"), 1);
  EXPECT_EQ(Counter("vantrel_messages_by_transport_total{format=\"rfc5424\",transport=\"tcp\"}"), 0);
  EXPECT_TRUE(writer_->Contains({"Message processed", "client=\"127.0.0.1:", "hostname=r1", "structured=true"}))
      << writer_->Text();
}

// Devices that leave the host name out of a BSD header are named by their
// address; an RFC 5424 message keeps its "-" host as "".
TEST_F(UDPServerTest, BSDMessageWithoutHostNameGetsTheSenderAddress) {
  StartServer("auto");
  // Neither a timestamp nor a host follows the priority; the tag alone must yield app name "mib2d"
  // and process id "1234".
  SendDatagram(port_, "<28>mib2d[1234]: SNMP_TRAP_LINK_DOWN: ifIndex 532, ifName xe-0/0/1");
  SendDatagram(port_, "<13>1 - - app - - - no host");
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 2; })) << writer_->Text();
  auto bsd = plugin_->WithText("SNMP_TRAP_LINK_DOWN: ifIndex 532, ifName xe-0/0/1");
  ASSERT_NE(bsd, nullptr) << writer_->Text();
  EXPECT_EQ(bsd->Find("hostname")->StringOr(), "127.0.0.1");
  EXPECT_EQ(bsd->Find("app_name")->StringOr(), "mib2d");
  EXPECT_EQ(bsd->Find("proc_id")->StringOr(), "1234");
  auto rfc5424 = plugin_->WithText("no host");
  ASSERT_NE(rfc5424, nullptr);
  EXPECT_EQ(rfc5424->Find("hostname")->StringOr(), "");
}

TEST_F(UDPServerTest, EmptyAndGarbageDatagramsFailWithoutStoppingTheServer) {
  StartServer("rfc5424");
  SendDatagram(port_, "");
  SendDatagram(port_, "not syslog");
  // Both count as failures, the empty datagram included, and neither reaches the plugin, so the
  // later wait for Count() == 1 sees only the valid message.
  ASSERT_TRUE(WaitFor([&] { return Counter("vantrel_messages_failed_total") == 2; })) << writer_->Text();
  EXPECT_TRUE(writer_->Contains({"Failed to parse syslog message", "raw=\"not syslog\"", "client=\"127.0.0.1:"}))
      << writer_->Text();

  SendDatagram(port_, "<13>1 2026-12-15T10:00:00Z h2 app - - - still here");
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
  EXPECT_EQ(plugin_->Messages()[0].Find("message")->StringOr(), "still here");
  // Failed datagrams count as received too: 2 failed + 1 processed = 3.
  EXPECT_EQ(Counter("vantrel_messages_received_total"), 3);
  EXPECT_EQ(Counter("vantrel_messages_processed_total"), 1);
}

// While a receive thread is held, the socket's buffer fills and the kernel
// drops what does not fit; the drops are counted once datagrams flow again.
TEST_F(UDPServerTest, DatagramsDroppedByTheKernelAreCounted) {
  StartServer("rfc5424");
  plugin_->Hold();
  // One sender socket: every datagram goes to the same receive socket.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::string& payload) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  send("<13>1 - h app - - - hold");
  // The flood may start only once the receive thread is parked; before that it would still be
  // emptying the buffer.
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
  // Far more than the receive buffer holds (8 MiB, or less when capped).
  const std::string filler = "<13>1 - h app - - - " + std::string(1000, 'x');
  // Each filler is 20 bytes of header plus 1000 of text, so 40000 of them carry about 40.8 MB of
  // payload against a buffer of at most 8 MiB.
  for (int i = 0; i < 40000; ++i) send(filler);
  plugin_->Release();
  // Every datagram sent is either received or counted as dropped; the drop
  // count is read while the backlog drains, and again now and then, so a
  // trickle of later datagrams brings the last of it.
  int sent = 40001;
  // The goal moves: each poll sends one more datagram and raises `sent` before comparing, so the
  // sum has to catch up with everything sent so far, not just the first 40001.
  ASSERT_TRUE(WaitFor(
      [&] {
        send("<13>1 - h app - - - after");
        ++sent;
        return Counter("vantrel_messages_received_total") + Counter("vantrel_udp_receive_errors_total") >= sent;
      },
      20s, 10ms))
      << Counter("vantrel_messages_received_total") << " + " << Counter("vantrel_udp_receive_errors_total");
  ::close(fd);
  // The hold message and the fillers alone make 40001, so a lower received count, even with the
  // later datagrams included, shows that part of the flood was lost.
  EXPECT_LT(Counter("vantrel_messages_received_total"), 40001);
  EXPECT_GT(Counter("vantrel_udp_receive_errors_total"), 0);
}

// Datagrams that queue up while the receive thread is busy are taken many
// per system call; each keeps its own sender, and an oversized one among them
// is dropped alone while one of exactly the limit passes.
TEST_F(UDPServerTest, QueuedDatagramsKeepTheirSendersAndSizes) {
  StartServer("rfc5424", 1024);
  // Several senders, so that some share the held receive socket with the first.
  constexpr int kSenders = 8;
  constexpr int kRounds = 10;
  std::vector<int> fds;
  std::map<std::string, std::string> hostOfPort;
  for (int i = 0; i < kSenders; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing; it fixes the destination and makes the kernel assign
    // a local port, which getsockname then writes over `a`.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Maps each sender's local port to the host name it puts in its messages, for example "50123"
    // to "h0". The final loop uses this to detect a sender address attached to the wrong message.
    hostOfPort[std::to_string(ntohs(a.sin_port))] = "h" + std::to_string(i);
    fds.push_back(fd);
  }
  auto send = [&](int sender, const std::string& payload) { ::send(fds[sender], payload.data(), payload.size(), 0); };

  plugin_->Hold();
  // Sender 0 also sends the oversized, exact-size and last datagrams, so those queue behind this
  // one on the held socket.
  send(0, "<13>1 - h0 app - - - hold");
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kSenders; ++i) {
      send(i, "<13>1 - h" + std::to_string(i) + " app - - - round " + std::to_string(r));
    }
  }
  const std::string head = "<13>1 - h0 app - - - ";
  // The head is 21 bytes, so this datagram is 2021 bytes, over the limit of 1024. The next one has
  // 1003 bytes of text and is exactly 1024, and "last" shows that reading goes on after the
  // dropped one.
  send(0, head + std::string(2000, 'x'));
  send(0, head + std::string(1024 - head.size(), 'y'));
  send(0, "<13>1 - h0 app - - - last");
  plugin_->Release();
  // Closing the senders loses nothing: queued datagrams already sit in the receiver's buffer
  // together with their source address.
  for (int fd : fds) ::close(fd);

  // One hold message, 8 * 10 rounds, the exact-size datagram and "last" make 83; the oversized one
  // is left out.
  const size_t expected = 1 + kSenders * kRounds + 2;
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == expected; })) << plugin_->Count();
  // "Message processed" is written after the plugin has seen the message.
  auto processedRecords = [&] {
    size_t n = 0;
    for (const std::string& line : writer_->Lines()) n += line.find("Message processed") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return processedRecords() == expected; })) << processedRecords();
  EXPECT_TRUE(writer_->Contains({"Dropping oversized datagram", "max_message_size=1024"})) << writer_->Text();
  ASSERT_NE(plugin_->WithText(std::string(1024 - head.size(), 'y')), nullptr);
  ASSERT_NE(plugin_->WithText("last"), nullptr);

  // Every processed record names the sender whose host the message carries.
  size_t checked = 0;
  for (const std::string& line : writer_->Lines()) {
    if (line.find("Message processed") == std::string::npos) continue;
    const std::string clientKey = "client=\"127.0.0.1:";
    const size_t c = line.find(clientKey);
    const size_t h = line.find("hostname=");
    ASSERT_NE(c, std::string::npos) << line;
    ASSERT_NE(h, std::string::npos) << line;
    const size_t portStart = c + clientKey.size();
    const std::string port = line.substr(portStart, line.find('"', portStart) - portStart);
    // 9 is the length of "hostname=". If no space follows the value, substr stops at the end of
    // the line.
    const std::string host = line.substr(h + 9, line.find(' ', h) - h - 9);
    // An unknown port yields an empty string from the map, which fails the comparison as well.
    EXPECT_EQ(hostOfPort[port], host) << line;
    ++checked;
  }
  // Guards against the loop passing because it matched too few lines.
  EXPECT_EQ(checked, expected);
}

TEST_F(UDPServerTest, UtilLinuxLoggerAsClient) {
  // Checked before the server is started, so a skipped test leaves the fixture's pointers null.
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "util-linux logger not installed";
  StartServer("auto");
  const std::string cmd = "logger --udp --rfc5424 -n 127.0.0.1 -P " + std::to_string(port_) +
                          " -t vtapp --msgid LINK 'Interface Gi0/1 changed state to down'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; })) << writer_->Text();
  auto m = plugin_->Messages()[0];
  EXPECT_EQ(m.Find("app_name")->StringOr(), "vtapp");
  EXPECT_EQ(m.Find("msg_id")->StringOr(), "LINK");
  EXPECT_EQ(m.Find("message")->StringOr(), "Interface Gi0/1 changed state to down");
}

TEST_F(UDPServerTest, StopWakesTheReceiveThreadsAndReleasesThePort) {
  StartServer("rfc5424");
  const auto t0 = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // blocked receivers were woken, not timed out
  EXPECT_TRUE(writer_->Contains({"Shutting down UDP server"}));
  server_->Stop();  // a second call does nothing

  // The port is free again: a plain socket binds it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket sets no address or port reuse option, so the bind would fail if even one of the
  // server's sockets still held the port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Does not use the fixture, whose StartServer asks for port 0 and requires Start to succeed.
TEST(UDPServerBindTest, APortTakenByAnotherSocketFailsStart) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks a free port; getsockname then reveals which
  // one the server must collide with.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  ServerConfig cfg;
  cfg.ListenAddress = "127.0.0.1";
  cfg.UDPPort = ntohs(a.sin_port);
  auto registry = std::make_shared<Registry>(Logger::Discard());
  UDPServer server(cfg, Logger::Discard(), NewParser(Logger::Discard()), registry, nullptr);
  Error err = server.Start();
  EXPECT_FALSE(err.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // port and system error text open.
  EXPECT_EQ(err.message().rfind("failed to start UDP server: listen udp 127.0.0.1:", 0), 0u) << err.message();
  // A failed Start must leave no socket behind.
  EXPECT_EQ(server.SocketCount(), 0u);
  ::close(fd);
}

}  // namespace
}  // namespace vantrel
