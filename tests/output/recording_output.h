// Test stand-ins for the output side: an Output that records what it is given
// (optionally failing), and a gate with a fixed answer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/notification_gate.h"
#include "output/output.h"

namespace vantrel::testing {

// Send keeps the shared pointer itself, so a test can compare identity as well as content. A
// notification is recorded even when sendError makes the send fail; an empty error text means
// success.
class RecordingOutput : public Output {
 public:
  explicit RecordingOutput(std::string id = "recording", std::string sendError = "", std::string closeError = "")
      : id_(std::move(id)), sendError_(std::move(sendError)), closeError_(std::move(closeError)) {}

  std::string ID() const override { return id_; }
  Error Send(const CallContext&, std::shared_ptr<const Notification> notification) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(notification);
      // The hook is copied under the lock and run after it is released, so it may call Sent or
      // OnSend on this object. With the lock held that would deadlock, as std::mutex is not
      // recursive.
      hook = onSend_;
    }
    if (hook) hook();
    return sendError_.empty() ? Error::Ok() : Error::New(sendError_);
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    // Failing calls count too, so a test can tell whether Close ran once or more often.
    ++closed_;
    return closeError_.empty() ? Error::Ok() : Error::New(closeError_);
  }

  // Runs inside every Send, after recording and without the recorder's lock.
  void OnSend(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(hook);
  }
  std::vector<std::shared_ptr<const Notification>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t SentCount() const {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  int Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::string id_, sendError_, closeError_;
  mutable std::mutex mu_;  // guards sent_, closed_, onSend_
  std::vector<std::shared_ptr<const Notification>> sent_;
  int closed_ = 0;
  std::function<void()> onSend_;
};

// Offer records every notification, including those it answers with false. The hook is fixed at
// construction and therefore needs no lock, and it runs unlocked so that it may call Offered.
class FixedGate : public NotificationGate {
 public:
  explicit FixedGate(bool pass, std::function<void()> hook = nullptr) : pass_(pass), hook_(std::move(hook)) {}
  bool Offer(std::shared_ptr<const Notification> notification) override {
    {
      std::lock_guard lock(mu_);
      offered_.push_back(std::move(notification));
    }
    if (hook_) hook_();
    return pass_;
  }
  std::vector<std::shared_ptr<const Notification>> Offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }

 private:
  const bool pass_;
  const std::function<void()> hook_;
  mutable std::mutex mu_;  // guards offered_
  std::vector<std::shared_ptr<const Notification>> offered_;
};

}  // namespace vantrel::testing
