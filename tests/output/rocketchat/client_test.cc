#include "output/rocketchat/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "http/post_pipeline.h"
#include "metrics/shared_metrics.h"
#include "support/chat_stand_in.h"

namespace vantrel {
namespace {

using std::chrono::milliseconds;
using testing::ChatStandIn;
using testing::RawTcpStandIn;
using Clock = std::chrono::steady_clock;

// Logs at debug level into memory, so a test can look for expected lines and also prove that a
// secret is absent from even the most detailed output.
struct Captured {
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;
  Captured() {
    auto settings = std::make_shared<LoggingSettings>();
    settings->level = "debug";
    logger = Logger::NewWithWriter(settings, writer);
  }
};

// The config is a local copy that ends with this call, so a client must not hold on to the pointer
// passed to NewClient. Callers can change their own config afterwards and make another client from
// it.
std::unique_ptr<Client> MakeClient(ClientConfig cfg, std::shared_ptr<Logger> logger = Logger::Discard()) {
  auto r = NewClient(&cfg, std::move(logger));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// The settings of a client that posts to `chat` through its REST method, or
// through its webhook. The tests post without the limiter (the queue takes
// its tokens), so its rate does not matter here.
ClientConfig RestConfig(const ChatStandIn& chat) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = chat.options().auth_token;
  cfg.UserID = chat.options().user_id;
  return cfg;
}

ClientConfig WebhookConfig(const ChatStandIn& chat) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  return cfg;
}

// Posts as the delivery queue does: the client's request through a
// PostPipeline of the poster's own (which keeps its connections between
// posts), judged by the client. Waits at most 30 seconds for the outcome.
class Poster {
 public:
  // Keeps only a reference, so the client must outlive the poster.
  explicit Poster(const Client& client) : client_(client), pipeline_(client) {}

  PostResult Post(const Message& message) {
    // Post runs one exchange at a time, so the first completion that Poll returns belongs to this
    // message and its tag need not be compared.
    pipeline_.Start(++tag_, client_.Prepare(message));
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      std::vector<PostPipeline::Completion> done = pipeline_.Poll(milliseconds(100));
      if (!done.empty()) return std::move(done.front().result);
    }
    // ADD_FAILURE records the failure and carries on. A fatal ASSERT could not be used here,
    // because it returns without a value.
    ADD_FAILURE() << "no outcome within 30 s";
    return PostResult{Error::New("no outcome"), PostFailure::kTransient, 0, {}, {}};
  }
  Error PostMessage(const Message& message) { return Post(message).error; }
  PostPipeline& pipeline() { return pipeline_; }

 private:
  const Client& client_;
  PostPipeline pipeline_;
  uint64_t tag_ = 0;
};

// Each part serves a check: the text holds characters that JSON escaping must rewrite, the
// attachment has only a color so that its empty members must vanish, and the metadata must not
// show up in any body.
Message Sample() {
  Message m;
  m.Channel = "#ops";
  m.Text = ":x: **[ERROR]** a<b & c>";
  m.Alias = "vantrel";
  m.Attachments.push_back(Attachment{"#FF6600", "", "", "", false});
  m.Metadata["secret"] = "never sent";
  return m;
}

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(chat.Start()); }
  ChatStandIn chat;
};

TEST_F(ClientTest, WebhookPostCarriesExactPayload) {
  ClientConfig cfg = WebhookConfig(chat);
  cfg.URL = chat.base_url();  // the webhook wins; no token is needed
  Captured log;
  auto client = MakeClient(cfg, log.logger);
  Poster poster(*client);
  const double ok_before = RocketChatSendSuccessValue();
  ASSERT_FALSE(poster.PostMessage(Sample()));
  EXPECT_EQ(RocketChatSendSuccessValue(), ok_before + 1);

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, chat.options().webhook_path);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Auth-Token"), "");
  // The webhook body starts with "text" and calls the alias "username", while the REST body below
  // starts with "channel" and calls it "alias". The comparison is by string, so member order
  // counts.
  EXPECT_EQ(reqs[0].body,
            R"({"text":":x: **[ERROR]** a\u003cb \u0026 c\u003e","channel":"#ops","username":"vantrel",)"
            R"("attachments":[{"color":"#FF6600"}]})");
  EXPECT_TRUE(log.writer->Contains({"Message sent via webhook", "status=200"}));
  // Whoever knows a webhook's path can post through it, so it is treated like a token and kept out
  // of the log.
  EXPECT_EQ(log.writer->Text().find(chat.options().webhook_path), std::string::npos);
}

TEST_F(ClientTest, RestPostCarriesExactBodyAndHeaders) {
  ClientConfig cfg = RestConfig(chat);
  Captured log;
  auto client = MakeClient(cfg, log.logger);
  Poster poster(*client);
  ASSERT_FALSE(poster.PostMessage(Sample()));
  // With only the text set, every other member must be left out of the body.
  Message bare;
  bare.Text = "plain";
  ASSERT_FALSE(poster.PostMessage(bare));

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/chat.postMessage");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Auth-Token"), "stand-in-token");
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "stand-in-user");
  EXPECT_EQ(reqs[0].body,
            R"({"channel":"#ops","text":":x: **[ERROR]** a\u003cb \u0026 c\u003e","alias":"vantrel",)"
            R"("attachments":[{"color":"#FF6600"}]})");
  EXPECT_EQ(reqs[1].body, R"({"text":"plain"})");
  EXPECT_TRUE(log.writer->Contains({"Message sent via API", "message_id=msg-1"}));
  EXPECT_EQ(log.writer->Text().find("stand-in-token"), std::string::npos);
}

TEST_F(ClientTest, RestBaseUrlWithSlashGivesDoubledSlash) {
  ClientConfig cfg;
  // The base URL is joined as it stands: a trailing slash plus "/api/v1/..." gives two slashes.
  // Only the path matters here, so the outcome of the post is ignored.
  cfg.URL = chat.base_url() + "/";
  cfg.AuthToken = "t";
  cfg.UserID = "u";
  auto client = MakeClient(cfg);
  Poster poster(*client);
  (void)poster.PostMessage(Sample());
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//api/v1/chat.postMessage");
}

TEST_F(ClientTest, RestWithoutCredentialsFailsWithoutRequest) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  // Missing credentials do not stop NewClient. They surface at the first post, which counts as a
  // failed send although no request leaves.
  auto client = MakeClient(cfg);
  Poster poster(*client);
  const double failed_before = RocketChatSendFailureValue();
  Error err = poster.PostMessage(Sample());
  EXPECT_EQ(err.message(), "auth_token and user_id are required for API authentication");
  EXPECT_EQ(RocketChatSendFailureValue(), failed_before + 1);
  EXPECT_TRUE(chat.requests().empty());
  EXPECT_FALSE(client->IsConfigured());
}

TEST(NewClientTest, SettingsAreChecked) {
  EXPECT_EQ(NewClient(nullptr, Logger::Discard()).error().message(), "config cannot be nil");
  ClientConfig none;
  EXPECT_EQ(NewClient(&none, Logger::Discard()).error().message(), "either URL or WebhookURL must be provided");
  ClientConfig cfg;
  cfg.URL = "http://127.0.0.1:1";
  auto c = NewClient(&cfg, Logger::Discard());
  ASSERT_TRUE(c.ok());
  // A timeout and a rate left unset take the defaults of 10 seconds and 5 per second. A negative
  // rate is kept as given, as the last check shows.
  EXPECT_EQ((*c)->timeout(), std::chrono::seconds(10));
  EXPECT_EQ((*c)->rate(), 5);
  cfg.RateLimitPerSec = -1;
  EXPECT_EQ((*NewClient(&cfg, Logger::Discard()))->rate(), -1);
}

// The webhook's status decides a post's success, a REST reply's body does.
TEST_F(ClientTest, ReplyDecidesSuccess) {
  auto hook = MakeClient(WebhookConfig(chat));
  auto api = MakeClient(RestConfig(chat));
  Poster hookPoster(*hook);
  Poster apiPoster(*api);
  struct Case {
    bool rest;
    int status;
    std::string body;
    std::string want;     // "" for success
    bool prefix = false;  // `want` is the start of the error text
  };
  // Longer than the 4096 bytes of a reply that an error text quotes, so the cut becomes visible.
  const std::string big(5000, 'x');
  // A webhook succeeds on any 2xx status, whatever the body. For REST, a 500 with "success":true
  // passes and a 200 without it fails. A literal null reads like an object with no members, giving
  // an error with blank fields, and the key matches in any letter case.
  const Case cases[] = {
      {false, 204, "", ""},
      {false, 299, "ok", ""},
      {false, 400, "bad payload", "webhook returned status 400: bad payload"},
      {false, 500, big, "webhook returned status 500: " + std::string(4096, 'x')},
      {true, 500, R"({"success":true,"message":{"_id":"x"}})", ""},
      {true, 200, R"({"success":false,"error":"room not found","errorType":"error-room-not-found"})",
       "API error: room not found (type: error-room-not-found)"},
      {true, 200, R"({"status":"error"})", "API error:  (type: )"},
      {true, 200, "null", "API error:  (type: )"},
      {true, 200, "<html>Bad Gateway</html>", "failed to unmarshal API response: ", true},
      {true, 200, R"({"success":"yes"})", "failed to unmarshal API response: ", true},
      {true, 200, R"({"SUCCESS":true})", ""},
  };
  for (const auto& c : cases) {
    chat.SetReply(c.status, c.body);
    const Error err = (c.rest ? apiPoster : hookPoster).PostMessage(Sample());
    const std::string got = c.prefix ? err.message().substr(0, c.want.size()) : err.message();
    EXPECT_EQ(got, c.want) << c.status << " " << c.body.substr(0, 40);
  }
  chat.SetReply(0, "");
  // Redirects are not followed: the 302 itself is the answer and, lying outside 200 to 299, an
  // error.
  chat.SetRedirect(true);
  EXPECT_EQ(hookPoster.PostMessage(Sample()).message(), "webhook returned status 302: ");
}

TEST(RateLimiterTest, TokensAndTheWaitForTheNext) {
  ClientConfig cfg;
  cfg.URL = "http://127.0.0.1:1";
  cfg.RateLimitPerSec = 2;
  auto client = MakeClient(cfg);
  // The bucket starts full with one second's worth, here 2 tokens, so the third attempt fails at
  // once.
  EXPECT_TRUE(client->TryTakeToken());
  EXPECT_TRUE(client->TryTakeToken());
  EXPECT_FALSE(client->TryTakeToken());
  // The next token comes after half a second.
  const auto wait = client->TokenWait();
  // At 2 per second a token takes 500 ms. Time already passed since the bucket was drained
  // shortens the wait, and the lower bound allows 100 ms for that.
  EXPECT_GT(wait, milliseconds(400));
  EXPECT_LE(wait, milliseconds(500));
  // A limiter that never fills says so.
  cfg.RateLimitPerSec = -1;
  auto never = MakeClient(cfg);
  EXPECT_FALSE(never->TryTakeToken());
  // The maximum duration stands for "no token will ever come". Adding it to a time point would
  // overflow, so a caller has to test for it first.
  EXPECT_EQ(never->TokenWait(), Clock::duration::max());
}

// Which answers refuse the message for good, which leave it worth another
// try, and what a refusal carries for the log.
TEST_F(ClientTest, AnswersSayWhetherARetryCanHelp) {
  ClientConfig webhook = WebhookConfig(chat);
  ClientConfig rest = RestConfig(chat);
  auto hook = MakeClient(webhook);
  auto api = MakeClient(rest);
  Poster hookPoster(*hook);
  Poster apiPoster(*api);
  const std::string refusedBody = R"({"success":false,"error":"room not found","errorType":"error-room-not-found"})";
  const std::string longPage(1000, 'p');
  struct Case {
    bool rest;
    int status;
    std::string body;
    PostFailure want;
  };
  // Webhook statuses 400, 413 and 422 blame the message itself and are final; login, path, rate
  // and server errors may pass. In REST the same refusal body is final with 200, 201 or 400 but
  // transient with 404, 429 or 500. A 413 is final even with an unreadable body, and a 422 with
  // "success":true is still a success. A reply without the success key is no clear refusal, so it
  // stays transient.
  const Case cases[] = {
      {false, 200, "ok", PostFailure::kNone},
      {false, 400, "invalid channel", PostFailure::kRefused},
      {false, 413, longPage, PostFailure::kRefused},
      {false, 422, "unprocessable", PostFailure::kRefused},
      {false, 401, "no", PostFailure::kTransient},
      {false, 403, "no", PostFailure::kTransient},
      {false, 404, "no", PostFailure::kTransient},
      {false, 408, "", PostFailure::kTransient},
      {false, 429, "slow down", PostFailure::kTransient},
      {false, 500, "", PostFailure::kTransient},
      {false, 503, "", PostFailure::kTransient},
      {true, 200, refusedBody, PostFailure::kRefused},
      {true, 201, refusedBody, PostFailure::kRefused},
      {true, 400, refusedBody, PostFailure::kRefused},
      {true, 413, "<html>Request Entity Too Large</html>", PostFailure::kRefused},
      {true, 422, R"({"success":true})", PostFailure::kNone},
      {true, 200, R"({"error":"no success key"})", PostFailure::kTransient},
      {true, 200, "<html>proxy page</html>", PostFailure::kTransient},
      {true, 401, R"({"success":false,"error":"You must be logged in to do this."})", PostFailure::kTransient},
      {true, 404, refusedBody, PostFailure::kTransient},
      {true, 429, refusedBody, PostFailure::kTransient},
      {true, 500, refusedBody, PostFailure::kTransient},
      {true, 502, "<html>Bad Gateway</html>", PostFailure::kTransient},
  };
  for (const auto& c : cases) {
    chat.SetReply(c.status, c.body);
    const double rejected_before = RocketChatSendRejectedValue();
    const double failed_before = RocketChatSendFailureValue();
    PostResult r = (c.rest ? apiPoster : hookPoster).Post(Sample());
    const std::string what = (c.rest ? "REST " : "webhook ") + std::to_string(c.status) + " " + c.body.substr(0, 40);
    EXPECT_EQ(r.failure, c.want) << what << ": " << r.error.message();
    EXPECT_EQ(r.ok(), c.want == PostFailure::kNone) << what;
    // A refusal raises both counters, the rejected one here and the general failure one below; a
    // transient failure raises only the latter.
    EXPECT_EQ(RocketChatSendRejectedValue(), rejected_before + (c.want == PostFailure::kRefused ? 1 : 0)) << what;
    EXPECT_EQ(RocketChatSendFailureValue(), failed_before + (r.ok() ? 0 : 1)) << what;
    if (c.want == PostFailure::kRefused) {
      EXPECT_EQ(r.status, c.status) << what;
      // The excerpt is cut to a fixed length, which the 1000-byte page is there to test. A shorter
      // body must come back whole.
      EXPECT_EQ(r.reply, c.body.substr(0, PostResult::kReplyExcerptBytes)) << what;
    }
  }
  chat.SetReply(200, refusedBody);
  EXPECT_EQ(apiPoster.Post(Sample()).error.message(),
            "API error: room not found (type: error-room-not-found)");
}

// A REST reply is read up to 1 MiB; a bigger one is not taken in whole.
TEST_F(ClientTest, RestReplyIsReadUpToOneMebibyte) {
  ClientConfig cfg = RestConfig(chat);
  auto client = MakeClient(cfg);
  Poster poster(*client);
  // The padding alone fills the limit, and the 25 bytes of JSON around it push the reply over.
  // Dropping 100 bytes of padding below leaves the whole reply 75 bytes under the limit.
  const std::string pad(kRestReplyLimitBytes, 'x');
  chat.SetReply(200, R"({"success":true,"pad":")" + pad + R"("})");
  PostResult r = poster.Post(Sample());
  EXPECT_EQ(r.error.message(), "failed to read API response: reply body larger than 1048576 bytes");
  EXPECT_EQ(r.failure, PostFailure::kTransient);
  chat.SetReply(200, R"({"success":true,"pad":")" + pad.substr(100) + R"("})");
  EXPECT_FALSE(poster.Post(Sample()).error);
}

TEST(RateLimiterTest, BucketRefillsAtRateAndCapsAtOneSecond) {
  rateLimiter limiter(2);
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // The pause sits between 500 ms, enough for one token, and 1000 ms, enough for two, so a
  // somewhat late wake-up does not upset the checks.
  std::this_thread::sleep_for(milliseconds(600));  // 1.2 tokens
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // The 0.2 tokens left from before plus 1.6 s at 2 per second make the 3.4. The cap means an idle
  // spell never allows a burst of more than one second's worth.
  std::this_thread::sleep_for(milliseconds(1600));  // would be 3.4, held at 2
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // With rate 0 the full bucket holds nothing, so even the first request is turned away.
  rateLimiter zero(0);
  EXPECT_FALSE(zero.Allow());
}

// Servers that never answer, answer nonsense, close at once, or vanish: the
// post ends within the time limit with an error that holds no secret.
TEST(ClientFaultTest, BadServersNeverBlockPastTheLimit) {
  RawTcpStandIn silent(RawTcpStandIn::Mode::kSilent);
  RawTcpStandIn garbage(RawTcpStandIn::Mode::kGarbage);
  RawTcpStandIn closing(RawTcpStandIn::Mode::kClose);
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(garbage.Start());
  ASSERT_TRUE(closing.Start());
  int free_port;
  {
    RawTcpStandIn gone(RawTcpStandIn::Mode::kClose);
    ASSERT_TRUE(gone.Start());
    free_port = gone.port();
  }
  const std::string secret = "/hooks/abc/t0p-s3cr3t";
  const std::string urls[] = {silent.url(secret), garbage.url(secret), closing.url(secret),
                              "http://127.0.0.1:" + std::to_string(free_port) + secret};
  for (const auto& url : urls) {
    ClientConfig cfg;
    cfg.WebhookURL = url;
    // Short enough to test the silent server quickly; the 1500 ms bound below leaves 800 ms for a
    // slow machine.
    cfg.Timeout = milliseconds(700);
    auto client = MakeClient(cfg);
    Poster poster(*client);
    auto start = Clock::now();
    PostResult r = poster.Post(Sample());
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.error) << url;
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(r.error.message().rfind("webhook request failed: ", 0), 0u) << r.error.message();
    EXPECT_EQ(r.error.message().find("s3cr3t"), std::string::npos) << r.error.message();
    // No HTTP answer arrived at all, which is kept apart from kTransient, where a server did
    // reply.
    EXPECT_EQ(r.failure, PostFailure::kUnreachable) << url;
    EXPECT_LT(took, milliseconds(1500)) << url;
  }
}

TEST(ClientFaultTest, SlowServerHitsTheLimit) {
  ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  // The reply is due long after the 500 ms limit, so finishing within 1500 ms proves that the
  // client gave up on its own.
  chat.SetDelay(milliseconds(3000));
  ClientConfig cfg = RestConfig(chat);
  cfg.Timeout = milliseconds(500);
  auto client = MakeClient(cfg);
  Poster poster(*client);
  auto start = Clock::now();
  PostResult r = poster.Post(Sample());
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_EQ(r.error.message().rfind("API request failed: ", 0), 0u) << r.error.message();
  EXPECT_EQ(r.error.message().find("stand-in-token"), std::string::npos);
  EXPECT_EQ(r.failure, PostFailure::kUnreachable);  // no answer in the time there was
}

// Closing a queue ends its posts under way at once: they are handed back
// unreported, whatever the server does.
TEST(ClientFaultTest, AbortEndsTheExchangeAtOnce) {
  RawTcpStandIn silent(RawTcpStandIn::Mode::kSilent);
  ASSERT_TRUE(silent.Start());
  ClientConfig cfg;
  cfg.WebhookURL = silent.url();
  // With a limit this long, an end within 100 ms can come only from AbortAll and not from a
  // timeout.
  cfg.Timeout = std::chrono::seconds(20);
  auto client = MakeClient(cfg);
  PostPipeline pipeline(*client);
  pipeline.Start(7, client->Prepare(Sample()));
  // Polling for 150 ms gives the exchange time to get under way, and the silent server ensures
  // that nothing completes.
  EXPECT_TRUE(pipeline.Poll(milliseconds(150)).empty());
  EXPECT_EQ(pipeline.InFlight(), 1u);
  const auto start = Clock::now();
  // The tags are the caller's only word on the aborted posts. No completion follows, as the last
  // Poll confirms, so the caller must put those messages back itself.
  EXPECT_EQ(pipeline.AbortAll(), std::vector<uint64_t>{7});
  EXPECT_LT(Clock::now() - start, milliseconds(100));
  EXPECT_EQ(pipeline.InFlight(), 0u);
  EXPECT_TRUE(pipeline.Poll(milliseconds(0)).empty());
}

TEST(ClientFaultTest, MalformedUrlIsARequestError) {
  ClientConfig cfg;
  // The space makes the host invalid. NewClient accepts it all the same, and the error appears
  // when posting, with its own prefix and without quoting the URL.
  cfg.WebhookURL = "http://exa mple.invalid/hooks/secret-part";
  auto client = MakeClient(cfg);
  Poster poster(*client);
  Error err = poster.PostMessage(Sample());
  EXPECT_EQ(err.message().rfind("failed to create webhook request: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("secret-part"), std::string::npos);
}

TEST_F(ClientTest, ConnectionsAreReusedBetweenPosts) {
  ClientConfig cfg = WebhookConfig(chat);
  auto client = MakeClient(cfg);
  Poster poster(*client);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(poster.PostMessage(Sample()));
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The server sees the same client port each time, which means one TCP connection carried all
  // three posts.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(ClientTest, ARestartedServerGetsTheNextPost) {
  ClientConfig cfg = WebhookConfig(chat);
  auto client = MakeClient(cfg);
  Poster poster(*client);
  ASSERT_FALSE(poster.PostMessage(Sample()));
  ASSERT_FALSE(poster.PostMessage(Sample()));
  // A restarted server: the kept connection is dead, the post still goes through.
  chat.Stop();
  ASSERT_TRUE(chat.Start());
  ASSERT_FALSE(poster.PostMessage(Sample()));
  EXPECT_EQ(chat.delivered_count(), 3u);
}

// Many posts under way at once on one pipeline, as a queue's worker runs them.
TEST_F(ClientTest, ManyPostsAtOnceOnOnePipeline) {
  ClientConfig cfg = WebhookConfig(chat);
  auto client = MakeClient(cfg);
  PostPipeline pipeline(*client);
  for (uint64_t tag = 1; tag <= 50; ++tag) pipeline.Start(tag, client->Prepare(Sample()));
  std::vector<uint64_t> done;
  const auto until = Clock::now() + std::chrono::seconds(30);
  // One Poll may return several completions in any order, or none. The deadline keeps a lost post
  // from hanging the test.
  while (done.size() < 50 && Clock::now() < until) {
    for (auto& c : pipeline.Poll(milliseconds(100))) {
      EXPECT_FALSE(c.result.error) << c.result.error.message();
      done.push_back(c.tag);
    }
  }
  // Once sorted, 50 tags that run from 1 to 50 without equal neighbors must be exactly the tags
  // started, each once.
  std::sort(done.begin(), done.end());
  ASSERT_EQ(done.size(), 50u);
  EXPECT_EQ(done.front(), 1u);
  EXPECT_EQ(done.back(), 50u);
  EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end()) << "each post reported once";
  EXPECT_EQ(chat.delivered_count(), 50u);
}

TEST_F(ClientTest, ManyThreadsPostAtOnce) {
  ClientConfig cfg = RestConfig(chat);
  auto client = MakeClient(cfg);
  // One client behind several queues' workers, each with its own pipeline.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own pipeline and shares only the client, so preparing requests and
      // judging replies must work from several threads at once.
      Poster poster(*client);
      for (int i = 0; i < 25; ++i) {
        // Failures are counted atomically across the threads and read only after all of them are
        // joined.
        if (poster.PostMessage(Sample())) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 25 posts each make 200.
  EXPECT_EQ(chat.delivered_count(), 200u);
}

}  // namespace
}  // namespace vantrel
