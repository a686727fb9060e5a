// A stand-in Rocket.Chat server on loopback for tests and benchmarks. It
// speaks the two shapes the service posts: an incoming webhook at
// `webhook_path` (answers with a status code) and the REST method
// "/api/v1/chat.postMessage" (checks X-Auth-Token and X-User-Id, answers with
// a JSON object carrying "success", "message"."_id" = "msg-<seq>", "error",
// "errorType"); "/api/v1/chat.react" is recorded and answered with success but
// does not count as a delivered post.
// It records every request and can be told to fail (500), answer garbage, be
// slow, go silent, refuse chosen messages, fail chosen requests, or stop and
// start again on the same port.
// Thread-safe; the HTTP server runs on its own threads between Start and Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vantrel::testing {

struct ChatRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // names as the client sent them
  bool accepted = false;                       // answered as a successful post
  int status = 0;                              // the status answered
  int remote_port = 0;                         // the client's side of the connection
  std::string reply_id;                        // a REST post's "message"."_id" answered
  // The header value, looked up without regard to case ("" when absent).
  std::string Header(const std::string& name) const;
};

class ChatStandIn {
 public:
  struct Options {
    std::string webhook_path = "/hooks/6a1b2c3d/s3cr3t-webhook-token";
    std::string auth_token = "stand-in-token";
    std::string user_id = "stand-in-user";
  };

  ChatStandIn();
  explicit ChatStandIn(Options options);
  ~ChatStandIn();
  ChatStandIn(const ChatStandIn&) = delete;
  ChatStandIn& operator=(const ChatStandIn&) = delete;

  // Listens on 127.0.0.1: a free port the first time, the same port after a
  // Stop. Returns false when listening failed.
  bool Start();
  // Stops listening and closes every connection; recorded requests stay.
  void Stop();
  bool running() const;

  int port() const { return port_; }
  std::string base_url() const;     // "http://127.0.0.1:<port>"
  std::string webhook_url() const;  // base_url() + webhook_path
  const Options& options() const { return options_; }

  // Every request received so far, in arrival order.
  std::vector<ChatRequest> requests() const;
  // Only the requests answered as successful posts.
  std::vector<ChatRequest> delivered() const;
  size_t delivered_count() const;
  void ClearRequests();
  // Waits until at least `n` posts were delivered; false on timeout.
  bool WaitForDelivered(size_t n, std::chrono::milliseconds timeout) const;

  // Every post is answered with status 500 while set.
  void SetFailing(bool failing);
  // Posts are answered with status 200 and an HTML page while set.
  void SetGarbage(bool garbage);
  // Each answer waits this long first (interrupted by Stop).
  void SetDelay(std::chrono::milliseconds delay);
  // Posts for which `fail(seq)` is true (seq counts posts from 1 since the
  // last ClearRequests) are answered with status 500.
  void SetFailWhen(std::function<bool(int seq)> fail);
  // Webhook posts are answered with a redirect to another path.
  void SetRedirect(bool redirect);
  // Every post is answered with exactly this status and body (status 0: the
  // normal answers again). Counts as delivered for a status of 200 to 299.
  void SetReply(int status, std::string body);
  // Posts whose body makes `refuse` true are answered with `status` and
  // `reply` and do not count as delivered (null `refuse`: none).
  void SetRefusal(std::function<bool(const std::string& body)> refuse, int status, std::string reply);
  // While set, every post is held without an answer, as by a server that
  // accepts connections and never replies. When it is cleared (or at Stop)
  // the held posts get a 503 that nobody waits for any more; they never
  // count as delivered.
  void SetSilent(bool silent);
  // Posts being held by SetSilent now.
  size_t held() const;

 private:
  void handle(const void* req, void* res);

  Options options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<ChatRequest> requests_;
  int seq_ = 0;
  bool failing_ = false;
  bool garbage_ = false;
  bool redirect_ = false;
  bool stopping_ = false;
  bool silent_ = false;
  size_t held_ = 0;
  std::function<bool(const std::string&)> refuse_;
  int refuse_status_ = 0;
  std::string refuse_reply_;
  std::chrono::milliseconds delay_{0};
  int reply_status_ = 0;
  std::string reply_body_;
  std::function<bool(int)> fail_when_;
};

// A TCP server that is not an HTTP server: it either never answers, answers
// with bytes that are not HTTP, or closes each connection at once.
class RawTcpStandIn {
 public:
  enum class Mode { kSilent, kGarbage, kClose };
  explicit RawTcpStandIn(Mode mode);
  ~RawTcpStandIn();
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string url(const std::string& path = "/hooks/x/secret") const;

 private:
  void run();
  Mode mode_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards open_fds_
  std::vector<int> open_fds_;
};

}  // namespace vantrel::testing
