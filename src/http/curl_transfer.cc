/*
 * Sets a curl easy handle up for one POST, gathers the reply up to a cap and turns curl's result
 * into an Error. Configure gives curl pointers into the post and into this object, WriteBody is
 * called back while the transfer runs, and Complete reads the status and takes the header list and
 * error buffer off the handle again. Neither the post nor this object may move or die in between.
 */
#include "http/curl_transfer.h"

#include <algorithm>

namespace vantrel {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

void EnsureCurlGlobal() {
  static CurlGlobal global;  // initialised once, thread-safe
  (void)global;
}

CurlTransfer::CurlTransfer(const PreparedPost& post, Exchange& out) : post_(post), out_(out) {
  for (const auto& h : post_.headers) headers_ = curl_slist_append(headers_, h.c_str());
  headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
}

CurlTransfer::~CurlTransfer() { curl_slist_free_all(headers_); }

size_t CurlTransfer::WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const size_t n = size * nmemb;
  std::string& body = t->out_.body;
  const size_t cap = t->post_.bodyCap;
  // The min keeps the subtraction from wrapping. With a cap of 100 and 90 bytes held, room is 10:
  // a 10-byte chunk still fits, a 30-byte one adds 10 and ends the transfer.
  const size_t room = cap - std::min(cap, body.size());
  if (n > room) {
    body.append(data, room);
    t->capped_ = true;
    return 0;  // stop reading: the rest of the reply is not wanted
  }
  body.append(data, n);
  return n;
}

void CurlTransfer::Configure(CURL* e, long limit_ms) {
  // A reused handle still carries the last post's options; without the reset, its certificate
  // files would stay set when this post names none.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, post_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  // curl takes 0 as "no limit", so a limit cut down to 0 ms becomes 1.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, limit_ms));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransfer::WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  if (!post_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, post_.caFile.c_str());
  if (!post_.certFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, post_.certFile.c_str());
  if (!post_.keyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, post_.keyFile.c_str());
}

Error CurlTransfer::Complete(CURL* e, CURLcode rc, const PostEndpoint& endpoint) {
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out_.status);
  // The handle may be reused after this object is gone, so it must not keep pointers to headers_
  // or errbuf_.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  // curl reports a short return from WriteBody as a write error; capped_ tells the deliberate stop
  // from a real one.
  if (rc == CURLE_WRITE_ERROR && capped_) {
    out_.truncated = true;  // we stopped reading on purpose
    return Error();
  }
  if (rc == CURLE_OK) return Error();
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  return Error::New(endpoint.redact(std::move(text)));
}

}  // namespace vantrel
