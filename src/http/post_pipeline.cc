/*
 * Runs posts side by side on one curl multi handle. Start puts an outcome known at once into
 * ready_, or ties an easy handle to a Transfer in active_; Poll drives curl, and collect turns
 * finished handles into Completions. An easy handle then goes to spare_ for the next post or is
 * freed.
 */
#include "http/post_pipeline.h"

#include "http/curl_transfer.h"

namespace vantrel {

namespace {
// Easy handles kept for reuse beyond those in use.
constexpr size_t kSpareHandles = 16;
}  // namespace

// Lives on the heap because curl holds references to post and exchange, which must keep their
// addresses when active_ rehashes. The member curl comes last so that it is destroyed before the
// two it refers to.
struct PostPipeline::Transfer {
  uint64_t tag;
  PreparedPost post;
  Exchange exchange;
  std::unique_ptr<CurlTransfer> curl;
};

PostPipeline::PostPipeline(const PostEndpoint& endpoint) : client_(endpoint) {
  EnsureCurlGlobal();
  multi_ = curl_multi_init();
  // Posts to one chat server share its connections; more posts than that
  // many at once wait for a connection inside curl.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 16L);
}

// AbortAll takes the active handles off the multi handle first, since libcurl wants them removed
// before curl_multi_cleanup.
PostPipeline::~PostPipeline() {
  (void)AbortAll();
  for (CURL* e : spare_) curl_easy_cleanup(e);
  curl_multi_cleanup(multi_);
}

CURL* PostPipeline::takeEasy() {
  if (!spare_.empty()) {
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }
  return curl_easy_init();
}

void PostPipeline::release(CURL* e) {
  curl_multi_remove_handle(multi_, e);
  if (spare_.size() < kSpareHandles) {
    spare_.push_back(e);
  } else {
    curl_easy_cleanup(e);
  }
}

void PostPipeline::Start(uint64_t tag, PreparedPost post) {
  if (post.refusal) {
    ready_.push_back({tag, client_.Finish(post, Exchange{}, Error())});
    return;
  }
  CURL* e = multi_ != nullptr ? takeEasy() : nullptr;
  if (e == nullptr) {
    ready_.push_back({tag, client_.Finish(post, Exchange{}, Error::New("cannot create HTTP handle"))});
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->tag = tag;
  // The post moves to its final place before CurlTransfer binds to it; a reference to the
  // parameter would dangle once Start returns.
  t->post = std::move(post);
  t->curl = std::make_unique<CurlTransfer>(t->post, t->exchange);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(client_.Timeout());
  t->curl->Configure(e, static_cast<long>(limit.count()));
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    const Error err = t->curl->Complete(e, CURLE_FAILED_INIT, client_);
    ready_.push_back({tag, client_.Finish(t->post, t->exchange, err)});
    t.reset();
    // Complete has already cleared the handle's pointers into the Transfer, so it can be freed
    // after it. The handle never joined the multi handle, hence no release.
    curl_easy_cleanup(e);
    return;
  }
  active_.emplace(e, std::move(t));
}

std::vector<PostPipeline::Completion> PostPipeline::Poll(std::chrono::milliseconds timeout) {
  std::vector<Completion> done = std::move(ready_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  ready_.clear();
  if (!done.empty()) timeout = std::chrono::milliseconds(0);
  int running = 0;
  curl_multi_perform(multi_, &running);
  std::vector<Completion> more = collect();
  // Waits only when there is nothing to report yet. curl_multi_poll just waits for activity, so a
  // second perform has to do the actual work.
  if (done.empty() && more.empty()) {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    curl_multi_perform(multi_, &running);
    more = collect();
  }
  for (auto& c : more) done.push_back(std::move(c));
  return done;
}

std::vector<PostPipeline::Completion> PostPipeline::collect() {
  std::vector<Completion> out;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* e = msg->easy_handle;
    // Copied out now because msg does not outlive the removal of its handle in release.
    const CURLcode rc = msg->data.result;
    auto it = active_.find(e);
    if (it == active_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    // Must come before release, which may free the handle the status is read from.
    const Error err = t->curl->Complete(e, rc, client_);
    out.push_back({t->tag, client_.Finish(t->post, t->exchange, err)});
    release(e);
  }
  return out;
}

void PostPipeline::Wakeup() { curl_multi_wakeup(multi_); }

std::vector<uint64_t> PostPipeline::AbortAll() {
  std::vector<uint64_t> tags;
  for (auto& [e, t] : active_) {
    tags.push_back(t->tag);
    curl_multi_remove_handle(multi_, e);
    curl_easy_cleanup(e);
  }
  // Cleared only after the loop, so the header lists and error buffers outlive the handles
  // pointing at them.
  active_.clear();
  for (const auto& c : ready_) tags.push_back(c.tag);
  ready_.clear();
  return tags;
}

}  // namespace vantrel
