// The Rocket.Chat client: what a chat post looks like and what an answer
// means. It makes the request for one chat message (Prepare), either to an
// incoming-webhook URL (which wins when set) or to the REST method
// "/api/v1/chat.postMessage" with a user id and an access token, and judges
// the exchange (Finish) that the delivery queue's PostPipeline ran for it. It
// never sends, retries or buffers itself; it says what kind of failure a post
// met (PostFailure) and the chat output decides what to do about it. Each post
// takes a token of its limiter first (TryTakeToken, which only delays), and is
// counted in the shared delivery counters.
//
// Thread-safe: its settings never change after NewClient; the limiter has its
// own lock. Tokens and webhook URLs (whose path carries a secret) never
// appear in log records or error texts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/http_post.h"
#include "logging/logger.h"
#include "output/rocketchat/rate_limiter.h"

namespace vantrel {

struct ClientConfig {
  std::string URL;         // server base URL, e.g. "https://chat.example.net"
  std::string WebhookURL;  // full incoming-webhook URL; when set every post goes there
  std::string AuthToken;   // REST access token
  std::string UserID;      // REST user id
  std::chrono::nanoseconds Timeout{0};  // limit of one whole exchange; 0 means 10 seconds
  double RateLimitPerSec = 0;           // exactly 0 means 5; negative values are kept
};

struct Attachment {
  std::string Color;
  std::string Text;
  std::string Title;
  std::string TitleLink;
  bool Collapsed = false;
};

struct Message {
  std::string Channel;
  std::string Text;
  std::string Alias;
  std::string Emoji;
  std::string Avatar;
  std::vector<Attachment> Attachments;
  // REST only: the `_id` of the message whose thread this one answers ("tmid").
  std::string ThreadID;
  std::map<std::string, std::string> Metadata;  // the caller's; never sent
};

// The REST body of a message: keys channel, text, alias, emoji, avatar,
// attachments, tmid; empty optional keys left out, Metadata never written.
std::string EncodeMessage(const Message& message);
// The webhook body: keys text, channel, username, icon_emoji, attachments.
std::string EncodeWebhookPayload(const Message& message);

struct PostMessageResponse {
  bool Success = false;
  std::string Channel;
  std::string MessageID;  // "message"."_id"
  std::string Error;
  std::string ErrorType;
  bool SuccessGiven = false;  // the reply carried "success" as a boolean
};

// Reads a REST reply: unknown keys ignored, missing or null keys left empty,
// keys matched without regard to case; a wrong JSON type is an error.
Result<PostMessageResponse> DecodePostMessageResponse(std::string_view body);

// The most of a REST reply body that is read.
constexpr size_t kRestReplyLimitBytes = size_t{1} << 20;

// Judges a REST reply of `status` whose body is `body` (cut at the read limit
// when `complete` is false): delivered when the body says "success" true, with
// the message id in `messageID`; otherwise the failure and its error text
// ("failed to read API response: %w", "failed to unmarshal API response: %w",
// "API error: %s (type: %s)"). Pure; the status alone never makes a success.
struct RestReplyVerdict {
  PostFailure failure = PostFailure::kNone;
  Error error;
  std::string messageID;
};
RestReplyVerdict JudgeRestReply(long status, std::string_view body, bool complete);

class Client : public PostEndpoint {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes a limiter token when one is there now; never waits.
  bool TryTakeToken();
  // How long until the limiter has a token again; duration::max() when it
  // never fills (rate 0 or below).
  std::chrono::steady_clock::duration TokenWait();

  // The request for `message` (webhook or REST), without sending it. Posts
  // made this way take a limiter token each (TryTakeToken) before they start.
  PreparedPost Prepare(const Message& message) const;
  // The REST call "/api/v1/chat.react" that adds `emoji` to the message
  // `messageID`. Refused (never sent) with a webhook, which has no ids.
  PreparedPost PrepareReaction(const std::string& messageID, const std::string& emoji) const;
  // The outcome of `post` from its exchange and the transport's error (none
  // when a reply came); logs the debug record and counts the post in the
  // delivery counters (reactions are not counted).
  PostResult Finish(const PreparedPost& post, const Exchange& exchange, const Error& transport) const override;
  // The per-exchange time limit, the same for every post.
  std::chrono::nanoseconds Timeout() const override { return timeout_; }
  // Replaces every secret (webhook URL and its path, token) in `text`.
  std::string redact(std::string text) const override;

  // Why the URL every post goes to (the webhook's, else the REST method's)
  // cannot be used; no error when it can.
  Error URLError() const { return webhookURL.empty() ? apiURLError : webhookURLError; }

  // True with a webhook URL, or with base URL, token and user id all set.
  bool IsConfigured() const;

  // The effective per-exchange limit and limiter rate (for tests and logs).
  std::chrono::nanoseconds timeout() const { return timeout_; }
  double rate() const { return rateLimiter_->rate(); }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger);
  Client() = default;

  PostResult judgeWebhook(const PreparedPost& post, Exchange ex, const Error& transport) const;
  PostResult judgeAPI(const PreparedPost& post, const Exchange& ex, const Error& transport) const;

  // A URL that curl cannot parse: `what` wrapped around curl's (redacted) reason.
  Error checkURL(const std::string& url, const char* what) const;

  std::string baseURL;
  std::string webhookURL;
  // checkURL of the webhook URL and of the REST method's URL, made once by
  // NewClient: the URLs never change, so a post does not parse them again.
  Error webhookURLError;
  Error apiURLError;
  std::string authToken;
  std::string userID;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<Logger> logger;
  std::unique_ptr<rateLimiter> rateLimiter_;
};

// Makes a client (absent settings: "config cannot be nil"; neither URL given:
// "either URL or WebhookURL must be provided").
Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger);

}  // namespace vantrel
