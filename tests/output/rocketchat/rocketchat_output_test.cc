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
      if (e.path().filename().string().rfind("buffer_", 0) == 0) files.push_back(e.path());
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
  auto reqs = chat.delivered();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/chat.postMessage");
  EXPECT_EQ(reqs[0].body,
            R"({"channel":"#ops","text":":white_check_mark: **[INFO]** hello [vantrel_rule]","alias":"noc-bot",)"
            R"("attachments":[{"color":"#32CD32"}]})");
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
  EXPECT_EQ(out->resolveChannel(*Note("", "x")), "#vantrel-alerts");
  c.FlushInterval = std::chrono::seconds(-5);  // never a spinning task
  EXPECT_EQ(Make(c)->flushIntervalForInspection(), std::chrono::seconds(30));
}

TEST_F(RocketChatOutputTest, FailedPostWithoutBufferReachesTheCaller) {
  chat.SetFailing(true);
  auto out = Make(Config(false));
  EXPECT_EQ(out->Send(CallContext::Background(), Note("#c", "x")).message(),
            "failed to send to RocketChat: webhook returned status 500: stand-in failing");
}

TEST_F(RocketChatOutputTest, FailedPostIsBufferedAndReplayedLater) {
  chat.SetFailing(true);
  auto out = Make(Config());
  auto n = Note("#c", "Link down", "error", "links");
  n->WithMetadata("interface", "ge-0/0/1");
  EXPECT_FALSE(out->Send(CallContext::Background(), n));
  EXPECT_FALSE(out->Send(CallContext::Background(), Note("", "second")));
  EXPECT_EQ(out->diskBufferForInspection()->Count(), 2);
  EXPECT_TRUE(writer->Contains({"Failed to send to RocketChat, buffered to disk for retry",
                                "webhook returned status 500", "channel=\"#c\""}));

  out->flushBuffer();  // still down: the batch goes back
  EXPECT_EQ(out->diskBufferForInspection()->Count(), 2);
  EXPECT_TRUE(writer->Contains({"Failed to flush notification, re-buffered remaining batch", "re_buffered=2"}));

  chat.SetFailing(false);
  chat.ClearRequests();
  out->flushBuffer();
  auto reqs = chat.delivered();
  ASSERT_EQ(reqs.size(), 2u);
  // Replayed: laid out and routed again, without the colour attachment.
  EXPECT_EQ(reqs[0].body,
            R"({"text":":x: **[ERROR]** Link down [vantrel_links]","channel":"#c","username":"vantrel"})");
  EXPECT_EQ(Body(reqs[1])["channel"], "#default");
  EXPECT_EQ(out->diskBufferForInspection()->Count(), 0);
  EXPECT_TRUE(writer->Contains({"Flushing notification buffer", "count=2"}));
  EXPECT_FALSE(out->Close());
  EXPECT_TRUE(OnDisk().empty());
}

TEST_F(RocketChatOutputTest, BufferKeepsTheNotificationJson) {
  chat.SetFailing(true);
  auto out = Make(Config());
  auto n = Note("#ops", "Link down", "error", "links");
  n->WithMetadata("status", "down");
  EXPECT_FALSE(out->Send(CallContext::Background(), n));
  EXPECT_FALSE(out->Close());
  EXPECT_EQ(OnDisk(), (std::vector<std::string>{
                          R"({"channel":"#ops","channels":["#ops"],"text":"Link down","severity":"error",)"
                          R"("plugin_id":"links","metadata":{"status":"down"}})"}));
}

TEST_F(RocketChatOutputTest, RestartReplaysWhatAnEarlierRunLeft) {
  chat.SetFailing(true);
  {
    auto first = Make(Config());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(first->Send(CallContext::Background(), Note("#c", "alert " + std::to_string(i))));
    EXPECT_FALSE(first->Close());
  }
  ASSERT_EQ(OnDisk().size(), 5u);
  const fs::path left = fs::directory_iterator(dir / "buffer")->path();
  chat.SetFailing(false);
  chat.ClearRequests();
  auto c = Config();
  c.FlushInterval = milliseconds(100);
  auto second = Make(c);
  ASSERT_TRUE(chat.WaitForDelivered(5, milliseconds(10000)));
  EXPECT_EQ(DeliveredTexts(),
            (std::vector<std::string>{"alert 0", "alert 1", "alert 2", "alert 3", "alert 4"}));
  EXPECT_FALSE(second->Close());
  // The file of the first run is gone. A post that Close cut short may have
  // reached the server and still be kept: a duplicate, never a loss.
  EXPECT_FALSE(fs::exists(left));
  for (const auto& m : OnDisk()) EXPECT_EQ(Notification::FromJson(m)->Text, "alert 4");
}

TEST_F(RocketChatOutputTest, FailureInsideABatchHandsTheRestBack) {
  chat.SetFailing(true);
  auto out = Make(Config(), Logger::NewWithWriter(std::make_shared<LoggingSettings>(), writer));
  for (int i = 1; i <= 100; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "n" + std::to_string(i))));
  chat.SetFailing(false);
  chat.ClearRequests();
  chat.SetFailWhen([](int seq) { return seq == 40; });
  out->flushBuffer();
  EXPECT_EQ(chat.delivered_count(), 39u);
  EXPECT_EQ(out->diskBufferForInspection()->Count(), 61);
  EXPECT_TRUE(writer->Contains({"Failed to flush notification, re-buffered remaining batch", "re_buffered=61"}));

  chat.SetFailWhen(nullptr);
  out->flushBuffer();
  auto texts = DeliveredTexts();
  ASSERT_EQ(texts.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(texts[i], "n" + std::to_string(i + 1));
}

TEST_F(RocketChatOutputTest, UnreadableBufferedMessageIsDroppedAndTheCycleGoesOn) {
  fs::create_directories(dir / "buffer");
  const std::string good = Note("#c", "kept")->ToJson();
  std::ofstream(dir / "buffer" / "buffer_1700000000000000000-AAAAAAAA.json")
      << EncodeBufferContent(std::vector<std::string>{"not json", R"({"text":5})", good});
  auto out = Make(Config());
  // Written after start: goes through the file replay.
  std::ofstream(dir / "buffer" / "buffer_1700000000000000001-BBBBBBBB.json")
      << "[\"bm90IGpzb24=\"," << good << "]";
  out->flushBuffer();
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"kept", "kept"}));
  EXPECT_TRUE(writer->Contains({"Failed to deserialize buffered notification, dropping it"}));
  EXPECT_TRUE(writer->Contains({"Replayed buffered notifications from disk", "count=2"}));
  EXPECT_EQ(out->diskBufferForInspection()->Count(), 0);
}

// Close while a replay cycle holds a batch whose post is under way: the
// batch goes back to the buffer before its final write, nothing is lost.
TEST_F(RocketChatOutputTest, CloseWaitsForTheCycleUnderWay) {
  chat.SetFailing(true);
  auto c = Config();
  c.FlushInterval = milliseconds(100);
  c.Timeout = std::chrono::seconds(30);
  auto out = Make(c);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "m" + std::to_string(i))));
  chat.SetDelay(milliseconds(3000));
  chat.SetFailing(false);
  // Wait until the cycle has taken the batch out of memory.
  for (int i = 0; i < 200 && out->diskBufferForInspection()->Count() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(out->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  chat.SetDelay(milliseconds(0));
  std::set<std::string> seen;
  for (const auto& t : DeliveredTexts()) seen.insert(t);
  for (const auto& m : OnDisk()) seen.insert(Notification::FromJson(m)->Text);
  EXPECT_EQ(seen.size(), 20u);
}

// An outage with a few thousand alerts: none is lost once the chat server is back.
TEST_F(RocketChatOutputTest, OutageLosesNothing) {
  chat.Stop();
  auto c = Config();
  c.FlushInterval = milliseconds(200);
  c.BufferFlushSeconds = 1;
  c.Timeout = std::chrono::seconds(2);
  auto out = Make(c, Logger::Discard());
  constexpr int kThreads = 4, kEach = 750;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(out->Send(CallContext::Background(),
                               Note("#c", "t" + std::to_string(t) + "-" + std::to_string(i), "error", "links")));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(chat.Start());  // same port
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    for (const auto& t : DeliveredTexts()) seen.insert(t);
    if (seen.size() >= static_cast<size_t>(kThreads * kEach)) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(out->Close());
}

// One alert that the chat server refuses for good, in a buffer file and in
// memory: each is put aside in the rejected-alerts file and the replay goes
// on with the alerts behind it in the same cycle. By webhook (400) and by
// the REST method (200 with "success": false).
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
    writer->Clear();
    chat.SetRefusal(nullptr, 0, "");
    auto c = Config();
    if (k.rest) {
      c.WebhookURL.clear();
      c.URL = chat.base_url();
      c.AuthToken = chat.options().auth_token;
      c.UserID = chat.options().user_id;
    }
    auto out = Make(c);
    chat.SetFailing(true);
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE(
          out->Send(CallContext::Background(), Note(i == 63 ? "#nowhere" : "#c", "later " + std::to_string(i))));
    }
    ASSERT_EQ(out->diskBufferForInspection()->Count(), 100);
    std::vector<std::string> older;
    for (int i = 0; i < 100; ++i) older.push_back(Note("#c", "alert " + std::to_string(i))->ToJson());
    std::ofstream(dir / "buffer" / "buffer_1700000000000000000-AAAAAAAA.json") << EncodeBufferContent(older);

    chat.SetFailing(false);
    chat.ClearRequests();
    chat.SetRefusal(
        [](const std::string& body) {
          return body.find("\"alert 37\"") != std::string::npos || body.find("#nowhere") != std::string::npos;
        },
        k.status, k.reply);
    const double rejected_before = RocketChatSendRejectedValue();
    out->flushBuffer();

    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) {
      if (i != 37) want.push_back("alert " + std::to_string(i));
    }
    for (int i = 0; i < 100; ++i) {
      if (i != 63) want.push_back("later " + std::to_string(i));
    }
    EXPECT_EQ(DeliveredTexts(), want);
    EXPECT_EQ(RejectedTexts(), (std::vector<std::string>{"alert 37", "later 63"}));
    EXPECT_EQ(RocketChatSendRejectedValue(), rejected_before + 2);
    EXPECT_EQ(CountLines(*writer, "Chat server rejected notification"), 2u);
    EXPECT_TRUE(writer->Contains({"Chat server rejected notification", "status=" + std::to_string(k.status),
                                  "invalid channel", "#nowhere"}));
    EXPECT_EQ(out->diskBufferForInspection()->Count(), 0);
    EXPECT_FALSE(out->Close());
    EXPECT_TRUE(OnDisk().empty());
  }
}

// The shapes of a refusal, met by a direct post: the alert is put aside at
// once, never buffered, and the next one goes out.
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
    EXPECT_EQ(out->diskBufferForInspection()->Count(), 0) << k.status << " " << k.reply;
    EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"fine"}) << k.status << " " << k.reply;
    EXPECT_EQ(chat.requests().size(), 2u);  // the refused alert was posted once
    EXPECT_TRUE(writer->Contains({"Chat server rejected notification", "status=" + std::to_string(k.status)}));
    EXPECT_FALSE(out->Close());
    ++rejected;
    EXPECT_EQ(RejectedTexts().size(), rejected) << k.status << " " << k.reply;
  }
}

// A chat server that accepts connections and never answers costs the caller
// one timeout: after it the output buffers at once until a replayed post
// gets through, and nothing is lost.
TEST_F(RocketChatOutputTest, SilentServerCostsTheCallerOneTimeout) {
  chat.SetSilent(true);
  auto c = Config();
  c.Timeout = milliseconds(500);
  c.FlushInterval = std::chrono::seconds(2);
  auto out = Make(c);
  constexpr int kAlerts = 200;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    for (int i = 0; i < kAlerts; ++i) EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "m" + std::to_string(i))));
    sent = true;
  });
  const bool in_time = WaitFor([&] { return sent.load(); }, std::chrono::seconds(3));
  EXPECT_TRUE(in_time) << "the sends waited for the silent server";
  EXPECT_FALSE(out->Reachable());
  EXPECT_LE(chat.held(), 3u);  // the first post and the replay's tries, nothing per alert
  EXPECT_EQ(CountLines(*writer, "Chat server unreachable, buffering notifications"), 1u);

  chat.SetSilent(false);
  sender.join();
  std::set<std::string> seen;
  EXPECT_TRUE(WaitFor(
      [&] {
        seen.clear();
        for (const auto& t : DeliveredTexts()) seen.insert(t);
        return seen.size() == kAlerts;
      },
      std::chrono::seconds(15)))
      << seen.size();
  EXPECT_TRUE(out->Reachable());
  EXPECT_EQ(CountLines(*writer, "Chat server unreachable, buffering notifications"), 1u);
  EXPECT_EQ(CountLines(*writer, "Chat server reachable again"), 1u);
  EXPECT_FALSE(out->Close());
}

// Without a buffer the back-off makes sends fail at once; the first send
// after the period tries the server again.
TEST_F(RocketChatOutputTest, WithoutBufferBackOffFailsAtOnce) {
  chat.SetSilent(true);
  auto c = Config(false);
  c.Timeout = milliseconds(300);
  c.FlushInterval = std::chrono::seconds(1);
  auto out = Make(c);
  Error first = out->Send(CallContext::Background(), Note("#c", "one"));
  EXPECT_EQ(first.message().rfind("failed to send to RocketChat: webhook request failed: ", 0), 0u) << first.message();
  const auto start = Clock::now();
  Error second = out->Send(CallContext::Background(), Note("#c", "two"));
  EXPECT_LT(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(second.message(), "failed to send to RocketChat: chat server unreachable, not trying again yet");
  EXPECT_FALSE(out->Reachable());
  chat.SetSilent(false);
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_FALSE(out->Send(CallContext::Background(), Note("#c", "three")));
  EXPECT_TRUE(out->Reachable());
  EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"three"});
  EXPECT_TRUE(writer->Contains({"Chat server reachable again"}));
}

// A burst above the rate does not wait for the limiter: what finds no token
// goes to the buffer with everything after it, and the replay task, woken at
// once, delivers it all in order at the limiter's pace.
TEST_F(RocketChatOutputTest, BurstIsBufferedAndDeliveredAtTheLimiterPace) {
  auto c = Config();
  c.RateLimitPerSec = 20;  // FlushInterval stays an hour: the burst itself wakes the replay
  auto out = Make(c);
  constexpr int kAlerts = 100;
  const auto start = Clock::now();
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "burst " + std::to_string(i))));
  }
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  ASSERT_TRUE(chat.WaitForDelivered(kAlerts, std::chrono::seconds(15)));
  // 20 tokens at once, then 20 a second: the last 80 take four seconds.
  EXPECT_GE(Clock::now() - start, milliseconds(3600));
  std::vector<std::string> want;
  for (int i = 0; i < kAlerts; ++i) want.push_back("burst " + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), want);
  EXPECT_EQ(CountLines(*writer, "Rate limit exceeded, message may be delayed"), 1u);

  // Drained: once the bucket has tokens again, an alert goes straight out.
  ASSERT_TRUE(WaitFor([&] { return out->diskBufferForInspection()->Count() == 0; }));
  std::this_thread::sleep_for(milliseconds(1000));
  ASSERT_FALSE(out->Send(CallContext::Background(), Note("#c", "after")));
  EXPECT_EQ(chat.delivered_count(), static_cast<size_t>(kAlerts + 1));
  EXPECT_FALSE(out->Close());
  EXPECT_TRUE(OnDisk().empty());
}

}  // namespace
}  // namespace vantrel
