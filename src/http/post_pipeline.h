// Runs several posts at once on one libcurl multi handle, driven by the
// thread that calls Poll (a delivery queue's worker). The multi
// handle keeps the connections alive between posts, so a steady stream of
// alerts reuses them. The pipeline neither orders, limits nor retries: it
// starts what it is given and reports each outcome once.
//
// Not thread-safe, except Wakeup, which any thread may call. Owns its easy
// handles; the PostEndpoint it posts for (the chat client, an
// Alertmanager peer) must outlive it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "http/http_post.h"

namespace vantrel {

class CurlTransfer;

class PostPipeline {
 public:
  explicit PostPipeline(const PostEndpoint& endpoint);
  // Ends the transfers still under way without reporting them.
  ~PostPipeline();
  PostPipeline(const PostPipeline&) = delete;
  PostPipeline& operator=(const PostPipeline&) = delete;

  // Starts `post` (made ready by the endpoint's owner); its outcome comes back from Poll
  // with `tag`. A post that cannot be made completes at the next Poll.
  void Start(uint64_t tag, PreparedPost post);
  size_t InFlight() const { return active_.size() + ready_.size(); }

  struct Completion {
    uint64_t tag;
    PostResult result;
  };
  // Moves the transfers on and waits up to `timeout` for one of them, or for
  // a Wakeup; returns the posts that finished (judged by PostEndpoint::Finish).
  std::vector<Completion> Poll(std::chrono::milliseconds timeout);
  // Makes the Poll under way, or the next one, return at once. Any thread.
  void Wakeup();
  // Ends every transfer under way and returns their tags. Such a post may
  // or may not have reached the server.
  std::vector<uint64_t> AbortAll();

 private:
  struct Transfer;

  std::vector<Completion> collect();
  CURL* takeEasy();
  void release(CURL* easy);

  const PostEndpoint& client_;
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::vector<Completion> ready_;  // finished without a transfer
  std::vector<CURL*> spare_;       // easy handles kept for reuse
};

}  // namespace vantrel
