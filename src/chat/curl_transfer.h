// The libcurl side of one chat post: sets an easy handle up for a
// PreparedPost, collects the reply into an Exchange, and turns curl's result
// into the transport error. Shared by the client's single exchange and the
// delivery pipeline; used by one thread at a time, like its easy handle.
#pragma once

#include <curl/curl.h>

#include <string>

#include "chat/http_post.h"
#include "core/call_context.h"
#include "core/error.h"

namespace vantrel {

class CurlTransfer {
 public:
  // `out` receives the reply; `ctx`, when given, ends the transfer early
  // through curl's progress callback. Both must outlive the transfer.
  CurlTransfer(const PreparedPost& post, Exchange& out, const CallContext* ctx = nullptr);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Resets `easy` and sets it up for the post with a whole-exchange limit of
  // `limit_ms` milliseconds. The transfer must live until `easy` is done.
  void Configure(CURL* easy, long limit_ms);
  // After the exchange: the status, and the transport error for `rc` (none
  // when the reply came, also when reading stopped at the body cap on
  // purpose). `deadline` says that the time limit was the caller's.
  Error Complete(CURL* easy, CURLcode rc, bool deadline, const PostEndpoint& endpoint);

 private:
  static size_t WriteBody(char* data, size_t size, size_t nmemb, void* user);
  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const PreparedPost& post_;
  Exchange& out_;
  const CallContext* ctx_;
  curl_slist* headers_ = nullptr;
  bool capped_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace vantrel
