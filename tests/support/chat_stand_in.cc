/*
 * Serves scripted chat replies over HTTP, and broken TCP behaviour over bare sockets, so a client
 * can be tested against both. One catch-all handler takes each HTTP request, picks an answer from
 * the switches the test has set, records the request with its status and wakes waiters. Test
 * thread and server workers share the switches and the record under one mutex, with a condition
 * variable for holds, delays and waits. The raw server instead runs one polling thread that treats
 * each connection by its mode.
 */
#include "chat_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vantrel::testing {

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  // The sizes must be compared first, because std::equal takes its length from `a` alone and would
  // read past a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ChatRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

ChatStandIn::ChatStandIn() : ChatStandIn(Options{}) {}
ChatStandIn::ChatStandIn(Options options) : options_(std::move(options)) {}

ChatStandIn::~ChatStandIn() { Stop(); }

bool ChatStandIn::Start() {
  // Makes Start on a running server a restart; assigning to thread_ while it is still joinable
  // would end the process.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stop left this set; without the reset, held and delayed requests would return at once after
    // a restart.
    stopping_ = false;
  }
  auto server = std::make_unique<httplib::Server>();
  // Clients keep connections open between posts; give them enough workers.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_keep_alive_timeout(2);
  server->set_tcp_nodelay(true);
  server->set_read_timeout(5, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  server->Post(R"(.*)", handler);
  server->Get(R"(.*)", handler);
  int port = port_;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else {
    // The old listener may take a moment to go away.
    bool bound = false;
    // Up to 50 tries, 20 ms apart, so about one second before giving up.
    for (int i = 0; i < 50 && !bound; ++i) {
      bound = server->bind_to_port("127.0.0.1", port);
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!bound) return false;
  }
  port_ = port;
  server_ = std::move(server);
  // The thread uses a raw pointer to the server, so server_ may be reset only after the join, as
  // Stop does.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  // Waits up to about a second (200 times 5 ms), so that a caller who gets true can connect
  // straight away.
  for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server_->is_running();
}

void ChatStandIn::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the server is stopped: handlers asleep in a hold or a delay wait for this flag,
    // and the join below would otherwise wait for them.
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool ChatStandIn::running() const { return server_ && server_->is_running(); }

std::string ChatStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ChatStandIn::webhook_url() const { return base_url() + options_.webhook_path; }

std::vector<ChatRequest> ChatStandIn::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<ChatRequest> ChatStandIn::delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ChatRequest> out;
  for (const auto& r : requests_) {
    if (r.accepted) out.push_back(r);
  }
  return out;
}

size_t ChatStandIn::delivered_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [](const ChatRequest& r) { return r.accepted; }));
}

void ChatStandIn::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  // Numbering starts over, so the next REST post is answered with "msg-1" again.
  seq_ = 0;
}

bool ChatStandIn::WaitForDelivered(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [](const ChatRequest& r) { return r.accepted; })) >= n;
  });
}

void ChatStandIn::SetFailing(bool failing) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_ = failing;
}

void ChatStandIn::SetGarbage(bool garbage) {
  std::lock_guard<std::mutex> lock(mu_);
  garbage_ = garbage;
}

void ChatStandIn::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

void ChatStandIn::SetFailWhen(std::function<bool(int)> fail) {
  std::lock_guard<std::mutex> lock(mu_);
  // The handler calls this function with mu_ held, so it must not call back into this object, or
  // it deadlocks. The same goes for the `refuse` function.
  fail_when_ = std::move(fail);
}

void ChatStandIn::SetRedirect(bool redirect) {
  std::lock_guard<std::mutex> lock(mu_);
  redirect_ = redirect;
}

void ChatStandIn::SetReply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_status_ = status;
  reply_body_ = std::move(body);
}

void ChatStandIn::SetRefusal(std::function<bool(const std::string&)> refuse, int status, std::string reply) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = std::move(refuse);
  refuse_status_ = status;
  refuse_reply_ = std::move(reply);
}

void ChatStandIn::SetSilent(bool silent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
  }
  cv_.notify_all();
}

size_t ChatStandIn::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

void ChatStandIn::handle(const void* req_ptr, void* res_ptr) {
  const auto& req = *static_cast<const httplib::Request*>(req_ptr);
  auto& res = *static_cast<httplib::Response*>(res_ptr);

  ChatRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.body = req.body;
  rec.remote_port = req.remote_port;
  // When a name comes twice in the same spelling, the later value replaces the earlier one.
  for (const auto& [k, v] : req.headers) rec.headers[k] = v;

  std::unique_lock<std::mutex> lock(mu_);
  if (silent_) {
    ++held_;
    cv_.notify_all();
    // Waiting releases mu_, so the test can still read held() or clear the switch. A held request
    // takes no sequence number and is recorded only once it is let go.
    cv_.wait(lock, [&] { return !silent_ || stopping_; });
    --held_;
    res.status = 503;
    rec.status = 503;
    requests_.push_back(std::move(rec));
    lock.unlock();
    cv_.notify_all();
    return;
  }
  if (delay_.count() > 0) {
    // A fixed deadline keeps the delay whole although other requests notify cv_ meanwhile.
    const auto until = std::chrono::steady_clock::now() + delay_;
    cv_.wait_until(lock, until, [&] { return stopping_; });
  }
  // Numbered after the delay and before the path is checked, so a request answered with 404 uses
  // up a number too.
  const int seq = ++seq_;
  const bool fail = failing_ || (fail_when_ && fail_when_(seq));
  const bool is_webhook = req.path == options_.webhook_path;
  const bool is_rest = req.path == "/api/v1/chat.postMessage";
  const bool is_react = req.path == "/api/v1/chat.react";

  // The order of the branches decides which switch wins: unknown path, refusal, fixed reply,
  // failure, garbage, then the normal answer. With SetReply(200, ...) and SetFailing(true) both
  // set, a post gets 200 and counts as accepted.
  if (req.method != "POST" || (!is_webhook && !is_rest && !is_react)) {
    res.status = 404;
    res.set_content("{\"success\":false,\"error\":\"not found\"}", "application/json");
  } else if (refuse_ && refuse_(req.body)) {
    res.status = refuse_status_;
    res.set_content(refuse_reply_, "application/json");
  } else if (reply_status_ != 0) {
    res.status = reply_status_;
    res.set_content(reply_body_, "application/json");
    rec.accepted = reply_status_ >= 200 && reply_status_ <= 299;
  } else if (fail) {
    res.status = 500;
    res.set_content(is_rest ? "{\"success\":false,\"error\":\"stand-in failing\",\"errorType\":\"error-unavailable\"}"
                            : "stand-in failing",
                    is_rest ? "application/json" : "text/plain");
  } else if (garbage_) {
    res.status = 200;
    res.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
  } else if (is_webhook) {
    if (redirect_) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    } else {
      res.status = 200;
      res.set_content("{\"success\":true}", "application/json");
      rec.accepted = true;
    }
  } else {
    const bool authed = rec.Header("X-Auth-Token") == options_.auth_token && rec.Header("X-User-Id") == options_.user_id;
    if (!authed) {
      res.status = 401;
      res.set_content("{\"success\":false,\"error\":\"You must be logged in to do this.\",\"errorType\":\"unauthorized\"}",
                      "application/json");
    } else if (is_react) {
      // A reaction is recorded but is no post: it does not count as delivered.
      res.status = 200;
      res.set_content("{\"success\":true}", "application/json");
    } else {
      std::string channel;
      // A body that is not JSON, or has no string "channel", is still accepted; the reply then
      // carries an empty channel.
      try {
        auto j = nlohmann::json::parse(req.body);
        if (j.is_object() && j.contains("channel") && j["channel"].is_string()) channel = j["channel"];
      } catch (const std::exception&) {
      }
      nlohmann::json reply = {{"ts", 1700000000000},
                              {"channel", channel},
                              {"message", {{"_id", "msg-" + std::to_string(seq)}, {"msg", "stored"}}},
                              {"success", true}};
      rec.reply_id = "msg-" + std::to_string(seq);
      res.status = 200;
      res.set_content(reply.dump(), "application/json");
      rec.accepted = true;
    }
  }
  rec.status = res.status;
  // Recorded before the handler returns, and thus before the reply is sent, so a client that has
  // its answer finds the request in the record.
  requests_.push_back(std::move(rec));
  lock.unlock();
  cv_.notify_all();
}

RawTcpStandIn::RawTcpStandIn(Mode mode) : mode_(mode) {}
RawTcpStandIn::~RawTcpStandIn() { Stop(); }

bool RawTcpStandIn::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void RawTcpStandIn::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ without a connection arriving.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (mode_ == Mode::kClose) {
      ::close(fd);
      continue;
    }
    if (mode_ == Mode::kGarbage) {
      char buf[4096];
      pollfd rp{fd, POLLIN, 0};
      // Gives the client up to a second to send something, then answers whether or not it did.
      if (::poll(&rp, 1, 1000) > 0) (void)::read(fd, buf, sizeof buf);
      static const char kJunk[] = "SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03 not http at all\r\n\r\n";
      (void)::write(fd, kJunk, sizeof kJunk - 1);
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);  // kSilent: hold the connection, never answer
  }
}

void RawTcpStandIn::Stop() {
  stop_ = true;
  // The thread must be gone before listen_fd_ is closed, or it could poll a descriptor number
  // already reused elsewhere.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  // Connections held in silent mode stay open until here.
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
}

std::string RawTcpStandIn::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vantrel::testing
