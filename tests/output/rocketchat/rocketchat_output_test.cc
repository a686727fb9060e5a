#include "output/rocketchat/rocketchat_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "buffer/buffer_file.h"
#include "metrics/shared_metrics.h"
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include "support/chat_stand_in.h"
#include "support/net_util.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ChatStandIn;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

size_t CountLines(const MemoryLogWriter& w, const std::string& text) {
  size_t n = 0;
  for (const auto& line : w.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::shared_ptr<Notification> Note(std::string channel, std::string text, std::string severity = "",
                                   std::string plugin = "", std::string host = "") {
  auto n = NewNotification(std::move(channel), std::move(text));
  if (!severity.empty()) n->WithSeverity(severity);
  if (!plugin.empty()) n->WithPluginID(plugin);
  if (!host.empty()) n->WithHostname(host);
  return n;
}

nlohmann::json Body(const testing::ChatRequest& r) { return nlohmann::json::parse(r.body); }

class RocketChatOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(chat.Start());
    char tmpl[] = "/tmp/vantrel-rcout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto settings = std::make_shared<LoggingSettings>();
    settings->level = "debug";
    logger = Logger::NewWithWriter(settings, writer);
  }
  void TearDown() override {
    chat.Stop();
    fs::remove_all(dir);
  }

  RocketChatOutputConfig Config(bool buffered = true) {
    RocketChatOutputConfig c;
    c.WebhookURL = chat.webhook_url();
    c.Timeout = std::chrono::seconds(5);
    c.RateLimitPerSec = 100000;
    c.DefaultChannel = "#default";
    c.BufferEnabled = buffered;
    c.BufferDirectory = (dir / "buffer").string();
    c.BufferFlushSeconds = 3600;               // files only on close unless a test says otherwise
    c.FlushInterval = std::chrono::hours(1);  // cycles only when a test runs one
    c.BufferCompression = true;
    return c;
  }

  std::shared_ptr<RocketChatOutput> Make(const RocketChatOutputConfig& c, std::shared_ptr<Logger> log = nullptr) {
    auto r = NewRocketChatOutput(&c, log ? log : logger);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  static std::vector<std::string> ReadMessages(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    if (f.extension() == ".gz") data = GzipDecompress(data).value();
    return DecodeBufferContent(data).value();
  }

  // Messages in the buffer files, file by file.
  std::vector<std::string> OnDisk() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir / "buffer")) {
      if (e.path().filename().string().rfind("buffer_", 0) == 0 && e.path().extension() != ".tmp") {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      for (auto& m : ReadMessages(f)) out.push_back(m);
    }
    return out;
  }

  // Texts of the notifications in the rejected-alerts file.
  std::vector<std::string> RejectedTexts() const {
    const fs::path f = dir / "buffer" / DiskBuffer::kRejectedFileName;
    std::vector<std::string> out;
    if (!fs::exists(f)) return out;
    for (const auto& m : ReadMessages(f)) out.push_back(Notification::FromJson(m)->Text);
    return out;
  }

  // Texts delivered to `channel`, in arrival order.
  std::vector<std::string> DeliveredTexts(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& r : chat.delivered()) {
      auto b = Body(r);
      if (b["channel"] == channel) out.push_back(b["text"]);
    }
    return out;
  }

  // As at shutdown: lets the output take note of the posts it made, then
  // closes it. (Closed without that, a post the server has taken but whose
  // answer is still on its way is kept on disk too: a duplicate.)
  static void DrainAndClose(RocketChatOutput& out) {
    out.Drain(CallContext::WithTimeout(CallContext::Background(), std::chrono::seconds(10)));
    EXPECT_FALSE(out.Close());
  }

  // Waits until `n` posts were delivered; fails the test otherwise.
  void AwaitDelivered(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    EXPECT_TRUE(chat.WaitForDelivered(n, limit)) << chat.delivered_count() << " of " << n << "\n" << writer->Text();
  }

  std::vector<std::string> DeliveredTexts() const {
    std::vector<std::string> out;
    for (const auto& r : chat.delivered()) out.push_back(Body(r)["text"]);
    return out;
  }

  ChatStandIn chat;
  fs::path dir;
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;
};

TEST_F(RocketChatOutputTest, RoutingPasses) {
  auto plain = Make(Config(false));
  auto n = Note("#a", "x");
  n->Channels = {"#b"};
  EXPECT_EQ(plain->resolveChannel(*n), "#b");
  n->Channels = {""};
  EXPECT_EQ(plain->resolveChannel(*n), "#a");
  n->Channel = "";
  EXPECT_EQ(plain->resolveChannel(*n), "#default");

  auto c = Config(false);
  c.ChannelMappings = {{"", "", "ERROR", "#err"},
                       {"links", "", "", "#net"},
                       {"", "", "", ""},
                       {"", "(?<state>down)\\b", "", "#down"}};
  auto routed = Make(c);
  EXPECT_TRUE(writer->Contains({"Skipping channel mapping with empty channel"}));
  struct Case {
    std::shared_ptr<Notification> n;
    std::string want;
  };
  const Case cases[] = {
      {Note("#own", "Link down", "error", "links"), "#err"},  // severity pass first
      {Note("#own", "Link up", "info", "links"), "#net"},
      {Note("#own", "Link up", "info", "Links"), "#own"},  // plugin ids match with case
      {Note("#own", "port went down now", "notice", "rule"), "#down"},
      {Note("#own", "downtime", "notice", "links"), "#net"},
      {Note("", "quiet", "debug"), "#default"},
  };
  for (const auto& k : cases) EXPECT_EQ(routed->resolveChannel(*k.n), k.want) << k.n->Text;

  auto bad = Config(false);
  bad.ChannelMappings = {{"", "(", "", "#x"}};
  auto r = NewRocketChatOutput(&bad, logger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(R"(failed to compile channel mapping pattern "(": )", 0), 0u)
      << r.error().message();
}

TEST_F(RocketChatOutputTest, LayoutAndColours) {
  auto out = Make(Config(false));
  struct Case {
    std::shared_ptr<Notification> n;
    std::string text;
    std::string colour;  // "" for no attachment
  };
  const Case cases[] = {
      {Note("#c", "Link down", "error", "links"), ":x: **[ERROR]** Link down [vantrel_links]", "#FF6600"},
      {Note("#c", "Link down", "error", "links", "sw1"), ":x: **[ERROR]** `sw1` Link down [vantrel_links]",
       "#FF6600"},
      {Note("#c", "just text"), "just text", ""},
      {Note("#c", "t", "Warning"), ":warning: **[WARNING]** t", "#FFD700"},
      {Note("#c", "t", "fatal"), ":speech_balloon: **[FATAL]** t", "#808080"},
      {Note("#c", "t", "emergency"), ":rotating_light: **[EMERGENCY]** t", "#FF0000"},
      {Note("#c", "t", "alert"), ":rotating_light: **[ALERT]** t", "#FF0000"},
      {Note("#c", "t", "critical"), ":fire: **[CRITICAL]** t", "#FF4500"},
      {Note("#c", "t", "notice"), ":information_source: **[NOTICE]** t", "#1E90FF"},
      {Note("#c", "t", "info"), ":white_check_mark: **[INFO]** t", "#32CD32"},
      {Note("#c", "t", "debug"), ":mag: **[DEBUG]** t", "#808080"},
      {Note("#c", "t", "", "", "h<1>"), "`h<1>` t", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(out->formatMessage(*k.n), k.text);
    ASSERT_FALSE(out->Send(CallContext::Background(), k.n));
  }
  AwaitDelivered(std::size(cases));
  auto reqs = chat.delivered();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto body = Body(reqs[i]);
    EXPECT_EQ(body["text"], cases[i].text);
    EXPECT_EQ(body["channel"], "#c");
    EXPECT_EQ(body["username"], "vantrel");
    if (cases[i].colour.empty()) {
      EXPECT_FALSE(body.contains("attachments")) << reqs[i].body;
    } else {
      EXPECT_EQ(body["attachments"], nlohmann::json::parse(R"([{"color":")" + cases[i].colour + R"("}])"));
    }
  }
  EXPECT_EQ(reqs[0].body,
            R"({"text":":x: **[ERROR]** Link down [vantrel_links]","channel":"#c","username":"vantrel",)"
            R"("attachments":[{"color":"#FF6600"}]})");
  EXPECT_EQ(reqs.back().body, R"({"text":"`h\u003c1\u003e` t","channel":"#c","username":"vantrel"})");
}

TEST_F(RocketChatOutputTest, RestPathCarriesCredentials) {
  auto c = Config(false);
  c.WebhookURL.clear();
  c.URL = chat.base_url();
  c.AuthToken = chat.options().auth_token;
  c.UserID = chat.options().user_id;
  c.Alias = "noc-bot";
  auto out = Make(c);
  ASSERT_FALSE(out->Send(CallContext::Background(), Note("#ops", "hello", "info", "rule")));
  AwaitDelivered(1);
  auto reqs = chat.delivered();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/chat.postMessage");
  EXPECT_EQ(reqs[0].body,
            R"({"channel":"#ops","text":":white_check_mark: **[INFO]** hello [vantrel_rule]","alias":"noc-bot",)"
            R"("attachments":[{"color":"#32CD32"}]})");
}

TEST_F(RocketChatOutputTest, RecoveryFollowsItsAlertIntoItsChannelAndThread) {
  auto c = Config(false);
  c.WebhookURL.clear();
  c.URL = chat.base_url();
  c.AuthToken = chat.options().auth_token;
  c.UserID = chat.options().user_id;
  c.ChannelMappings = {{"", "", "error", "#crit"}};  // the alert and its recovery route apart
  auto alerts = OpenAlerts::Load("", logger);
  auto r = NewRocketChatOutput(&c, logger, alerts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto out = *r;
  const auto ctx = CallContext::Background();

  alerts->Raise("links/sw7/xe-0/0/1", 1, "down");
  auto down = Note("#ops", "went down", "error", "links");
  down->WithAlertKey("links/sw7/xe-0/0/1");
  ASSERT_TRUE(alerts->Resolve("links/sw7/xe-0/0/1"));
  auto up = Note("#ops", "went up", "info", "links");
  up->WithAlertKey("links/sw7/xe-0/0/1", true);
  auto lone = Note("#ops", "went up elsewhere", "info", "links");
  lone->WithAlertKey("links/sw8/xe-0/0/1", true);  // nothing open under this key
  ASSERT_FALSE(out->Send(ctx, down));
  ASSERT_FALSE(out->Send(ctx, up));  // queued behind the alert, before its id is known
  ASSERT_FALSE(out->Send(ctx, lone));
  AwaitDelivered(3);
  DrainAndClose(*out);

  auto find = [&](const std::string& text) {
    for (const auto& req : chat.delivered()) {
      if (Body(req)["text"].get<std::string>().find(text) != std::string::npos) return req;
    }
    ADD_FAILURE() << "no post with " << text;
    return testing::ChatRequest{};
  };
  const testing::ChatRequest downPost = find("went down");
  EXPECT_EQ(Body(downPost)["channel"], "#crit");
  const auto upBody = Body(find("went up ["));
  EXPECT_EQ(upBody["channel"], "#crit") << upBody.dump();
  EXPECT_EQ(upBody.value("tmid", ""), downPost.reply_id) << upBody.dump();
  const auto loneBody = Body(find("went up elsewhere"));
  EXPECT_EQ(loneBody["channel"], "#ops");
  EXPECT_FALSE(loneBody.contains("tmid"));
  EXPECT_EQ(alerts->Size(), 0u) << "answered and posted: forgotten";
}

TEST_F(RocketChatOutputTest, ConstructionErrors) {
  EXPECT_EQ(NewRocketChatOutput(nullptr, logger).error().message(), "config cannot be nil");
  RocketChatOutputConfig none;
  EXPECT_EQ(NewRocketChatOutput(&none, logger).error().message(),
            "failed to create RocketChat client: either URL or WebhookURL must be provided");
  auto c = Config();
  std::ofstream(dir / "file") << "x";
  c.BufferDirectory = (dir / "file" / "sub").string();
  auto r = NewRocketChatOutput(&c, logger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to create disk buffer: failed to create buffer directory ", 0), 0u);
  auto out = Make(Config());
  EXPECT_EQ(out->Send(CallContext::Background(), nullptr).message(), "notification cannot be nil");
  EXPECT_FALSE(out->Close());
  EXPECT_EQ(out->Send(CallContext::Background(), Note("#c", "late")).message(), "output closed");
}

TEST_F(RocketChatOutputTest, DefaultsForZeroSettings) {
  auto c = Config();
  c.BufferMaxSize = 0;
  c.BufferMaxCount = 0;
  c.BufferFlushSeconds = 0;
  c.FlushInterval = std::chrono::seconds(0);
  c.DefaultChannel.clear();
  auto out = Make(c);
  EXPECT_TRUE(writer->Contains({"Disk buffer initialized for RocketChat", "max_size=104857600", "max_count=100000",
                                "compression=true"}));
  EXPECT_EQ(out->flushIntervalForInspection(), std::chrono::seconds(30));
  EXPECT_EQ(out->maxInFlightForInspection(), 4u);
  EXPECT_EQ(out->queueSizeForInspection(), 10000u);
  EXPECT_EQ(out->lagWarning(), std::chrono::seconds(60));
  EXPECT_EQ(out->resolveChannel(*Note("", "x")), "#vantrel-alerts");
  c.FlushInterval = std::chrono::seconds(-5);  // never a spinning back-off
  c.MaxInFlight = -1;
  c.QueueSize = -1;
  auto negative = Make(c);
  EXPECT_EQ(negative->flushIntervalForInspection(), std::chrono::seconds(30));
  EXPECT_EQ(negative->maxInFlightForInspection(), 4u);
  EXPECT_EQ(negative->queueSizeForInspection(), 10000u);
}

// A slow chat server costs alert latency, never the caller's time: every Send
// returns at once, channels are posted side by side (up to max_in_flight),
// and each channel keeps its order.
TEST_F(RocketChatOutputTest, SendNeverWaitsForTheChatServer) {
  chat.SetDelay(milliseconds(300));
  auto c = Config();
  c.MaxInFlight = 4;
  auto out = Make(c);
  const std::vector<std::string> channels = {"#a", "#b", "#c", "#d"};
  constexpr int kEach = 5;
  const auto start = Clock::now();
  for (int i = 0; i < kEach; ++i) {
    for (const auto& ch : channels) ASSERT_FALSE(out->Send(CallContext::Background(), Note(ch, ch + " " + std::to_string(i))));
  }
  EXPECT_LT(Clock::now() - start, milliseconds(100)) << "a Send waited for the chat server";
  AwaitDelivered(channels.size() * kEach);
  // Five posts a channel at 0.3 s each, the channels in parallel: about 1.5 s
  // (one channel after the other would take 6 s).
  EXPECT_LT(Clock::now() - start, milliseconds(4000));
  for (const auto& ch : channels) {
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) want.push_back(ch + " " + std::to_string(i));
    EXPECT_EQ(DeliveredTexts(ch), want) << ch;
  }
  DrainAndClose(*out);
  EXPECT_TRUE(OnDisk().empty());
}

// A post that fails keeps its notification at the head of its channel: the
// output backs off, then delivers everything in order once the server is fine.
TEST_F(RocketChatOutputTest, FailedPostIsRetriedInOrder) {
  auto c = Config();
  c.FlushInterval = milliseconds(500);  // the longest back-off period
  auto out = Make(c);
  chat.SetFailWhen([](int seq) { return seq == 40 || seq == 41; });
  for (int i = 1; i <= 100; ++i) ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "n" + std::to_string(i))));
  AwaitDelivered(100, std::chrono::seconds(15));
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) want.push_back("n" + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  EXPECT_TRUE(writer->Contains({"Failed to send to RocketChat, buffered to disk for retry", "webhook returned status 500",
                                "channel=\"#c\""}));
  EXPECT_TRUE(writer->Contains({"Chat server reachable again"}));
  EXPECT_TRUE(out->Reachable());
  EXPECT_FALSE(out->Close());
}

// What Close finds undelivered is kept in the buffer in its JSON form, with
// the time it was accepted.
TEST_F(RocketChatOutputTest, BufferKeepsTheNotificationJson) {
  chat.SetFailing(true);
  auto out = Make(Config());
  auto n = Note("#ops", "Link down", "error", "links");
  n->WithMetadata("status", "down");
  const auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(out->Send(CallContext::Background(), n));
  ASSERT_TRUE(WaitFor([&] { return !out->Reachable(); }));
  EXPECT_FALSE(out->Close());
  const auto kept = OnDisk();
  ASSERT_EQ(kept.size(), 1u);
  Notification back = Notification::FromJson(kept[0]).value();
  const int64_t accepted = back.Timestamp;
  back.Timestamp = 0;
  EXPECT_EQ(back, *n);
  EXPECT_GE(accepted, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_EQ(kept[0].rfind(R"({"channel":"#ops","channels":["#ops"],"text":"Link down","severity":"error",)", 0), 0u)
      << kept[0];
}

TEST_F(RocketChatOutputTest, RestartReplaysWhatAnEarlierRunLeft) {
  chat.SetFailing(true);
  {
    auto first = Make(Config());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(first->Send(CallContext::Background(), Note("#c", "alert " + std::to_string(i))));
    ASSERT_TRUE(WaitFor([&] { return !first->Reachable(); }));
    EXPECT_FALSE(first->Close());
  }
  ASSERT_EQ(OnDisk().size(), 5u);
  chat.SetFailing(false);
  chat.ClearRequests();
  auto second = Make(Config());
  AwaitDelivered(5);
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"alert 0", "alert 1", "alert 2", "alert 3", "alert 4"}));
  // Replayed from disk: laid out again, without the colour attachment.
  EXPECT_EQ(chat.delivered()[0].body, R"({"text":"alert 0","channel":"#c","username":"vantrel"})");
  DrainAndClose(*second);
  EXPECT_TRUE(OnDisk().empty());
}

TEST_F(RocketChatOutputTest, UnreadableBufferedMessageIsDroppedAndTheRestGoesOn) {
  fs::create_directories(dir / "buffer");
  const std::string good = Note("#c", "kept")->ToJson();
  std::ofstream(dir / "buffer" / "buffer_1700000000000000000-AAAAAAAA.json")
      << EncodeBufferContent(std::vector<std::string>{"not json", R"({"text":5})", good});
  auto out = Make(Config());
  AwaitDelivered(1);
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(writer->Contains({"Failed to deserialize buffered notification, dropping it"}));
  DrainAndClose(*out);
  EXPECT_TRUE(OnDisk().empty());
}

// Close with posts under way to a slow server: it does not wait for them;
// what was not delivered is kept on disk ahead of what was there already.
TEST_F(RocketChatOutputTest, CloseKeepsWhatIsUnderWay) {
  chat.SetDelay(milliseconds(3000));
  auto c = Config();
  c.Timeout = std::chrono::seconds(30);
  c.QueueSize = 10;  // the last ten go to the buffer
  auto out = Make(c);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "m" + std::to_string(i))));
  std::this_thread::sleep_for(milliseconds(500));  // the first post is under way
  const auto start = Clock::now();
  EXPECT_FALSE(out->Close());
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  chat.SetDelay(milliseconds(0));
  EXPECT_TRUE(chat.delivered().empty());
  std::vector<std::string> kept;
  for (const auto& m : OnDisk()) kept.push_back(Notification::FromJson(m)->Text);
  // A post that Close cut short may have reached the server and still be
  // kept: a duplicate, never a loss, and never out of order.
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(kept, want);
}

// Nothing stays in memory alone for longer than half the buffer's flush
// period: a post under way is copied to disk, what waits behind it moves
// there; the copy of a post that then succeeds is not posted a second time.
TEST_F(RocketChatOutputTest, WhatWaitsLongerThanHalfAFlushPeriodIsOnDisk) {
  chat.SetDelay(milliseconds(1500));
  auto c = Config();
  c.BufferFlushSeconds = 1;
  c.BufferCompression = false;
  auto out = Make(c);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "w" + std::to_string(i))));
  std::vector<std::string> kept;
  ASSERT_TRUE(WaitFor(
      [&] {
        kept.clear();
        for (const auto& m : OnDisk()) kept.push_back(Notification::FromJson(m)->Text);
        return kept.size() == 3;
      },
      milliseconds(1400)));  // the first post is still under way
  EXPECT_EQ(kept, (std::vector<std::string>{"w0", "w1", "w2"}));
  AwaitDelivered(3);
  std::this_thread::sleep_for(milliseconds(1700));  // a repeat of w0 would have arrived by now
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"w0", "w1", "w2"}));
  DrainAndClose(*out);
  EXPECT_TRUE(OnDisk().empty());
}

// Shutdown lets the queue drain within its deadline, and no longer.
TEST_F(RocketChatOutputTest, DrainWaitsForTheQueueWithinTheDeadline) {
  chat.SetDelay(milliseconds(100));
  auto out = Make(Config());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "d" + std::to_string(i))));
  out->Drain(CallContext::WithTimeout(CallContext::Background(), std::chrono::seconds(10)));
  EXPECT_EQ(chat.delivered_count(), 5u);

  chat.SetDelay(milliseconds(5000));
  EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "slow")));
  const auto start = Clock::now();
  out->Drain(CallContext::WithTimeout(CallContext::Background(), milliseconds(300)));
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_FALSE(out->Close());
  chat.SetDelay(milliseconds(0));
  ASSERT_EQ(OnDisk().size(), 1u);
}

// An outage with a few thousand alerts: none is lost once the chat server is back.
TEST_F(RocketChatOutputTest, OutageLosesNothing) {
  chat.Stop();
  auto c = Config();
  c.FlushInterval = milliseconds(200);
  c.BufferFlushSeconds = 1;
  c.Timeout = std::chrono::seconds(2);
  c.QueueSize = 500;
  auto out = Make(c, Logger::Discard());
  constexpr int kThreads = 4, kEach = 750;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(out->Send(CallContext::Background(),
                               Note("#c" + std::to_string(t), "t" + std::to_string(t) + "-" + std::to_string(i), "error",
                                    "links")));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(chat.Start());  // same port
  AwaitDelivered(kThreads * kEach, std::chrono::seconds(90));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> want;
    for (int i = 0; i < kEach; ++i) {
      want.push_back(":x: **[ERROR]** t" + std::to_string(t) + "-" + std::to_string(i) + " [vantrel_links]");
    }
    EXPECT_EQ(DeliveredTexts("#c" + std::to_string(t)), want) << t;
  }
  EXPECT_FALSE(out->Close());
}

// Beyond queue_size the disk buffer takes the notifications; they are posted
// after the memory queue, in order.
TEST_F(RocketChatOutputTest, FullQueueSpillsToTheBufferInOrder) {
  chat.SetDelay(milliseconds(20));
  auto c = Config();
  c.QueueSize = 10;
  auto out = Make(c);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "s" + std::to_string(i))));
  EXPECT_GT(out->diskBufferForInspection()->Count(), 0);
  AwaitDelivered(60);
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) want.push_back("s" + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  // Drained: new notifications take the memory queue again.
  ASSERT_TRUE(WaitFor([&] { return out->State().onDisk == 0 && !out->State().oldest; }));
  DrainAndClose(*out);
  EXPECT_TRUE(OnDisk().empty());
}

// Without a buffer a full queue drops the newest, counts and logs it.
TEST_F(RocketChatOutputTest, WithoutBufferFullQueueDropsTheNewest) {
  chat.SetSilent(true);
  auto c = Config(false);
  c.QueueSize = 10;
  c.Timeout = std::chrono::seconds(30);
  auto out = Make(c);
  auto dropped = DeliveryMetricsFor("rocketchat").droppedQueueFull;
  const double before = dropped->Value();
  for (int i = 0; i < 15; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "q" + std::to_string(i))));
  EXPECT_EQ(dropped->Value(), before + 5);
  EXPECT_TRUE(writer->Contains({"Delivery queue full, notifications dropped", "count=1", "queue_size=10"}));
  EXPECT_EQ(CountLines(*writer, "Delivery queue full, notifications dropped"), 1u);  // at most once a second
  chat.SetSilent(false);
  AwaitDelivered(10);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("q" + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  EXPECT_FALSE(out->Close());
}

// One alert that the chat server refuses for good, in a buffer file and in
// the queue: each is put aside in the rejected-alerts file and the others go
// on. By webhook (400) and by the REST method (200 with "success": false).
TEST_F(RocketChatOutputTest, RefusedAlertDoesNotHoldUpTheOthers) {
  struct Case {
    bool rest;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {false, 400, R"({"success":false,"error":"invalid channel"})"},
      {true, 200, R"({"success":false,"error":"invalid channel","errorType":"error-invalid-channel"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rest ? "REST" : "webhook");
    fs::remove_all(dir / "buffer");
    fs::create_directories(dir / "buffer");
    writer->Clear();
    chat.ClearRequests();
    auto c = Config();
    if (k.rest) {
      c.WebhookURL.clear();
      c.URL = chat.base_url();
      c.AuthToken = chat.options().auth_token;
      c.UserID = chat.options().user_id;
    }
    std::vector<std::string> older;
    for (int i = 0; i < 100; ++i) older.push_back(Note("#c", "alert " + std::to_string(i))->ToJson());
    std::ofstream(dir / "buffer" / "buffer_1700000000000000000-AAAAAAAA.json") << EncodeBufferContent(older);
    chat.SetRefusal(
        [](const std::string& body) {
          return body.find("\"alert 37\"") != std::string::npos || body.find("#nowhere") != std::string::npos;
        },
        k.status, k.reply);
    const double rejected_before = RocketChatSendRejectedValue();
    auto out = Make(c);
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(
          out->Send(CallContext::Background(), Note(i == 63 ? "#nowhere" : "#c", "later " + std::to_string(i))));
    }
    AwaitDelivered(198);
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) {
      if (i != 37) want.push_back("alert " + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
      if (i != 63) want.push_back("later " + std::to_string(i));
    }
    EXPECT_EQ(DeliveredTexts("#c"), want);
    // Channels go out side by side: the two refusals may come in either order.
    auto rejected = RejectedTexts();
    std::sort(rejected.begin(), rejected.end());
    EXPECT_EQ(rejected, (std::vector<std::string>{"alert 37", "later 63"}));
    EXPECT_EQ(RocketChatSendRejectedValue(), rejected_before + 2);
    EXPECT_EQ(CountLines(*writer, "Chat server rejected notification"), 2u);
    EXPECT_TRUE(writer->Contains({"Chat server rejected notification", "status=" + std::to_string(k.status),
                                  "invalid channel", "#nowhere"}));
    DrainAndClose(*out);
    EXPECT_TRUE(OnDisk().empty());
    chat.SetRefusal(nullptr, 0, "");
  }
}

// The shapes of a refusal: the alert is put aside at once, never retried,
// and the next one goes out.
TEST_F(RocketChatOutputTest, RefusalShapesPutTheAlertAside) {
  struct Case {
    bool rest;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {false, 400, "invalid channel"},
      {false, 413, "<html>Request Entity Too Large</html>"},
      {false, 422, "text too long"},
      {true, 200, R"({"success":false,"error":"error-room-not-found","errorType":"error-room-not-found"})"},
      {true, 400, R"({"success":false,"error":"Message is too long"})"},
  };
  size_t rejected = 0;
  for (const auto& k : cases) {
    auto c = Config();
    if (k.rest) {
      c.WebhookURL.clear();
      c.URL = chat.base_url();
      c.AuthToken = chat.options().auth_token;
      c.UserID = chat.options().user_id;
    }
    auto out = Make(c);
    chat.SetRefusal([](const std::string& body) { return body.find("doomed") != std::string::npos; }, k.status,
                    k.reply);
    chat.ClearRequests();
    EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "doomed " + std::to_string(rejected))));
    EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "fine")));
    EXPECT_TRUE(WaitFor([&] { return DeliveredTexts() == std::vector<std::string>{"fine"}; }))
        << k.status << " " << k.reply;
    EXPECT_EQ(chat.requests().size(), 2u);  // the refused alert was posted once
    EXPECT_TRUE(writer->Contains({"Chat server rejected notification", "status=" + std::to_string(k.status)}));
    DrainAndClose(*out);
    ++rejected;
    EXPECT_EQ(RejectedTexts().size(), rejected) << k.status << " " << k.reply;
  }
}

// A chat server that accepts connections and never answers costs the
// callers nothing; the output backs off (one probe at a time) and delivers
// everything once the server answers again.
TEST_F(RocketChatOutputTest, SilentServerCostsTheCallersNothing) {
  chat.SetSilent(true);
  auto c = Config();
  c.Timeout = milliseconds(500);
  c.FlushInterval = std::chrono::seconds(2);
  c.QueueSize = 50;
  auto out = Make(c);
  constexpr int kAlerts = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kAlerts; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "m" + std::to_string(i))));
  EXPECT_LT(Clock::now() - start, milliseconds(500)) << "the sends waited for the silent server";
  ASSERT_TRUE(WaitFor([&] { return !out->Reachable(); }));
  EXPECT_LE(chat.held(), 2u);  // one post per channel, then one probe at a time
  EXPECT_EQ(CountLines(*writer, "Chat server unreachable, buffering notifications"), 1u);
  // What waits is in the disk buffer; memory holds at most queue_size of it
  // while it is read back.
  const auto state = out->State();
  EXPECT_LE(state.queued, 50);
  EXPECT_GT(state.onDisk, 0);
  EXPECT_TRUE(state.oldest.has_value());

  chat.SetSilent(false);
  AwaitDelivered(kAlerts, std::chrono::seconds(20));
  std::vector<std::string> want;
  for (int i = 0; i < kAlerts; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  EXPECT_TRUE(out->Reachable());
  EXPECT_EQ(CountLines(*writer, "Chat server unreachable, buffering notifications"), 1u);
  EXPECT_EQ(CountLines(*writer, "Chat server reachable again"), 1u);
  EXPECT_FALSE(out->Close());
}

// A burst above the rate is delivered in order at the limiter's pace.
TEST_F(RocketChatOutputTest, BurstIsDeliveredAtTheLimiterPace) {
  auto c = Config();
  c.RateLimitPerSec = 20;
  auto out = Make(c);
  constexpr int kAlerts = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "burst " + std::to_string(i))));
  }
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  AwaitDelivered(kAlerts, std::chrono::seconds(15));
  // 20 tokens at once, then 20 a second: the last 80 take four seconds.
  EXPECT_GE(Clock::now() - start, milliseconds(3600));
  std::vector<std::string> want;
  for (int i = 0; i < kAlerts; ++i) want.push_back("burst " + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  EXPECT_EQ(CountLines(*writer, "Rate limit exceeded, message may be delayed"), 1u);
  EXPECT_TRUE(writer->Contains({"Rate limit exceeded, message may be delayed", "channel=\"#c\""}));
  DrainAndClose(*out);
  EXPECT_TRUE(OnDisk().empty());
}

// A limiter that never fills (a negative rate) spaces the posts out but
// stops none of them.
TEST_F(RocketChatOutputTest, LimiterThatNeverFillsOnlyDelays) {
  auto c = Config();
  c.RateLimitPerSec = -1;
  auto out = Make(c);
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "spaced " + std::to_string(i))));
  }
  AwaitDelivered(3);
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"spaced 0", "spaced 1", "spaced 2"}));
  DrainAndClose(*out);
}

// The figures operators see: the queue length, the age of the oldest
// undelivered notification, and the delivery time of each post.
TEST_F(RocketChatOutputTest, DeliveryFigures) {
  auto figures = DeliveryMetricsFor("rocketchat");
  chat.SetSilent(true);
  auto c = Config();
  c.Timeout = std::chrono::seconds(30);
  auto out = Make(c);
  const uint64_t posted_before = figures.deliverySeconds->Collect().histogram.sample_count;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "f" + std::to_string(i))));
  std::this_thread::sleep_for(milliseconds(2100));
  auto state = out->State();
  EXPECT_EQ(state.queued, 3);
  ASSERT_TRUE(state.oldest.has_value());
  EXPECT_GE(state.oldest->count(), 2);
  ASSERT_TRUE(WaitFor([&] { return figures.queueLength->Value() == 3 && figures.oldestSeconds->Value() >= 2; }));
  chat.SetSilent(false);
  AwaitDelivered(3);
  ASSERT_TRUE(WaitFor([&] { return figures.queueLength->Value() == 0 && figures.oldestSeconds->Value() == 0; }));
  const auto h = figures.deliverySeconds->Collect().histogram;
  EXPECT_EQ(h.sample_count, posted_before + 3);
  EXPECT_FALSE(out->State().oldest.has_value());
  EXPECT_FALSE(out->Close());
}

// The buffer lies in the state directory unless the configuration names one.
TEST(RocketChatOutputConfigFromTest, BufferDirectoryDerivesFromTheStateDirectory) {
  vantrel::Config cfg;
  cfg.StateDirectory = "/srv/vt";
  EXPECT_EQ(RocketChatOutputConfigFrom(cfg).BufferDirectory, "/srv/vt/rocketchat_buffer");
  cfg.RocketChat.BufferDirectory = "/data/chat";
  EXPECT_EQ(RocketChatOutputConfigFrom(cfg).BufferDirectory, "/data/chat");
}

}  // namespace
}  // namespace vantrel
