// The Rocket.Chat client: posts one chat message, either to an incoming-webhook
// URL (which wins when set) or to the REST method "/api/v1/chat.postMessage"
// with a user id and an access token. It never retries and never buffers; the
// chat output decides what a failure means. Every post first asks the token
// bucket, which only delays, and is counted in the shared delivery counters.
//
// Thread-safe: PostMessage runs in many threads at once. Each exchange borrows
// a libcurl handle from a small pool, so connections are reused between posts;
// Close drops the idle handles (and their connections), after which posting
// still works on new connections. Tokens and webhook URLs (whose path carries a
// secret) never appear in log records or error texts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chat/rate_limiter.h"
#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"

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
  std::map<std::string, std::string> Metadata;  // the caller's; never sent
};

// The REST body of a message: keys channel, text, alias, emoji, avatar,
// attachments; empty optional keys left out, Metadata never written.
std::string EncodeMessage(const Message& message);
// The webhook body: keys text, channel, username, icon_emoji, attachments.
std::string EncodeWebhookPayload(const Message& message);

struct PostMessageResponse {
  bool Success = false;
  std::string Channel;
  std::string MessageID;  // "message"."_id"
  std::string Error;
  std::string ErrorType;
};

// Reads a REST reply: unknown keys ignored, missing or null keys left empty,
// keys matched without regard to case; a wrong JSON type is an error.
Result<PostMessageResponse> DecodePostMessageResponse(std::string_view body);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts `message` (absent: "message cannot be nil", not counted). Waits up to
  // 200 ms first when the limiter refuses a token. Returns the transport's
  // error unchanged; stops waiting when `ctx` ends.
  Error PostMessage(const CallContext& ctx, const Message* message);
  Error PostMessage(const CallContext& ctx, const Message& message) { return PostMessage(ctx, &message); }

  // Closes idle connections. Always succeeds; the client stays usable.
  Error Close();

  // True with a webhook URL, or with base URL, token and user id all set.
  bool IsConfigured() const;

  // The effective per-exchange limit and limiter rate (for tests and logs).
  std::chrono::nanoseconds timeout() const { return timeout_; }
  double rate() const { return rateLimiter_->rate(); }

  struct Handle;

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger);
  Client() = default;

  Error postViaWebhook(const CallContext& ctx, const Message& message);
  Error postViaAPI(const CallContext& ctx, const Message& message);

  // One POST exchange; fills status and body (body capped at `body_cap`
  // bytes, the rest of the reply is not read). Returns the transport failure.
  struct Exchange {
    long status = 0;
    std::string body;
  };
  Error perform(const CallContext& ctx, const std::string& url, const std::vector<std::string>& headers,
                const std::string& body, size_t body_cap, Exchange& out);
  std::shared_ptr<Handle> takeHandle();
  void returnHandle(std::shared_ptr<Handle> handle);
  // Replaces every secret (webhook URL and its path, token) in `text`.
  // A URL that curl cannot parse: `what` wrapped around curl's (redacted) reason.
  Error checkURL(const std::string& url, const char* what) const;
  std::string redact(std::string text) const;

  std::string baseURL;
  std::string webhookURL;
  std::string authToken;
  std::string userID;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<Logger> logger;
  std::unique_ptr<rateLimiter> rateLimiter_;
  // Taken for writing by Close and for reading by IsConfigured only; the
  // pool has its own lock. Not held during posts.
  mutable std::shared_mutex mu;
  // Guards `idle`, the handles not in use. A leaf lock: held only to push or
  // pop a handle, never during an exchange.
  std::mutex poolMu;
  std::vector<std::shared_ptr<Handle>> idle;
};

// Makes a client (absent settings: "config cannot be nil"; neither URL given:
// "either URL or WebhookURL must be provided").
Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger);

}  // namespace vantrel
