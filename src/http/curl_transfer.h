// The libcurl side of one post: sets an easy handle up for a PreparedPost,
// collects the reply into an Exchange, and turns curl's result into the
// transport error. Used by the PostPipeline, on one thread at a time like its
// easy handle.
#pragma once

#include <curl/curl.h>

#include <string>

#include "core/error.h"
#include "http/http_post.h"

namespace vantrel {

// Initialises libcurl once for the process (curl_global_init); any thread,
// any number of times.
void EnsureCurlGlobal();

class CurlTransfer {
 public:
  // `out` receives the reply; `post` and `out` must outlive the transfer.
  CurlTransfer(const PreparedPost& post, Exchange& out);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Resets `easy` and sets it up for the post with a whole-exchange limit of
  // `limit_ms` milliseconds. The transfer must live until `easy` is done.
  void Configure(CURL* easy, long limit_ms);
  // After the exchange: the status, and the transport error for `rc` (none
  // when the reply came, also when reading stopped at the body cap on
  // purpose), redacted by `endpoint`.
  Error Complete(CURL* easy, CURLcode rc, const PostEndpoint& endpoint);

 private:
  static size_t WriteBody(char* data, size_t size, size_t nmemb, void* user);

  const PreparedPost& post_;
  Exchange& out_;
  curl_slist* headers_ = nullptr;
  bool capped_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace vantrel
