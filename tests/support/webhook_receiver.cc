/*
 * Turns webhook posts into stored alerts and answers questions about them from other threads.
 * Start binds a port and leaves listening to its own thread; the server's workers call Record,
 * which parses outside the lock, stores under mu_ and wakes the waiters. WaitFor sleeps until the
 * number of alerts changes, WaitQuiet until last_ moves. Stop ends the server but keeps the
 * records, so they can still be read afterwards.
 */
#include "webhook_receiver.h"

#include <cstdio>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vantrel::testing {

namespace {

// Anything but an object gives an empty map. Values that are not strings are kept as their JSON
// text, so {"n": 3} becomes n = "3".
Labels StringMap(const nlohmann::json& object) {
  Labels out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  return out;
}

}  // namespace

std::string LabelText(const Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

bool ReceivedAlert::Matches(const Labels& match) const {
  for (const auto& [k, v] : match) {
    const auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

// Defined here and not in the header because destroying the unique_ptr needs the complete
// httplib::Server, which the header only declares.
WebhookReceiver::WebhookReceiver() = default;
WebhookReceiver::~WebhookReceiver() { Stop(); }

bool WebhookReceiver::Start() {
  // Assigning to a thread that is still joinable would end the process, so an earlier server is
  // stopped and joined first.
  Stop();
  auto server = std::make_unique<httplib::Server>();
  // Every group of every peer is notified on a connection of its own, all at
  // once. An answer held back past the peer timeout would let the next peer
  // notify too (the first one logs a notification only once it is answered),
  // so there are workers for all of them, and none is kept by an idle
  // keep-alive connection.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(5, 0);
  server->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req.body);
    res.set_content("{}", "application/json");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  port_ = port;
  server_ = std::move(server);
  // The port is already bound, so url() is right before listening begins. The thread holds a raw
  // pointer, so Stop must join it before destroying the server.
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server_->is_running();
}

void WebhookReceiver::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string WebhookReceiver::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

void WebhookReceiver::Record(const std::string& body) {
  const auto now = std::chrono::steady_clock::now();
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  std::vector<ReceivedAlert> got;
  if (doc.is_object() && doc.contains("alerts") && doc["alerts"].is_array()) {
    const std::string sender = doc.value("externalURL", "");
    for (const auto& a : doc["alerts"]) {
      if (!a.is_object()) continue;
      ReceivedAlert r;
      r.status = a.value("status", "");
      r.labels = StringMap(a.value("labels", nlohmann::json::object()));
      r.annotations = StringMap(a.value("annotations", nlohmann::json::object()));
      r.starts_at = a.value("startsAt", "");
      r.ends_at = a.value("endsAt", "");
      r.received = now;
      r.sender = sender;
      got.push_back(std::move(r));
    }
  }
  {
    std::lock_guard lock(mu_);
    // Reached when the body is not JSON, holds no alert objects or has an empty "alerts" array;
    // the post still counts and moves last_.
    if (got.empty()) unreadable_.push_back(body.substr(0, 200));
    for (auto& r : got) alerts_.push_back(std::move(r));
    ++notifications_;
    last_ = now;
  }
  cv_.notify_all();
}

std::vector<ReceivedAlert> WebhookReceiver::alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

size_t WebhookReceiver::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

size_t WebhookReceiver::Count(const Labels& match, const std::string& status) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& a : alerts_) n += a.Matches(match) && (status.empty() || a.status == status) ? 1 : 0;
  return n;
}

bool WebhookReceiver::WaitFor(const Labels& match, const std::string& status, size_t n,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Count takes mu_ itself and the mutex is not recursive, so it must run before the lock below.
    if (Count(match, status) >= n) return true;
    std::unique_lock lock(mu_);
    const size_t seen = alerts_.size();
    if (!cv_.wait_until(lock, deadline, [&] { return alerts_.size() != seen; })) break;
  }
  return Count(match, status) >= n;
}

bool WebhookReceiver::WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= quiet) return true;
    if (now >= give_up) return false;
    // Sleeps to the earlier end: with quiet 2 s, 10 s of the limit left and the last post 0.5 s
    // ago, that is 1.5 s from now. A new post restarts the reckoning.
    const auto wake = std::min(give_up, last_ + quiet);
    const auto before = last_;
    cv_.wait_until(lock, wake, [&] { return last_ != before; });
  }
}

std::vector<std::string> WebhookReceiver::Repeats() const {
  std::map<std::string, std::vector<std::string>> by_alert;
  {
    std::lock_guard lock(mu_);
    // The sender is not part of the key, so the same alert from two peers forms one list.
    for (const auto& a : alerts_) by_alert[LabelText(a.labels)].push_back(a.status);
  }
  std::vector<std::string> out;
  for (const auto& [labels, statuses] : by_alert) {
    bool turns = true;
    // Even positions must be firing and odd ones resolved: firing, resolved, firing passes, while
    // firing, firing fails at index 1.
    for (size_t i = 0; i < statuses.size(); ++i) turns = turns && statuses[i] == (i % 2 == 0 ? "firing" : "resolved");
    if (turns) continue;
    std::string line = labels + ":";
    for (const auto& s : statuses) line += " " + s;
    out.push_back(line);
  }
  return out;
}

std::string WebhookReceiver::Dump() const {
  std::lock_guard lock(mu_);
  std::string out = std::to_string(notifications_) + " notifications\n";
  for (const auto& a : alerts_) {
    // Record reads the clock before it takes the lock, so concurrent posts may be stored out of
    // time order and show a negative offset.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.received - alerts_.front().received);
    char at[32];
    std::snprintf(at, sizeof at, "%+8.3fs", static_cast<double>(ms.count()) / 1000);
    out += std::string("  ") + at + " " + a.sender + " " + a.status + " " + LabelText(a.labels) +
           " startsAt=" + a.starts_at + " endsAt=" + a.ends_at + "\n";
  }
  for (const auto& u : unreadable_) out += "  not a notification: " + u + "\n";
  return out;
}

// last_ is left alone, so WaitQuiet goes on measuring from the last post.
void WebhookReceiver::Clear() {
  std::lock_guard lock(mu_);
  alerts_.clear();
  unreadable_.clear();
  notifications_ = 0;
}

}  // namespace vantrel::testing
