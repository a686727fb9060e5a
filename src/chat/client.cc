/*
 * Posts a message through libcurl in stages: Prepare builds the URL, headers and body or a
 * refusal, perform runs the exchange on a pooled handle, and Finish judges the result and updates
 * the shared counters. Post takes a limiter token before these stages, while PostWithToken expects
 * its caller to have taken one. NewClient fills in the settings before handing the client out and
 * nothing here changes them later, so posts read them without a lock. The handles are the shared
 * state of concurrent posts: poolMu guards the idle ones, and a borrowed one belongs to a single
 * exchange.
 */
#include "chat/client.h"

#include <curl/curl.h>

#include <algorithm>

#include "chat/curl_transfer.h"
#include "core/json.h"
#include "core/text.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr double kDefaultRate = 5;
// How long a post waits for a limiter that never fills (rate 0 or below).
constexpr auto kEmptyLimiterPause = std::chrono::milliseconds(200);
// Cuts the body quoted in a webhook's error text; the larger kWebhookBodyLimit goes into the
// prepared post as its bodyCap.
constexpr size_t kWebhookErrorBodyLimit = 4096;
constexpr size_t kWebhookBodyLimit = 65536;
// Bounds the idle handles, not the exchanges under way: 20 posts at once use 20 handles, of which
// at most 16 are kept afterwards.
constexpr size_t kIdleHandleLimit = 16;

// `first` belongs to one JSON object and is shared by the calls that write into it, so commas come
// out right whichever fields are skipped. The key is written unescaped and must therefore be a
// plain literal.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out += "\":";
}

// Leaves `first` alone when it skips a field: an empty channel followed by the text "hi" gives
// {"text":"hi"} with no stray comma.
void AppendStringField(std::string& out, bool& first, std::string_view key, std::string_view value,
                       bool always = false) {
  if (value.empty() && !always) return;
  AppendKey(out, first, key);
  AppendJsonString(out, value);
}

void AppendAttachments(std::string& out, bool& first, const std::vector<Attachment>& attachments) {
  if (attachments.empty()) return;
  AppendKey(out, first, "attachments");
  out.push_back('[');
  for (size_t i = 0; i < attachments.size(); ++i) {
    const Attachment& a = attachments[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    // Each attachment is an object of its own and needs a fresh flag; reusing the outer one would
    // put a comma right after the brace. An attachment with nothing set becomes {}.
    bool f = true;
    AppendStringField(out, f, "color", a.Color);
    AppendStringField(out, f, "text", a.Text);
    AppendStringField(out, f, "title", a.Title);
    AppendStringField(out, f, "title_link", a.TitleLink);
    if (a.Collapsed) {
      AppendKey(out, f, "collapsed");
      out += "true";
    }
    out.push_back('}');
  }
  out.push_back(']');
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurlGlobal() {
  static CurlGlobal global;  // initialised once, thread-safe
  (void)global;
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  std::string out;
  // Only a starting size: escapes, attachments and long optional fields make the string grow.
  out.reserve(64 + m.Text.size());
  out.push_back('{');
  bool first = true;
  AppendStringField(out, first, "channel", m.Channel);
  AppendStringField(out, first, "text", m.Text, /*always=*/true);
  AppendStringField(out, first, "alias", m.Alias);
  AppendStringField(out, first, "emoji", m.Emoji);
  AppendStringField(out, first, "avatar", m.Avatar);
  AppendAttachments(out, first, m.Attachments);
  AppendStringField(out, first, "tmid", m.ThreadID);
  out.push_back('}');
  return out;
}

// Alias and Emoji travel under other keys than in the REST body, and Avatar and ThreadID are not
// sent on this route.
std::string EncodeWebhookPayload(const Message& m) {
  std::string out;
  out.reserve(64 + m.Text.size());
  out.push_back('{');
  bool first = true;
  AppendStringField(out, first, "text", m.Text, /*always=*/true);
  AppendStringField(out, first, "channel", m.Channel);
  AppendStringField(out, first, "username", m.Alias);
  AppendStringField(out, first, "icon_emoji", m.Emoji);
  AppendAttachments(out, first, m.Attachments);
  out.push_back('}');
  return out;
}

// A libcurl multi handle with its one easy handle. The multi handle keeps the
// connection cache, so a handle returned to the pool keeps its connection.
struct Client::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  // The easy handle goes before the multi handle whose connection cache it used. Either may be
  // null when its init failed, in which case takeHandle drops the half-made pair.
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// A URL that curl cannot parse does not fail construction: the error is stored, and Prepare turns
// it into a refusal for each post on that route.
Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger) {
  if (settings == nullptr) return Error::New("config cannot be nil");
  if (settings->URL.empty() && settings->WebhookURL.empty()) {
    return Error::New("either URL or WebhookURL must be provided");
  }
  // Has to precede the first use of curl, which is checkURL below; otherwise curl's global setup
  // could be left to the first handles, created by several threads at once.
  EnsureCurlGlobal();
  std::unique_ptr<Client> c(new Client());
  // Only an exact 0 selects the default; a negative rate reaches the limiter as it is, and
  // AwaitToken then paces posts by kEmptyLimiterPause.
  const double rate = settings->RateLimitPerSec == 0 ? kDefaultRate : settings->RateLimitPerSec;
  c->rateLimiter_ = newRateLimiter(rate);
  // A negative limit would mean an exchange without bound; it gets the default too.
  c->timeout_ = settings->Timeout > std::chrono::nanoseconds::zero()
                    ? settings->Timeout
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultTimeout);
  c->baseURL = settings->URL;
  c->webhookURL = settings->WebhookURL;
  c->authToken = settings->AuthToken;
  c->userID = settings->UserID;
  c->logger = logger ? std::move(logger) : Logger::Discard();
  // Runs after webhookURL and authToken are set, because checkURL redacts its error text with
  // them.
  if (!c->webhookURL.empty()) c->webhookURLError = c->checkURL(c->webhookURL, "failed to create webhook request");
  if (!c->baseURL.empty()) {
    c->apiURLError = c->checkURL(c->baseURL + "/api/v1/chat.postMessage", "failed to create API request");
  }
  return c;
}

Client::~Client() = default;

// Looks only at which settings are present, so a URL that failed checkURL still counts as
// configured.
bool Client::IsConfigured() const {
  std::shared_lock<std::shared_mutex> lock(mu);
  return !webhookURL.empty() || (!baseURL.empty() && !authToken.empty() && !userID.empty());
}

// Handles borrowed by running posts are not in `idle`; they survive this call and return to the
// pool when their exchange ends.
Error Client::Close() {
  std::unique_lock<std::shared_mutex> lock(mu);
  // Swapped out under poolMu but destroyed after it is released, so that closing connections does
  // not hold up posts that need a handle.
  std::vector<std::shared_ptr<Handle>> drop;
  {
    std::lock_guard<std::mutex> pool(poolMu);
    drop.swap(idle);
  }
  drop.clear();  // closes the idle connections
  return Error();
}

bool Client::TryTakeToken() { return rateLimiter_->Allow(); }

// The largest duration stands for a limiter that never fills; AwaitToken tests for it before
// sleeping.
std::chrono::steady_clock::duration Client::TokenWait() { return rateLimiter_->WaitTime(rateLimiter::Clock::now()); }

// True means the caller may post, which is not always with a token: a limiter that never fills
// gives none, so the pause alone lets the post through.
bool Client::AwaitToken(const CallContext& ctx) {
  for (;;) {
    if (rateLimiter_->Allow()) return true;
    const auto wait = rateLimiter_->WaitTime(rateLimiter::Clock::now());
    if (wait == rateLimiter::Clock::duration::max()) return ctx.SleepFor(kEmptyLimiterPause);
    // Another poster may take the token first; then wait for the next one.
    if (!ctx.SleepFor(wait)) return false;
  }
}

PostResult Client::Post(const CallContext& ctx, const Message& message) {
  if (!TryTakeToken()) {
    logger->Warn("Rate limit exceeded, message may be delayed", {{"channel", message.Channel}});
    // Posted even when the context ended meanwhile: the exchange then fails at once.
    (void)AwaitToken(ctx);
  }
  return PostWithToken(ctx, message);
}

Error Client::PostMessage(const CallContext& ctx, const Message* message) {
  if (message == nullptr) return Error::New("message cannot be nil");
  return Post(ctx, *message).error;
}

// Takes no token itself; a caller that skips TryTakeToken or AwaitToken bypasses the rate limit.
PostResult Client::PostWithToken(const CallContext& ctx, const Message& message) {
  const PreparedPost post = Prepare(message);
  // A refused post still goes through Finish, so it is counted as a failure although nothing was
  // sent.
  if (post.refusal) return Finish(post, Exchange{}, Error());
  Exchange ex;
  const Error transport = perform(ctx, post, ex);
  return Finish(post, ex, transport);
}

// A webhook URL wins over the REST settings. After a URL error the remaining fields are still
// filled in, so callers must test `refusal` before using them.
PreparedPost Client::Prepare(const Message& message) const {
  PreparedPost p;
  p.channel = message.Channel;
  p.webhook = !webhookURL.empty();
  // Configuration errors are marked transient, not refused, since they say nothing about the
  // message; Finish therefore does not count them as rejected.
  auto refuse = [&p](Error e) { p.refusal = PostResult{std::move(e), PostFailure::kTransient, 0, {}, {}}; };
  if (p.webhook) {
    if (webhookURLError) refuse(webhookURLError);
    p.url = webhookURL;
    p.headers = {"Content-Type: application/json"};
    p.body = EncodeWebhookPayload(message);
    p.bodyCap = kWebhookBodyLimit;
    return p;
  }
  if (authToken.empty() || userID.empty()) {
    refuse(Error::New("auth_token and user_id are required for API authentication"));
    return p;
  }
  if (apiURLError) refuse(apiURLError);
  p.url = baseURL + "/api/v1/chat.postMessage";
  p.headers = {"Content-Type: application/json", "X-Auth-Token: " + authToken, "X-User-Id: " + userID};
  p.body = EncodeMessage(message);
  p.bodyCap = kRestReplyLimitBytes;
  return p;
}

// Reactions exist only on the REST route, and a configuration without it is reported as kRefused,
// unlike in Prepare. baseURL needs no test: NewClient demands one of the two URLs, so it is set
// when webhookURL is empty.
PreparedPost Client::PrepareReaction(const std::string& messageID, const std::string& emoji) const {
  PreparedPost p;
  p.reaction = true;
  if (!webhookURL.empty() || authToken.empty() || userID.empty() || apiURLError) {
    p.refusal = PostResult{Error::New("reactions need the REST API"), PostFailure::kRefused, 0, {}, {}};
    return p;
  }
  p.url = baseURL + "/api/v1/chat.react";
  p.headers = {"Content-Type: application/json", "X-Auth-Token: " + authToken, "X-User-Id: " + userID};
  p.body = "{\"messageId\":" + JsonString(messageID) + ",\"emoji\":" + JsonString(emoji) + "}";
  p.bodyCap = kRestReplyLimitBytes;
  return p;
}

// A refusal takes precedence, and `ex` and `transport` are then ignored.
PostResult Client::Finish(const PreparedPost& post, const Exchange& ex, const Error& transport) const {
  PostResult r = post.refusal ? *post.refusal
                 : post.webhook ? judgeWebhook(post, ex, transport)
                                : judgeAPI(post, ex, transport);
  // Reactions leave before the counters, which count messages only.
  if (post.reaction) return r;
  if (r.ok()) {
    RocketChatSendSuccess();
    return r;
  }
  RocketChatSendFailure();
  // A refused message adds to both counters: rejected is a part of the failures, not an
  // alternative to them.
  if (r.failure == PostFailure::kRefused) RocketChatSendRejected();
  return r;
}

namespace {

// A transport failure: the server did not answer, unless the caller ended the post.
PostFailure TransportFailure(bool byCaller) { return byCaller ? PostFailure::kTransient : PostFailure::kUnreachable; }

PostResult Outcome(Error error, PostFailure failure, long status = 0) {
  PostResult r;
  r.error = std::move(error);
  r.failure = failure;
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace

// `ex` is taken by value because the body is cut in place for the error text. With a read error
// after status 200 the post still succeeds, as the status alone decides here.
PostResult Client::judgeWebhook(const PreparedPost& post, Exchange ex, const Error& err) const {
  // Once the status line is in, a failure while reading the body is ignored:
  // what was read counts.
  if (err && ex.status == 0) return Outcome(Error::Wrap("webhook request failed", err), TransportFailure(ex.byCaller));
  if (ex.status < 200 || ex.status > 299) {
    if (ex.body.size() > kWebhookErrorBodyLimit) ex.body.resize(kWebhookErrorBodyLimit);
    const bool refused = RefusesMessage(ex.status);
    PostResult r = Outcome(Error::New("webhook returned status " + std::to_string(ex.status) + ": " + ex.body),
                           refused ? PostFailure::kRefused : PostFailure::kTransient, ex.status);
    if (refused) r.reply = redact(ex.body.substr(0, PostResult::kReplyExcerptBytes));
    return r;
  }
  if (logger->Enabled(LogLevel::kDebug)) {
    logger->Debug("Message sent via webhook", {{"channel", post.channel}, {"status", static_cast<int64_t>(ex.status)}});
  }
  return Outcome(Error(), PostFailure::kNone, ex.status);
}

// Unlike the webhook route, a read error after the status line fails the post even with status
// 200, because the verdict also depends on the reply's body.
PostResult Client::judgeAPI(const PreparedPost& post, const Exchange& ex, const Error& err) const {
  if (err) {
    if (ex.status == 0) return Outcome(Error::Wrap("API request failed", err), TransportFailure(ex.byCaller));
    return Outcome(Error::Wrap("failed to read API response", err), TransportFailure(ex.byCaller), ex.status);
  }
  // The last argument tells the judge whether the body is whole or was cut off at the cap.
  RestReplyVerdict verdict = JudgeRestReply(ex.status, ex.body, !ex.truncated);
  PostResult r = Outcome(std::move(verdict.error), verdict.failure, ex.status);
  r.messageID = std::move(verdict.messageID);
  if (r.ok()) {
    if (logger->Enabled(LogLevel::kDebug)) {
      logger->Debug("Message sent via API", {{"channel", post.channel}, {"message_id", r.messageID}});
    }
  } else if (r.failure == PostFailure::kRefused) {
    r.reply = redact(ex.body.substr(0, PostResult::kReplyExcerptBytes));
  }
  return r;
}

Error Client::checkURL(const std::string& url, const char* what) const {
  CURLU* u = curl_url();
  // Without a parser there is no verdict, so the URL is let through and the exchange itself has to
  // report a bad one.
  if (u == nullptr) return Error();
  // With no flags curl does not guess a scheme, so a URL that lacks one is an error.
  const CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc == CURLUE_OK) return Error();
  return Error::Wrap(what, Error::New(redact(curl_url_strerror(uc))));
}

std::string Client::redact(std::string text) const {
  auto replace_all = [&text](std::string_view secret) { ReplaceAll(text, secret, "[redacted]"); };
  // The whole URL goes first: once its path had been replaced, the full URL would no longer match
  // and its host would stay in the text.
  replace_all(webhookURL);
  // The path of a webhook URL carries its secret; curl may quote it alone.
  if (!webhookURL.empty()) {
    const size_t scheme = webhookURL.find("://");
    // Skips the slashes of the scheme: with "https" the separator is at index 5 and the search
    // starts at 8. A path of just "/" is left alone below, or every slash in the text would be
    // replaced.
    const size_t path = webhookURL.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path != std::string::npos && path + 1 < webhookURL.size()) replace_all(webhookURL.substr(path));
  }
  replace_all(authToken);
  return text;
}

std::shared_ptr<Client::Handle> Client::takeHandle() {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    if (!idle.empty()) {
      // The handle returned last is the likeliest to have a connection that is still open.
      auto h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
  }
  auto h = std::make_shared<Handle>();
  if (h->multi == nullptr || h->easy == nullptr) return nullptr;
  return h;
}

void Client::returnHandle(std::shared_ptr<Handle> handle) {
  std::lock_guard<std::mutex> lock(poolMu);
  // With a full pool the handle is not kept, and its connection closes when the last reference
  // goes.
  if (idle.size() < kIdleHandleLimit) idle.push_back(std::move(handle));
}

// Returns the transport failure only; an HTTP error status is left for Finish to judge. `byCaller`
// separates a post ended by its context from a server that did not answer, which TransportFailure
// maps to different results.
Error Client::perform(const CallContext& ctx, const PreparedPost& post, Exchange& out) {
  if (ctx.Done()) {
    out.byCaller = true;
    return ctx.Err();
  }
  std::chrono::nanoseconds limit = timeout_;
  bool ctx_limited = false;  // the context's deadline comes before our own limit
  // The shorter limit applies: with a timeout of 10 s and 3 s left in the context, the exchange
  // gets 3 s and ctx_limited is set, so that running out of time can be put down to the caller.
  if (auto left = ctx.Remaining()) {
    const auto l = std::chrono::duration_cast<std::chrono::nanoseconds>(*left);
    if (l < limit) {
      limit = l;
      ctx_limited = true;
    }
    if (limit <= std::chrono::nanoseconds::zero()) {
      out.byCaller = true;
      return ctx.Err() ? ctx.Err() : Error::New("context deadline exceeded");
    }
  }
  const auto limit_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());

  std::shared_ptr<Handle> h = takeHandle();
  if (!h) return Error::New("cannot create HTTP handle");
  CURL* e = h->easy;
  CurlTransfer transfer(post, out, &ctx);
  transfer.Configure(e, limit_ms);

  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  // Wake the poll below at once when the context is cancelled; the weak
  // reference keeps a late callback from touching a freed handle.
  std::weak_ptr<Handle> weak = h;
  const uint64_t cb = ctx.OnCancel([weak] {
    if (auto hh = weak.lock()) curl_multi_wakeup(hh->multi);
  });
  if (curl_multi_add_handle(h->multi, e) != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    for (;;) {
      int running = 0;
      if (curl_multi_perform(h->multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      // The multi handle drives a single transfer, so zero running means this one has ended; its
      // result comes from the message queue, and rc stays a failure if no message is there.
      if (running == 0) {
        int left = 0;
        rc = CURLE_FAILED_INIT;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      // Tested after the running count, so an exchange that has just finished keeps its result
      // even if the context ended meanwhile.
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // One second is only an upper bound; socket activity, curl's own timers or the wakeup from
      // the cancel callback end the wait earlier.
      curl_multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
  }
  // Must come before the handle returns to the pool, or a late cancel could wake the next
  // borrower's exchange.
  ctx.RemoveCancelCallback(cb);
  Error err = transfer.Complete(e, cancelled ? CURLE_ABORTED_BY_CALLBACK : rc, ctx_limited || ctx.Done(), *this);
  // The easy handle has to be detached before it is pooled, since the next perform adds it again
  // and curl refuses one that is still attached.
  curl_multi_remove_handle(h->multi, e);
  // A handle whose exchange failed may hold a broken connection; curl drops
  // dead connections itself, so the handle is reused either way.
  returnHandle(std::move(h));
  return err;
}

}  // namespace vantrel
