// The receiving end of Alertmanager's webhook notifier on loopback: records
// every notification posted to it (a JSON object with "status" and "alerts",
// each alert with "status", "labels", "annotations", "startsAt" and
// "endsAt") and lets a test count and wait for alerts by their labels and
// status. Answers every post with 200, so Alertmanager never retries.
// Thread-safe; the HTTP server runs on its own threads between Start and Stop.
#pragma once

#include <chrono>
#include <condition_variable>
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

using Labels = std::map<std::string, std::string>;

// One alert of one notification, as the webhook carried it.
struct ReceivedAlert {
  std::string status;  // "firing" or "resolved"
  Labels labels;
  Labels annotations;
  std::string starts_at, ends_at;
  std::chrono::steady_clock::time_point received;
  std::string sender;  // the notification's "externalURL": which Alertmanager sent it
  // True when every label of `match` is among `labels` with the same value.
  bool Matches(const Labels& match) const;
};

class WebhookReceiver {
 public:
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // Listens on a free port of 127.0.0.1; false when that failed.
  bool Start();
  // Stops listening; what was received stays.
  void Stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/hook"

  // Every alert of every notification so far, in arrival order.
  std::vector<ReceivedAlert> alerts() const;
  // The notifications (posts) received so far; one may carry several alerts.
  size_t notifications() const;
  // The received alerts that match `match` and, unless `status` is "", have
  // that status.
  size_t Count(const Labels& match, const std::string& status = "") const;
  // Waits until Count(match, status) reaches `n`; false on timeout.
  bool WaitFor(const Labels& match, const std::string& status, size_t n, std::chrono::milliseconds timeout) const;
  // Waits until nothing has arrived for `quiet`, giving up after `limit`.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const;
  // The alerts (by their whole label set) whose notifications do not take
  // turns firing, resolved, firing, ..., starting with firing: a second
  // "firing" without a "resolved" between is a notification sent twice. One
  // line per such alert, with its statuses in order; empty when there is none.
  std::vector<std::string> Repeats() const;
  // Every received alert, one line each, with the time since the first and its
  // sender, for failure messages.
  std::string Dump() const;
  void Clear();

 private:
  void Record(const std::string& body);

  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::vector<ReceivedAlert> alerts_;
  size_t notifications_ = 0;
  std::vector<std::string> unreadable_;  // bodies that were not a notification
  std::chrono::steady_clock::time_point last_{std::chrono::steady_clock::now()};
};

// "k1=v1,k2=v2" of `labels`, in name order.
std::string LabelText(const Labels& labels);

}  // namespace vantrel::testing
