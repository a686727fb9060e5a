/*
 * Turns chat messages into HTTP requests and turns the finished exchanges into verdicts the
 * delivery worker can act on, with no network traffic of its own. Construction fixes the route and
 * parses its URLs once; a URL that does not parse is remembered, and each later post made for it
 * carries a ready-made refusal. Prepare picks webhook or REST and encodes the body, the delivery
 * pipeline runs the exchange, and Finish judges it by the same route recorded in the post. The
 * only state that changes afterwards is the rate limiter, from which the worker takes a token
 * before it calls Prepare.
 */
#include "output/rocketchat/client.h"

#include <curl/curl.h>

#include "core/json.h"
#include "core/text.h"
#include "http/curl_transfer.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr double kDefaultRate = 5;
constexpr size_t kWebhookErrorBodyLimit = 4096;
constexpr size_t kWebhookBodyLimit = 65536;

// `first` belongs to one JSON object and is shared by the helpers writing into it, so commas stay
// right whichever optional fields are skipped. The key is written unescaped: pass only literals
// that need no escaping.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void AppendStringField(std::string& out, bool& first, std::string_view key, std::string_view value,
                       bool always = false) {
  // Empty means absent. With `always`, an empty value is still written, as "text":"".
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
    // Each attachment is an object of its own and needs its own flag; reusing the outer one would
    // put a comma right after the brace.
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

}  // namespace

// Channel "#ops" with text "hi" and nothing else set gives {"channel":"#ops","text":"hi"}.
std::string EncodeMessage(const Message& m) {
  std::string out;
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

// The alias travels as "username" and the emoji as "icon_emoji" here. Avatar and ThreadID are not
// written, so a recovery sent this way does not land in its alert's thread.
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

Result<std::unique_ptr<Client>> NewClient(const ClientConfig* settings, std::shared_ptr<Logger> logger) {
  if (settings == nullptr) return Error::New("config cannot be nil");
  if (settings->URL.empty() && settings->WebhookURL.empty()) {
    return Error::New("either URL or WebhookURL must be provided");
  }
  EnsureCurlGlobal();
  std::unique_ptr<Client> c(new Client());
  // Only an exact 0 selects the default. A negative rate reaches the limiter as it is, and
  // TokenWait then reports duration::max(), which the worker handles by its own slow pace.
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
  // Must follow the assignments of webhookURL and authToken: checkURL redacts its error text with
  // both. A bad URL does not fail construction; it shows in URLError and in each post.
  if (!c->webhookURL.empty()) c->webhookURLError = c->checkURL(c->webhookURL, "failed to create webhook request");
  if (!c->baseURL.empty()) {
    c->apiURLError = c->checkURL(c->baseURL + "/api/v1/chat.postMessage", "failed to create API request");
  }
  return c;
}

Client::~Client() = default;

bool Client::IsConfigured() const {
  return !webhookURL.empty() || (!baseURL.empty() && !authToken.empty() && !userID.empty());
}

bool Client::TryTakeToken() { return rateLimiter_->Allow(); }

std::chrono::steady_clock::duration Client::TokenWait() { return rateLimiter_->WaitTime(rateLimiter::Clock::now()); }

PreparedPost Client::Prepare(const Message& message) const {
  PreparedPost p;
  p.channel = message.Channel;
  p.webhook = !webhookURL.empty();
  // Transient, not refused: the worker keeps the notification and backs off, whereas a refused one
  // would be taken off the queue as rejected.
  auto refuse = [&p](Error e) { p.refusal = PostResult{std::move(e), PostFailure::kTransient, 0, {}, {}}; };
  if (p.webhook) {
    // The request is filled in even after a refusal; Finish looks at the refusal first, so the
    // exchange is then not judged.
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

PreparedPost Client::PrepareReaction(const std::string& messageID, const std::string& emoji) const {
  PreparedPost p;
  p.reaction = true;
  // apiURLError was found for the post method, but it serves here too: both URLs share the base
  // and differ only in the fixed method name. Refused rather than transient, since trying again
  // with the same settings cannot help.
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

PostResult Client::Finish(const PreparedPost& post, const Exchange& ex, const Error& transport) const {
  PostResult r = post.refusal ? *post.refusal
                 : post.webhook ? judgeWebhook(post, ex, transport)
                                : judgeAPI(post, ex, transport);
  // Reactions leave before the counters, so these count chat messages only.
  if (post.reaction) return r;
  if (r.ok()) {
    RocketChatSendSuccess();
    return r;
  }
  RocketChatSendFailure();
  // A refused post counts twice, as a failure and as a rejection; a transient or unreachable one
  // counts as a failure only.
  if (r.failure == PostFailure::kRefused) RocketChatSendRejected();
  return r;
}

namespace {

PostResult Outcome(Error error, PostFailure failure, long status = 0) {
  PostResult r;
  r.error = std::move(error);
  r.failure = failure;
  r.status = static_cast<int>(status);
  return r;
}

}  // namespace

// Takes the exchange by value because an error body is cut in place.
PostResult Client::judgeWebhook(const PreparedPost& post, Exchange ex, const Error& err) const {
  // Once the status line is in, a failure while reading the body is ignored:
  // what was read counts.
  if (err && ex.status == 0) return Outcome(Error::Wrap("webhook request failed", err), PostFailure::kUnreachable);
  if (ex.status < 200 || ex.status > 299) {
    // A 10000-byte error page is cut to 4096 bytes before it enters the error text; the reply
    // excerpt is then taken from what is left.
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

PostResult Client::judgeAPI(const PreparedPost& post, const Exchange& ex, const Error& err) const {
  if (err) {
    // A transport failure: the server did not answer (in whole).
    if (ex.status == 0) return Outcome(Error::Wrap("API request failed", err), PostFailure::kUnreachable);
    // Unlike a webhook, a REST post needs its whole reply, since success and the message id are in
    // the body. A 200 whose body broke off therefore counts as unreachable and is tried again,
    // with the status kept.
    return Outcome(Error::Wrap("failed to read API response", err), PostFailure::kUnreachable, ex.status);
  }
  RestReplyVerdict verdict = JudgeRestReply(ex.status, ex.body, !ex.truncated);
  PostResult r = Outcome(std::move(verdict.error), verdict.failure, ex.status);
  // The delivery worker stores this id so that the recovery can be posted into the alert's thread.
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
  // Without a handle the URL goes unchecked and is treated as usable.
  if (u == nullptr) return Error();
  // With no flags curl does not guess a scheme, so a URL lacking one is an error.
  const CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc == CURLUE_OK) return Error();
  return Error::Wrap(what, Error::New(redact(curl_url_strerror(uc))));
}

std::string Client::redact(std::string text) const {
  auto replace_all = [&text](std::string_view secret) { ReplaceAll(text, secret, "[redacted]"); };
  // The whole URL goes first: replacing its path first would break it up, and the full match would
  // no longer be found.
  replace_all(webhookURL);
  // The path of a webhook URL carries its secret; curl may quote it alone.
  if (!webhookURL.empty()) {
    const size_t scheme = webhookURL.find("://");
    // Skips the slashes of the scheme: with https, "://" is at 5, so the search starts at 8 and
    // stops at the first slash after the host.
    const size_t path = webhookURL.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    // A path of just "/" is left alone, or every slash in the text would be replaced.
    if (path != std::string::npos && path + 1 < webhookURL.size()) replace_all(webhookURL.substr(path));
  }
  replace_all(authToken);
  return text;
}

}  // namespace vantrel
