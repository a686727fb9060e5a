#include "chat/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "support/chat_stand_in.h"
#include "metrics/shared_metrics.h"

namespace vantrel {
namespace {

using std::chrono::milliseconds;
using testing::ChatStandIn;
using testing::RawTcpStandIn;
using Clock = std::chrono::steady_clock;

// The member initialiser of writer runs before the constructor body, so the logger built there is
// given the same writer that the test searches afterwards.
struct Captured {
  std::shared_ptr<MemoryLogWriter> writer = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<Logger> logger;
  Captured() {
    auto settings = std::make_shared<LoggingSettings>();
    // The level is lowered before the logger is built, so that debug lines reach the writer too
    // and can be searched for.
    settings->level = "debug";
    logger = Logger::NewWithWriter(settings, writer);
  }
};

// The config is a by-value copy that dies when this function returns, while the client lives on,
// so a client must not keep the pointer it was given. The check is EXPECT_TRUE because ASSERT_TRUE
// can only be used in functions returning void.
std::unique_ptr<Client> MakeClient(ClientConfig cfg, std::shared_ptr<Logger> logger = Logger::Discard()) {
  auto r = NewClient(&cfg, std::move(logger));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// The exact-body tests depend on these values. The text holds <, > and & to exercise JSON
// escaping, the attachment sets just its colour to show that empty fields are left out, and the
// metadata entry must not appear in a request body.
Message Sample() {
  Message m;
  m.Channel = "#ops";
  m.Text = ":x: **[ERROR]** a<b & c>";
  m.Alias = "vantrel";
  m.Attachments.push_back(Attachment{"#FF6600", "", "", "", false});
  m.Metadata["secret"] = "never sent";
  return m;
}

// GoogleTest builds a new fixture object for each test, so recorded requests and reply settings do
// not carry over. A failed ASSERT in SetUp keeps the test body from running against a server that
// is not there.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(chat.Start()); }
  ChatStandIn chat;
};

TEST_F(ClientTest, WebhookPostCarriesExactPayload) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  cfg.URL = chat.base_url();  // the webhook wins; no token is needed
  // A high rate keeps the token bucket from slowing tests that are not about timing.
  cfg.RateLimitPerSec = 1000;
  Captured log;
  auto client = MakeClient(cfg, log.logger);
  const double ok_before = RocketChatSendSuccessValue();
  // PostMessage returns an Error that converts to true on failure, so ASSERT_FALSE means the post
  // succeeded.
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  EXPECT_EQ(RocketChatSendSuccessValue(), ok_before + 1);

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, chat.options().webhook_path);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Header gives an empty string for a header that was not sent; the REST credentials have no
  // place in a webhook request.
  EXPECT_EQ(reqs[0].Header("X-Auth-Token"), "");
  EXPECT_EQ(reqs[0].body,
            R"({"text":":x: **[ERROR]** a\u003cb \u0026 c\u003e","channel":"#ops","username":"vantrel",)"
            R"("attachments":[{"color":"#FF6600"}]})");
  EXPECT_TRUE(log.writer->Contains({"Message sent via webhook", "status=200"}));
  // Whoever knows a webhook path can post to it, so the path must stay out of the log.
  EXPECT_EQ(log.writer->Text().find(chat.options().webhook_path), std::string::npos);
}

TEST_F(ClientTest, RestPostCarriesExactBodyAndHeaders) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = chat.options().auth_token;
  cfg.UserID = chat.options().user_id;
  cfg.RateLimitPerSec = 1000;
  Captured log;
  auto client = MakeClient(cfg, log.logger);
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  // Has a text and nothing else, to show that unset fields disappear from the JSON instead of
  // being sent as empty strings.
  Message bare;
  bare.Text = "plain";
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), bare));

  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/chat.postMessage");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Auth-Token"), "stand-in-token");
  EXPECT_EQ(reqs[0].Header("X-User-Id"), "stand-in-user");
  // Unlike the webhook body, the REST body puts channel before text and names the sender alias,
  // not username.
  EXPECT_EQ(reqs[0].body,
            R"({"channel":"#ops","text":":x: **[ERROR]** a\u003cb \u0026 c\u003e","alias":"vantrel",)"
            R"("attachments":[{"color":"#FF6600"}]})");
  EXPECT_EQ(reqs[1].body, R"({"text":"plain"})");
  EXPECT_TRUE(log.writer->Contains({"Message sent via API", "message_id=msg-1"}));
  EXPECT_EQ(log.writer->Text().find("stand-in-token"), std::string::npos);
}

// The base URL is joined to the API path without trimming: a base ending in "/" plus "/api/v1/..."
// gives two slashes. The outcome of the post is ignored, as the requested path is the point here.
TEST_F(ClientTest, RestBaseUrlWithSlashGivesDoubledSlash) {
  ClientConfig cfg;
  cfg.URL = chat.base_url() + "/";
  cfg.AuthToken = "t";
  cfg.UserID = "u";
  auto client = MakeClient(cfg);
  (void)client->PostMessage(CallContext::Background(), Sample());
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//api/v1/chat.postMessage");
}

// Building a client without credentials succeeds; the error comes at post time, before a request
// is made, and still counts as a failed send.
TEST_F(ClientTest, RestWithoutCredentialsFailsWithoutRequest) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  auto client = MakeClient(cfg);
  const double failed_before = RocketChatSendFailureValue();
  Error err = client->PostMessage(CallContext::Background(), Sample());
  EXPECT_EQ(err.message(), "auth_token and user_id are required for API authentication");
  EXPECT_EQ(RocketChatSendFailureValue(), failed_before + 1);
  EXPECT_TRUE(chat.requests().empty());
  EXPECT_FALSE(client->IsConfigured());
}

// A null message is turned down before the counting starts, so the failure counter stays put, in
// contrast to a post that lacks credentials.
TEST_F(ClientTest, NilMessageIsNotCounted) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  auto client = MakeClient(cfg);
  const double failed_before = RocketChatSendFailureValue();
  EXPECT_EQ(client->PostMessage(CallContext::Background(), nullptr).message(), "message cannot be nil");
  EXPECT_EQ(RocketChatSendFailureValue(), failed_before);
}

// A timeout and rate left unset become 10 seconds and 5 per second, while an explicit -1 is kept
// as given. Construction does not connect, so the address needs no listener.
TEST(NewClientTest, SettingsAreChecked) {
  EXPECT_EQ(NewClient(nullptr, Logger::Discard()).error().message(), "config cannot be nil");
  ClientConfig none;
  EXPECT_EQ(NewClient(&none, Logger::Discard()).error().message(), "either URL or WebhookURL must be provided");
  ClientConfig cfg;
  cfg.URL = "http://127.0.0.1:1";
  auto c = NewClient(&cfg, Logger::Discard());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->timeout(), std::chrono::seconds(10));
  EXPECT_EQ((*c)->rate(), 5);
  cfg.RateLimitPerSec = -1;
  EXPECT_EQ((*NewClient(&cfg, Logger::Discard()))->rate(), -1);
}

// For a webhook the HTTP status alone decides: 204 and 299 succeed, 400 and 500 fail. The error
// quotes at most 4096 bytes of the reply, so the 5000-byte body is cut.
TEST_F(ClientTest, WebhookStatusDecidesSuccess) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  cfg.RateLimitPerSec = 1000;
  auto client = MakeClient(cfg);
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {204, "", ""},
      {299, "ok", ""},
      {400, "bad payload", "webhook returned status 400: bad payload"},
      {500, big, "webhook returned status 500: " + std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    chat.SetReply(c.status, c.body);
    Error err = client->PostMessage(CallContext::Background(), Sample());
    EXPECT_EQ(err.message(), c.want) << c.status;
  }
  chat.SetReply(0, "");
  chat.SetRedirect(true);
  Error err = client->PostMessage(CallContext::Background(), Sample());
  // A redirect is reported as a failure with status 302 instead of being followed.
  EXPECT_EQ(err.message(), "webhook returned status 302: ");
}

// For the REST API the JSON body decides, not the status: a 500 with "success":true passes and a
// 200 with "success":false fails. A body of null, or one without the success key, reads as failure
// with blank error fields. The key is matched without regard to letter case.
TEST_F(ClientTest, RestReplyBodyDecidesSuccess) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = "t";
  cfg.UserID = "u";
  cfg.RateLimitPerSec = 1000;
  auto client = MakeClient(cfg);
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" for success; a prefix for the unmarshal case
  };
  const Case cases[] = {
      {500, R"({"success":true,"message":{"_id":"x"}})", ""},
      {200, R"({"success":false,"error":"room not found","errorType":"error-room-not-found"})",
       "API error: room not found (type: error-room-not-found)"},
      {200, R"({"status":"error"})", "API error:  (type: )"},
      {200, "null", "API error:  (type: )"},
      {200, "<html>Bad Gateway</html>", "failed to unmarshal API response: "},
      {200, R"({"success":"yes"})", "failed to unmarshal API response: "},
      {200, R"({"SUCCESS":true})", ""},
  };
  for (const auto& c : cases) {
    chat.SetReply(c.status, c.body);
    Error err = client->PostMessage(CallContext::Background(), Sample());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.message();
    } else {
      // rfind with position 0 returns 0 exactly when the message starts with c.want. Exact texts
      // pass as well, and the parser's own wording after the unmarshal prefix stays free.
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.body << " gave " << err.message();
    }
  }
}

TEST(RateLimiterTest, DelaysToTheRateButNeverDrops) {
  ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  cfg.RateLimitPerSec = 5;
  Captured log;
  auto client = MakeClient(cfg, log.logger);
  // Five tokens at start and five more per second: the tenth post cannot go
  // out before one second has passed, and every one of them is delivered.
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  const auto took = Clock::now() - start;
  // Posts six to ten each wait for a token that comes every 200 ms, which makes 1000 ms in total;
  // the bound sits 50 ms lower to allow for timer granularity.
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_TRUE(log.writer->Contains({"Rate limit exceeded, message may be delayed", "channel=\"#ops\""}));
  EXPECT_EQ(chat.delivered_count(), 10u);
}

TEST(RateLimiterTest, TokensForCallersThatMustNotWait) {
  ClientConfig cfg;
  cfg.URL = "http://127.0.0.1:1";
  cfg.RateLimitPerSec = 2;
  auto client = MakeClient(cfg);
  // The bucket starts full and holds as many tokens as the rate, here two, so the third attempt
  // fails at once. No post is made, so nothing has to listen at the URL.
  EXPECT_TRUE(client->TryTakeToken());
  EXPECT_TRUE(client->TryTakeToken());
  EXPECT_FALSE(client->TryTakeToken());
  // The next token comes after half a second; AwaitToken waits for it, not longer.
  auto start = Clock::now();
  EXPECT_TRUE(client->AwaitToken(CallContext::Background()));
  EXPECT_GE(Clock::now() - start, milliseconds(400));
  EXPECT_LT(Clock::now() - start, milliseconds(900));
  // A context that ends first ends the wait.
  auto ctx = CallContext::WithTimeout(CallContext::Background(), milliseconds(100));
  start = Clock::now();
  // AwaitToken has just used the refilled token, so the next one is about 500 ms away and the 100
  // ms context ends first.
  EXPECT_FALSE(client->AwaitToken(ctx));
  EXPECT_LT(Clock::now() - start, milliseconds(350));
}

// Which answers refuse the message for good, which leave it worth another
// try, and what a refusal carries for the log.
TEST_F(ClientTest, AnswersSayWhetherARetryCanHelp) {
  ClientConfig webhook;
  webhook.WebhookURL = chat.webhook_url();
  webhook.RateLimitPerSec = 1000;
  ClientConfig rest;
  rest.URL = chat.base_url();
  rest.AuthToken = chat.options().auth_token;
  rest.UserID = chat.options().user_id;
  rest.RateLimitPerSec = 1000;
  auto hook = MakeClient(webhook);
  auto api = MakeClient(rest);
  const std::string refusedBody = R"({"success":false,"error":"room not found","errorType":"error-room-not-found"})";
  const std::string longPage(1000, 'p');
  struct Case {
    bool rest;
    int status;
    std::string body;
    PostFailure want;
  };
  // For webhooks, 400, 413 and 422 blame the message itself and are final; credential,
  // missing-hook, timeout, throttling and server errors may pass, so they stay transient. For
  // REST, a clear "success":false is a refusal with 200, 201 or 400, but transient with 401, 404,
  // 429 or 500. A body without the success key is not a refusal either.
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
    // Both clients feed the same counters, so they are read afresh before each post.
    const double rejected_before = RocketChatSendRejectedValue();
    const double failed_before = RocketChatSendFailureValue();
    PostResult r = (c.rest ? api : hook)->Post(CallContext::Background(), Sample());
    const std::string what = (c.rest ? "REST " : "webhook ") + std::to_string(c.status) + " " + c.body.substr(0, 40);
    EXPECT_EQ(r.failure, c.want) << what << ": " << r.error.message();
    EXPECT_EQ(r.ok(), c.want == PostFailure::kNone) << what;
    // A refusal moves two counters, rejected and failure; a transient failure moves the failure
    // counter alone.
    EXPECT_EQ(RocketChatSendRejectedValue(), rejected_before + (c.want == PostFailure::kRefused ? 1 : 0)) << what;
    EXPECT_EQ(RocketChatSendFailureValue(), failed_before + (r.ok() ? 0 : 1)) << what;
    if (c.want == PostFailure::kRefused) {
      EXPECT_EQ(r.status, c.status) << what;
      // The reply is kept as an excerpt for the log; substr returns a shorter body whole.
      EXPECT_EQ(r.reply, c.body.substr(0, PostResult::kReplyExcerptBytes)) << what;
    }
  }
  chat.SetReply(200, refusedBody);
  EXPECT_EQ(api->Post(CallContext::Background(), Sample()).error.message(),
            "API error: room not found (type: error-room-not-found)");
}

// A REST reply is read up to 1 MiB; a bigger one is not taken in whole.
TEST_F(ClientTest, RestReplyIsReadUpToOneMebibyte) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = "t";
  cfg.UserID = "u";
  auto client = MakeClient(cfg);
  // The padding alone fills the limit, and the 25 bytes of JSON around it push the reply over.
  // With 100 bytes less padding the total is 1048501 bytes, 75 under the limit, and the post
  // succeeds.
  const std::string pad(kRestReplyLimitBytes, 'x');
  chat.SetReply(200, R"({"success":true,"pad":")" + pad + R"("})");
  PostResult r = client->Post(CallContext::Background(), Sample());
  EXPECT_EQ(r.error.message(), "failed to read API response: reply body larger than 1048576 bytes");
  EXPECT_EQ(r.failure, PostFailure::kTransient);
  chat.SetReply(200, R"({"success":true,"pad":")" + pad.substr(100) + R"("})");
  EXPECT_FALSE(client->Post(CallContext::Background(), Sample()).error);
}

TEST(RateLimiterTest, NegativeRateDelaysEveryPost) {
  ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  cfg.RateLimitPerSec = -1;
  auto client = MakeClient(cfg);
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  // Three posts need at least 600 ms together, so a negative rate slows posts down but does not
  // block or drop them.
  EXPECT_GE(Clock::now() - start, milliseconds(600));
  EXPECT_EQ(chat.delivered_count(), 3u);
}

TEST(RateLimiterTest, BucketRefillsAtRateAndCapsAtOneSecond) {
  rateLimiter limiter(2);
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // 0.6 s at 2 per second gives 1.2 tokens; one is taken and 0.2 stay. The next pause adds 3.2,
  // which makes 3.4, but the bucket holds no more than 2.
  std::this_thread::sleep_for(milliseconds(600));  // 1.2 tokens
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  std::this_thread::sleep_for(milliseconds(1600));  // would be 3.4, held at 2
  EXPECT_TRUE(limiter.Allow());
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  // A rate of zero gives a bucket with no room, so even the first call is refused.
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
  // The path carries a recognisable marker, so a leak of the URL into the error text can be found
  // by a plain search.
  const std::string secret = "/hooks/abc/t0p-s3cr3t";
  const std::string urls[] = {silent.url(secret), garbage.url(secret), closing.url(secret),
                              "http://127.0.0.1:" + std::to_string(free_port) + secret};
  for (const auto& url : urls) {
    ClientConfig cfg;
    cfg.WebhookURL = url;
    cfg.Timeout = milliseconds(700);
    cfg.RateLimitPerSec = 100;
    auto client = MakeClient(cfg);
    auto start = Clock::now();
    PostResult r = client->Post(CallContext::Background(), Sample());
    auto took = Clock::now() - start;
    ASSERT_TRUE(r.error) << url;
    EXPECT_EQ(r.error.message().rfind("webhook request failed: ", 0), 0u) << r.error.message();
    EXPECT_EQ(r.error.message().find("s3cr3t"), std::string::npos) << r.error.message();
    // A garbled answer and a closed connection are classed like silence: no usable HTTP reply
    // came, so the server counts as unreachable.
    EXPECT_EQ(r.failure, PostFailure::kUnreachable) << url;
    EXPECT_LT(took, milliseconds(1500)) << url;
  }
}

TEST(ClientFaultTest, SlowServerHitsTheLimit) {
  ChatStandIn chat;
  ASSERT_TRUE(chat.Start());
  // The delay is far longer than the 500 ms client timeout, so a post that ends inside 1500 ms was
  // ended by the timeout and not by the reply.
  chat.SetDelay(milliseconds(3000));
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = "stand-in-token";
  cfg.UserID = "stand-in-user";
  cfg.Timeout = milliseconds(500);
  auto client = MakeClient(cfg);
  auto start = Clock::now();
  Error err = client->PostMessage(CallContext::Background(), Sample());
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  EXPECT_EQ(err.message().rfind("API request failed: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("stand-in-token"), std::string::npos);
}

TEST(ClientFaultTest, CancelledContextEndsTheExchangeAtOnce) {
  RawTcpStandIn silent(RawTcpStandIn::Mode::kSilent);
  ASSERT_TRUE(silent.Start());
  ClientConfig cfg;
  cfg.WebhookURL = silent.url();
  // With a timeout this long, an early return can come only from the context.
  cfg.Timeout = std::chrono::seconds(20);
  auto client = MakeClient(cfg);
  auto ctx = CallContext::WithCancel(CallContext::Background());
  // The lambda holds its own copy of the context, so Cancel on a copy has to reach the one passed
  // to Post.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(150));
    ctx.Cancel();
  });
  auto start = Clock::now();
  PostResult r = client->Post(ctx, Sample());
  auto took = Clock::now() - start;
  canceller.join();
  EXPECT_EQ(r.error.message(), "webhook request failed: context canceled");
  EXPECT_EQ(r.failure, PostFailure::kTransient);  // our own doing, not the server's silence
  EXPECT_LT(took, milliseconds(800));

  // The same client is used again after the cancelled exchange. This time the context's deadline
  // ends the wait, which is classed differently from a cancel.
  auto deadline = CallContext::WithTimeout(CallContext::Background(), milliseconds(200));
  start = Clock::now();
  r = client->Post(deadline, Sample());
  EXPECT_EQ(r.error.message(), "webhook request failed: context deadline exceeded");
  EXPECT_EQ(r.failure, PostFailure::kUnreachable);  // no answer in the time there was
  EXPECT_LT(Clock::now() - start, milliseconds(900));
}

TEST(ClientFaultTest, MalformedUrlIsARequestError) {
  ClientConfig cfg;
  // The space in the host makes the URL invalid, yet NewClient accepts it; the URL is parsed when
  // a post builds its request.
  cfg.WebhookURL = "http://exa mple.invalid/hooks/secret-part";
  auto client = MakeClient(cfg);
  Error err = client->PostMessage(CallContext::Background(), Sample());
  EXPECT_EQ(err.message().rfind("failed to create webhook request: ", 0), 0u) << err.message();
  EXPECT_EQ(err.message().find("secret-part"), std::string::npos);
}

TEST_F(ClientTest, ConnectionsAreReusedBetweenPosts) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  cfg.RateLimitPerSec = 1000;
  auto client = MakeClient(cfg);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  auto reqs = chat.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // remote_port is the client's end of the connection as the server saw it, so equal ports mean
  // that one TCP connection carried the posts.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(ClientTest, CloseKeepsTheClientUsable) {
  ClientConfig cfg;
  cfg.WebhookURL = chat.webhook_url();
  auto client = MakeClient(cfg);
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  EXPECT_FALSE(client->Close());
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  // A restarted server: the pooled connection is dead, the post still goes through.
  chat.Stop();
  ASSERT_TRUE(chat.Start());
  ASSERT_FALSE(client->PostMessage(CallContext::Background(), Sample()));
  // The count runs on across the restart: two posts before it and one after.
  EXPECT_EQ(chat.delivered_count(), 3u);
}

TEST_F(ClientTest, ManyThreadsPostAtOnce) {
  ClientConfig cfg;
  cfg.URL = chat.base_url();
  cfg.AuthToken = "stand-in-token";
  cfg.UserID = "stand-in-user";
  cfg.RateLimitPerSec = 100000;
  auto client = MakeClient(cfg);
  // Workers only count failures; the check is made on the main thread after the join. 8 threads
  // with 25 posts each give 200 deliveries.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (client->PostMessage(CallContext::Background(), Sample())) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(chat.delivered_count(), 200u);
}

}  // namespace
}  // namespace vantrel
