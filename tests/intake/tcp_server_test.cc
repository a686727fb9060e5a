#include "intake/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "support/metrics_scrape.h"
#include "support/net_util.h"
#include "support/self_signed_tls.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testsupport::FreePort;
using testsupport::WaitFor;

// Records every message it is given, in arrival order. A message "throw"
// throws; a message "wait" waits (at most 10 s) while the gate is closed,
// like a plugin held up by a slow output.
class RecordingPlugin : public Plugin {
 public:
  std::string ID() const override { return "recorder"; }
  Error Initialize(const CallContext&, PluginConfig, std::shared_ptr<Logger>) override { return Error::Ok(); }
  ProcessResult ProcessMessage(const CallContext&, MessageMap& m) override {
    const std::string text(m.Find("message")->StringOr());
    if (text == "throw") throw std::runtime_error("plugin blew up");
    std::unique_lock l(mu_);
    if (text == "wait") {
      ++waiting_;
      gateCv_.wait_for(l, std::chrono::seconds(10), [&] { return gateOpen_; });
      --waiting_;
    }
    messages_.push_back(m);
    return {true, Error::Ok()};
  }
  void SetGate(bool open) {
    {
      std::lock_guard l(mu_);
      gateOpen_ = open;
    }
    gateCv_.notify_all();
  }
  int Waiting() const {
    std::lock_guard l(mu_);
    return waiting_;
  }
  Error Shutdown(const CallContext&) override { return Error::Ok(); }
  std::vector<MessageMap> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  // Texts of the messages whose hostname is `host`, in order.
  std::vector<std::string> TextsFrom(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (m.Find("hostname")->StringOr() == host) out.emplace_back(m.Find("message")->StringOr());
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return messages_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = true;
  int waiting_ = 0;
  std::vector<MessageMap> messages_;
};

std::string Frame(const std::string& msg) { return std::to_string(msg.size()) + " " + msg; }
std::string Msg(const std::string& host, const std::string& text) {
  return Frame("<134>1 2026-12-15T10:00:00Z " + host + " app 1 ID1 - " + text);
}

// A client socket on loopback.
class Client {
 public:
  explicit Client(int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~Client() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // True when the server closed the connection within `limit`.
  bool ClosedByServer(std::chrono::milliseconds limit = 5000ms) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int PortOf(const std::string& addr) { return std::atoi(addr.substr(addr.rfind(':') + 1).c_str()); }

// Threads of this process, from /proc/self/status.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Lets this process hold `n` descriptors, as far as the hard limit allows.
bool AllowDescriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  limit.rlim_cur = std::min(n, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= n;
}

// A server TLS context with a throwaway self-signed certificate, made once.
std::shared_ptr<const TLSContext> TestTLS() {
  const auto& context = testsupport::SelfSignedServerTLS();
  return context.ok() ? context.value() : nullptr;
}

// A TLS client session over a connected Client (blocking), without
// certificate checks.
class TLSClient {
 public:
  explicit TLSClient(const Client& socket) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, socket.fd());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool connected_ = false;
};

class TCPServerTest : public ::testing::Test {
 protected:
  void StartServer(ServerConfig cfg, bool withMetrics = false, std::shared_ptr<const TLSContext> tls = nullptr,
                   const std::string& level = "debug") {
    auto settings = std::make_shared<LoggingSettings>();
    settings->level = level;
    writer_ = std::make_shared<MemoryLogWriter>();
    auto root = Logger::NewWithWriter(settings, writer_);
    registry_ = std::make_shared<Registry>(root->ForComponent("plugin"));
    plugin_ = std::make_shared<RecordingPlugin>();
    ASSERT_TRUE(registry_->RegisterPlugin(plugin_).ok());
    if (withMetrics) {
      MetricsSettings ms;
      ms.Port = FreePort();
      auto m = Metrics::NewMetrics(ms, Logger::Discard());
      ASSERT_TRUE(m.ok()) << m.error().message();
      metrics_ = m.value();
      metricsPort_ = static_cast<int>(ms.Port);
    }
    const bool withTLS = tls != nullptr;
    server_ = std::make_shared<TCPServer>(cfg, root->ForComponent("server"), NewParser(root->ForComponent("syslog")),
                                          registry_, metrics_, std::move(tls));
    serving_ = std::thread([this] { startErr_ = server_->Start(); });
    const char* started = withTLS ? "TLS server started" : "TCP server started";
    ASSERT_TRUE(WaitFor([&] { return !server_->Addr().empty() && writer_->Contains({started}); })) << writer_->Text();
    port_ = PortOf(server_->Addr());
  }
  void TearDown() override {
    if (plugin_) plugin_->SetGate(true);
    if (server_) {
      (void)server_->Stop();
      if (serving_.joinable()) serving_.join();
      EXPECT_TRUE(startErr_.ok()) << startErr_.message();
    }
    if (metrics_) (void)metrics_->Shutdown(CallContext::WithTimeout(CallContext::Background(), 2s));
  }
  static ServerConfig Loopback() {
    ServerConfig c;
    c.ListenAddress = "127.0.0.1";
    c.Port = 0;
    return c;
  }
  // The value of a counter on the metrics page.
  double Counter(const std::string& name) { return testsupport::MetricValue(metricsPort_, name); }
  // Log lines holding `part`.
  size_t CountLines(const std::string& part) const {
    size_t n = 0;
    for (const auto& line : writer_->Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Opens `n` connections that send nothing, paced so that the server's
  // connection rate limit (100 per second after a burst of 200) lets all in.
  std::vector<std::unique_ptr<Client>> OpenIdle(int n) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i) {
      if (i >= 150) std::this_thread::sleep_for(10500us);
      clients.push_back(std::make_unique<Client>(port_));
    }
    return clients;
  }

  std::shared_ptr<MemoryLogWriter> writer_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<RecordingPlugin> plugin_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<TCPServer> server_;
  std::thread serving_;
  Error startErr_;
  int port_ = 0;
  int metricsPort_ = 0;
};

// An exception that escapes a connection's work closes that connection and is
// logged; the process and the other connections go on.
TEST_F(TCPServerTest, AnEscapingExceptionClosesOnlyItsConnection) {
  StartServer(Loopback());
  Client other(port_);
  Client failing(port_);
  failing.Send(Msg("h1", "throw") + Msg("h1", "after"));
  EXPECT_TRUE(failing.ClosedByServer());
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"level=error", "Connection handler failed", "plugin blew up"}); }))
      << writer_->Text();
  other.Send(Msg("h2", "still here"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
  EXPECT_EQ(plugin_->TextsFrom("h1"), std::vector<std::string>{});
  other.Close();
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(TCPServerTest, FramesInOrderPerConnectionAcrossSplitWrites) {
  StartServer(Loopback());
  EXPECT_TRUE(writer_->Contains({"TCP server started", "max_connections=1000", "read_timeout=300s",
                                 "keepalive=60s", "max_message_size=65536"}))
      << writer_->Text();
  constexpr int kClients = 3, kPer = 200;
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      Client cl(port_);
      std::string stream;
      for (int i = 0; i < kPer; ++i) stream += Msg("h" + std::to_string(c), "m" + std::to_string(i));
      // Odd-sized pieces so that frames straddle reads.
      for (size_t off = 0; off < stream.size(); off += 37) cl.Send(stream.substr(off, 37));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == kClients * kPer; })) << plugin_->Count();
  for (int c = 0; c < kClients; ++c) {
    auto texts = plugin_->TextsFrom("h" + std::to_string(c));
    ASSERT_EQ(texts.size(), static_cast<size_t>(kPer));
    for (int i = 0; i < kPer; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], "m" + std::to_string(i));
  }
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_TRUE(writer_->Contains({"Message processed", "facility=16", "severity=6", "msg_size=", "hostname=h0",
                                 "app_name=app", "proc_id=1", "msg_id=ID1", "structured=false"}))
      << writer_->Text();
}

TEST_F(TCPServerTest, UtilLinuxLoggerAsClient) {
  if (std::system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "util-linux logger not installed";
  StartServer(Loopback());
  const std::string cmd = "logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " + std::to_string(port_) +
                          " -t vtapp --msgid LINK --sd-id 'origin@32473' --sd-param 'ip=\"10.0.0.1\"' " +
                          "'Interface Gi0/1 changed state to down'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
  auto m = plugin_->Messages()[0];
  EXPECT_EQ(m.Find("app_name")->StringOr(), "vtapp");
  EXPECT_EQ(m.Find("msg_id")->StringOr(), "LINK");
  EXPECT_EQ(m.Find("message")->StringOr(), "Interface Gi0/1 changed state to down");
  const ValueMap* sd = m.Find("structured_data")->AsMap();
  ASSERT_NE(sd, nullptr);
  ASSERT_NE(sd->Find("origin@32473"), nullptr);
  EXPECT_EQ(sd->Find("origin@32473")->AsMap()->Find("ip")->StringOr(), "10.0.0.1");
  EXPECT_TRUE(m.Find("timestamp")->is_timestamp());
}

TEST_F(TCPServerTest, BadFramesCountedAndConnectionKeptOrClosed) {
  ServerConfig cfg = Loopback();
  cfg.MaxMessageSize = 100;
  StartServer(cfg, /*withMetrics=*/true);
  {
    Client cl(port_);
    // A frame that does not parse, an oversized frame, then good frames: the
    // connection stays open and later frames are processed.
    cl.Send(Frame("not syslog") + "150 " + std::string(150, 'x') + Msg("h", "after"));
    ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1; }));
    EXPECT_EQ(plugin_->TextsFrom("h"), std::vector<std::string>{"after"});
    EXPECT_TRUE(writer_->Contains({"Failed to parse syslog message", "raw=\"10 not syslog\""})) << writer_->Text();
    EXPECT_TRUE(writer_->Contains({"Dropping oversized frame", "max_message_size=100"}));
    // Now corrupt framing: the connection is closed.
    cl.Send("5 hello\n");
    EXPECT_TRUE(cl.ClosedByServer());
    EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Corrupt octet-counted framing, closing connection"}); }));
  }
  // received: bad parse + oversized + after + "5 hello"; failed: parse, oversized, "hello" (parse), framing.
  EXPECT_TRUE(WaitFor([&] { return Counter("vantrel_messages_received_total") == 4; }))
      << Counter("vantrel_messages_received_total");
  EXPECT_EQ(Counter("vantrel_messages_processed_total"), 1);
  EXPECT_EQ(Counter("vantrel_messages_failed_total"), 4);
}

TEST_F(TCPServerTest, ConnectionLimit) {
  ServerConfig cfg = Loopback();
  cfg.MaxConnections = 2;
  StartServer(cfg);
  auto a = std::make_unique<Client>(port_);
  Client b(port_);
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 2; }));
  Client c(port_);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(writer_->Contains({"Maximum connections reached, rejecting new connection", "active_conns=2",
                                 "max_connections=2", "client=\"127.0.0.1:"}))
      << writer_->Text();
  EXPECT_EQ(server_->ConnectionCount(), 2);
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 1; }));
  Client d(port_);
  d.Send(Msg("d", "accepted"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("d").size() == 1; }));
}

TEST_F(TCPServerTest, HalfFrameThenCloseReportsPartialBytes) {
  StartServer(Loopback());
  {
    Client cl(port_);
    cl.Send("120 <134>1 - h");
  }
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Client disconnected", "partial_bytes=14"}); }))
      << writer_->Text();
  EXPECT_EQ(plugin_->Count(), 0u);
}

TEST_F(TCPServerTest, ReadTimeoutClosesIdleConnection) {
  ServerConfig cfg = Loopback();
  cfg.ReadTimeoutSeconds = 1;
  StartServer(cfg);
  Client cl(port_);
  EXPECT_TRUE(cl.ClosedByServer(4000ms));
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Read timeout", "client=\"127.0.0.1:"}); }));
  EXPECT_TRUE(writer_->Contains({"New TCP connection", "read_timeout=1s"}));
}

TEST_F(TCPServerTest, StopWakesBlockedConnectionsAndStartReturns) {
  ServerConfig cfg = Loopback();
  cfg.ReadTimeoutSeconds = 0;  // reads wait forever
  StartServer(cfg);
  Client idle(port_);
  Client busy(port_);
  busy.Send(Msg("b", "before stop") + "50 <134>1");  // plus half a frame
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == 1 && server_->ConnectionCount() == 2; }));
  EXPECT_FALSE(server_->IsShutdown());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Stop().ok());
  EXPECT_TRUE(server_->IsShutdown());
  serving_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(startErr_.ok());
  EXPECT_EQ(server_->ConnectionCount(), 0);
  EXPECT_TRUE(writer_->Contains({"Shutting down TCP server"}));
  EXPECT_TRUE(idle.ClosedByServer());
  // New connections are refused once stopped.
  Client late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(TCPServerTest, BindFailureIsReturned) {
  StartServer(Loopback());
  ServerConfig cfg = Loopback();
  cfg.Port = port_;  // taken by the first server
  auto second = NewTCPServerWithMetrics(cfg, Logger::Discard(), NewParser(Logger::Discard()), registry_, nullptr);
  Error err = second->Start();
  EXPECT_EQ(err.message().rfind("failed to start TCP server: listen tcp 127.0.0.1:" + std::to_string(port_), 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  EXPECT_FALSE(second->IsShutdown());
}

TEST_F(TCPServerTest, IPv6WildcardAcceptsIPv4AndLoopbackForms) {
  ServerConfig cfg;
  cfg.ListenAddress = "::";
  cfg.Port = 0;
  StartServer(cfg);
  EXPECT_EQ(server_->Addr().rfind("[::]:", 0), 0u) << server_->Addr();
  EXPECT_TRUE(writer_->Contains({"Starting TCP server", "address=\"[::]:0\""}) ||
              writer_->Contains({"Starting TCP server", "address=[::]:0"}))
      << writer_->Text();
  Client v4(port_, AF_INET);
  v4.Send(Msg("v4", "x"));
  Client v6(port_, AF_INET6);
  v6.Send(Msg("v6", "y"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->Count() == 2; }));
  EXPECT_TRUE(writer_->Contains({"New TCP connection", "client=\"127.0.0.1:"}));  // mapped address shown as IPv4
}

TEST(TCPServerAddressTest, ListenForms) {
  EXPECT_EQ(JoinHostPort("::", 601), "[::]:601");
  EXPECT_EQ(JoinHostPort("::1", 601), "[::1]:601");
  EXPECT_EQ(JoinHostPort("10.1.2.3", 601), "10.1.2.3:601");
  EXPECT_EQ(JoinHostPort("", 601), ":601");
  for (const char* addr : {"[::1]:0", "127.0.0.1:0", ":0", "localhost:0"}) {
    auto fd = ListenTCP(addr);
    EXPECT_TRUE(fd.ok()) << addr << ": " << fd.error().message();
  }
  EXPECT_FALSE(ListenTCP("::1:0").ok());
  EXPECT_FALSE(ListenTCP("127.0.0.1:99999").ok());
}

// The first 200 attempts in a burst pass, then one per 10 ms.
TEST(TokenBucketTest, BurstThenRate) {
  TokenBucket bucket(100, 200);
  const auto t0 = TokenBucket::Clock::now();
  int passed = 0;
  for (int i = 0; i < 250; ++i) passed += bucket.AllowAt(t0) ? 1 : 0;
  EXPECT_EQ(passed, 200);
  EXPECT_FALSE(bucket.AllowAt(t0 + 5ms));
  EXPECT_TRUE(bucket.AllowAt(t0 + 11ms));
  passed = 0;
  for (int i = 0; i < 250; ++i) passed += bucket.AllowAt(t0 + 1011ms) ? 1 : 0;
  EXPECT_EQ(passed, 100);
  passed = 0;
  for (int i = 0; i < 250; ++i) passed += bucket.AllowAt(t0 + 100s) ? 1 : 0;
  EXPECT_EQ(passed, 200);  // never more than the bucket holds
}

// Thousands of connect/close cycles and a flood of connections: rate-limited
// connections are closed with at most one warning per second, nothing leaks,
// and a well-behaved sender still gets through afterwards.
TEST_F(TCPServerTest, ConnectCloseCyclesAndRateLimit) {
  StartServer(Loopback());
  for (int i = 0; i < 2000; ++i) {
    Client c(port_);
    if (i % 3 == 0) c.Send("garbage");
  }
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& line : writer_->Lines())
      if (line.find("Connection rate limit exceeded") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return warnings() >= 1; }));
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }, 10000ms)) << server_->ConnectionCount();
  EXPECT_LE(warnings(), 10u);  // at most one per second while the flood ran
  std::this_thread::sleep_for(1100ms);  // tokens come back
  Client ok(port_);
  ok.Send(Msg("after", "flood"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("after").size() == 1; }));
}

// A limit of 0 or less would let one connection announce a ten-digit length
// and have gigabytes buffered for it: the default limit applies instead, and
// other connections are served meanwhile.
class TCPServerLimitTest : public TCPServerTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(TCPServerLimitTest, NoLimitMeansTheDefaultLimit) {
  ServerConfig cfg = Loopback();
  cfg.MaxMessageSize = GetParam();
  StartServer(cfg);
  Client big(port_);
  big.Send("9999999999 " + std::string(1000, 'a'));
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Dropping oversized frame"}); })) << writer_->Text();
  Client other(port_);
  other.Send(Msg("other", "still served"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("other").size() == 1; }));
  big.Close();
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Client disconnected", "partial_bytes=0"}); }))
      << writer_->Text();
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, TCPServerLimitTest, ::testing::Values(int64_t{0}, int64_t{-5}));

// A sender dribbling one byte at a time gets its frames whole and in order,
// and does not hold up a fast sender meanwhile.
TEST_F(TCPServerTest, SlowSenderDoesNotHoldOthers) {
  StartServer(Loopback());
  const std::string stream = Msg("slow", "one") + Msg("slow", "two");
  std::atomic<bool> fastDone{false};
  std::thread slow([&] {
    Client c(port_);
    for (size_t i = 0; i < stream.size(); ++i) {
      c.Send(stream.substr(i, 1));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(fastDone.load());  // the fast sender finished while we dribbled
  });
  {
    Client fast(port_);
    for (int i = 0; i < 50; ++i) fast.Send(Msg("fast", std::to_string(i)));
    EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("fast").size() == 50; }));
    fastDone = true;
  }
  slow.join();
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("slow").size() == 2; }));
  EXPECT_EQ(plugin_->TextsFrom("slow"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(TCPServerTest, TenDigitLengthDroppedWithDefaultLimit) {
  StartServer(Loopback());
  Client big(port_);
  big.Send("9999999999 " + std::string(1000, 'a'));
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Dropping oversized frame", "max_message_size=65536"}); }));
  big.Close();
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Client disconnected", "partial_bytes=0"}); }));
}


// Idle connections cost neither a thread nor a read buffer: a thousand of
// them leave the thread count where it was, each can still send, and a new
// connection is served at once.
TEST_F(TCPServerTest, ManyIdleConnectionsFewThreads) {
  constexpr int kIdle = 1000;
  ASSERT_TRUE(AllowDescriptors(2 * kIdle + 200)) << "cannot raise the descriptor limit";
  ServerConfig cfg = Loopback();
  cfg.MaxConnections = kIdle + 10;
  StartServer(cfg, false, nullptr, "info");
  const int before = ThreadCount();
  auto idle = OpenIdle(kIdle);
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == kIdle; }, 10000ms)) << server_->ConnectionCount();
  EXPECT_LE(ThreadCount(), before + 8);

  for (int i = 0; i < kIdle; ++i) idle[static_cast<size_t>(i)]->Send(Msg("idle" + std::to_string(i), "tick"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->Count() == kIdle; }, 20000ms)) << plugin_->Count();
  Client fresh(port_);
  fresh.Send(Msg("fresh", "served"));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("fresh").size() == 1; }));
  EXPECT_LE(ThreadCount(), before + 8);
  EXPECT_EQ(server_->ConnectionCount(), kIdle + 1);
}

// Senders that never pause share the workers turn by turn; each connection's
// messages still arrive whole and in order.
TEST_F(TCPServerTest, OrderPerConnectionWhileManySendAtOnce) {
  StartServer(Loopback(), false, nullptr, "info");
  constexpr int kClients = 8, kPer = 4000;
  const std::string pad(150, 'p');
  std::vector<std::thread> senders;
  for (int c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      std::string stream;
      for (int i = 0; i < kPer; ++i) stream += Msg("h" + std::to_string(c), std::to_string(i) + pad);
      Client cl(port_);
      cl.Send(stream);
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(WaitFor([&] { return plugin_->Count() == kClients * kPer; }, 60000ms)) << plugin_->Count();
  for (int c = 0; c < kClients; ++c) {
    const auto texts = plugin_->TextsFrom("h" + std::to_string(c));
    ASSERT_EQ(texts.size(), static_cast<size_t>(kPer));
    for (int i = 0; i < kPer; ++i) ASSERT_EQ(texts[static_cast<size_t>(i)], std::to_string(i) + pad) << "client " << c;
  }
}

// Connections held up in a slow plugin hold up only themselves: more of them
// than there are cores, and another connection's messages still go through;
// each held connection goes on in order once the plugin returns.
TEST_F(TCPServerTest, SlowPluginHoldsUpOnlyItsConnection) {
  StartServer(Loopback(), false, nullptr, "info");
  constexpr int kHeld = 10;
  plugin_->SetGate(false);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->Send(Msg("held" + std::to_string(i), "wait") + Msg("held" + std::to_string(i), "after"));
  }
  EXPECT_TRUE(WaitFor([&] { return plugin_->Waiting() == kHeld; }, 5000ms)) << plugin_->Waiting();
  Client free(port_);
  for (int i = 0; i < 20; ++i) free.Send(Msg("free", std::to_string(i)));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("free").size() == 20; }, 5000ms));
  EXPECT_EQ(plugin_->Waiting(), kHeld);
  plugin_->SetGate(true);
  for (int i = 0; i < kHeld; ++i) {
    const std::string host = "held" + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom(host).size() == 2; }));
    EXPECT_EQ(plugin_->TextsFrom(host), (std::vector<std::string>{"wait", "after"}));
  }
}

// Stalled TLS handshakes (nothing sent, or half a ClientHello) wait without
// a thread each and end at the handshake deadline, logged with the reason;
// a well-behaved TLS client meanwhile connects and is served at once.
TEST_F(TCPServerTest, StalledTLSHandshakesHoldUpNoOne) {
  auto tls = TestTLS();
  ASSERT_NE(tls, nullptr);
  ServerConfig cfg = Loopback();
  cfg.ReadTimeoutSeconds = 1;  // also the handshake's limit
  StartServer(cfg, false, tls);
  const int before = ThreadCount();
  constexpr int kSilent = 40, kHalf = 10;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kSilent + kHalf; ++i) {
    stalled.push_back(std::make_unique<Client>(port_));
    if (i >= kSilent) stalled.back()->Send(std::string("\x16\x03\x01\x02", 4));
  }
  const auto t0 = std::chrono::steady_clock::now();
  Client socket(port_);
  TLSClient good(socket);
  ASSERT_TRUE(good.connected());
  ASSERT_TRUE(good.Send(Msg("tls", "over tls")));
  EXPECT_TRUE(WaitFor([&] { return plugin_->TextsFrom("tls").size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);  // before any stalled handshake ended
  EXPECT_LE(ThreadCount(), before + 4);

  EXPECT_TRUE(WaitFor([&] { return CountLines("handshake timed out") == kSilent + kHalf; }, 5000ms))
      << writer_->Text();
  EXPECT_TRUE(writer_->Contains({"level=warn", "TLS handshake failed", "client=\"127.0.0.1:", "handshake timed out"}));
  for (auto& c : stalled) EXPECT_TRUE(c->ClosedByServer(1000ms));
  // The established session keeps its own, per-read deadline.
  EXPECT_TRUE(WaitFor([&] { return writer_->Contains({"Read timeout"}); }, 3000ms));
  EXPECT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
}

// The read timeout closes each connection that stays silent for it, while
// one that keeps sending, more slowly than the timeout but never silent that
// long, stays open.
TEST_F(TCPServerTest, ReadTimeoutClosesOnlySilentConnections) {
  ServerConfig cfg = Loopback();
  cfg.ReadTimeoutSeconds = 1;
  StartServer(cfg);
  constexpr int kSilent = 30;
  auto silent = OpenIdle(kSilent);
  Client chatty(port_);
  for (int i = 0; i < 6; ++i) {
    chatty.Send(Msg("chatty", std::to_string(i)));
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_EQ(CountLines("Read timeout"), static_cast<size_t>(kSilent)) << writer_->Text();
  for (auto& c : silent) EXPECT_TRUE(c->ClosedByServer(1000ms));
  EXPECT_EQ(plugin_->TextsFrom("chatty").size(), 6u);
  EXPECT_EQ(server_->ConnectionCount(), 1);
  EXPECT_TRUE(chatty.ClosedByServer(3000ms));
  EXPECT_EQ(CountLines("Read timeout"), static_cast<size_t>(kSilent + 1));
}

}  // namespace
}  // namespace vantrel
