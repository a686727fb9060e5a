// One HTTP POST to a peer and its outcome, as the delivery pipeline runs it:
// the request made ready (PreparedPost), what the exchange gave (Exchange),
// what kind of failure it met (PostFailure, PostResult), which statuses
// refuse a message for good (RefusesMessage), and the peer's side that judges
// an exchange (PostEndpoint: the chat client, an Alertmanager).
// Plain data and one interface; no threads, no locks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel {

// What kind of failure a post met.
enum class PostFailure {
  kNone,         // delivered
  kRefused,      // the server refused this message for good (status 400, 413 or
                 // 422; a REST reply with a 2xx status and "success" false):
                 // posting it again cannot succeed
  kUnreachable,  // no answer: the connection failed, timed out or broke off
  kTransient,    // anything else: the server could not take it now (auth,
                 // 404, 408, 429, 5xx, an unreadable reply), or a setting
                 // keeps every post from being made
};

// The outcome of one post.
struct PostResult {
  Error error;  // no error when delivered
  PostFailure failure = PostFailure::kNone;
  int status = 0;     // HTTP status of the reply; 0 when none came
  std::string reply;  // for a refusal, the start of the reply body (kReplyExcerptBytes at most)
  std::string messageID;  // a delivered REST post: the chat server's `_id` of it
  bool ok() const { return error.ok(); }
  static constexpr size_t kReplyExcerptBytes = 256;
};

// True for the statuses that refuse the message itself: 400, 413 and 422.
inline bool RefusesMessage(long status) { return status == 400 || status == 413 || status == 422; }

// One post made ready (by Client::Prepare, say): where it goes, what it carries.
// A post that cannot be made at all (no credentials, a URL curl refuses)
// carries its outcome in `refusal` and is never sent.
struct PreparedPost {
  bool webhook = false;
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  size_t bodyCap = 0;    // the most of the reply that is read
  std::string channel;   // for the debug records
  bool reaction = false; // a chat.react call: not counted as a post
  std::optional<PostResult> refusal;
  // TLS: the CA file to trust instead of the system's, and a client
  // certificate with its key; empty: none.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// What one HTTP exchange gave: the status and the start of the body.
struct Exchange {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body went past the post's bodyCap
};

// The peer a post goes to, as the pipeline needs it.
class PostEndpoint {
 public:
  virtual ~PostEndpoint() = default;
  // The outcome of `post` from its exchange and the transport's error (none
  // when a reply came).
  virtual PostResult Finish(const PreparedPost& post, const Exchange& exchange, const Error& transport) const = 0;
  // The time limit of one whole exchange.
  virtual std::chrono::nanoseconds Timeout() const = 0;
  // `text` with every secret of the peer's (tokens, passwords, secret paths) replaced.
  virtual std::string redact(std::string text) const = 0;
};

}  // namespace vantrel
