// Mailboxes of the service runtime: the termination, reload and server-error
// queues. Each holds at most one value; a value offered while one is waiting
// is dropped (several SIGHUPs in quick succession cause at least one reload).
// A Notifier shared by several mailboxes lets one thread wait for the first of
// them. All operations are thread-safe; none is async-signal-safe (signals
// reach mailboxes through the signal thread, never from a handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/call_context.h"

namespace vantrel {

// Wakes the threads waiting on any of the mailboxes it is attached to.
class Notifier {
 public:
  // The current generation; pass it to WaitChange after checking the mailboxes.
  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until Notify was called after `seen` was read, or `timeout` passes.
  void WaitChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;  // guards generation_; a leaf lock
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

template <typename T>
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>())
      : notifier_(std::move(notifier)) {}

  // Stores `value` unless one is already waiting. Never blocks; false when dropped.
  bool TryPut(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    notifier_->Notify();
    return true;
  }

  // Takes the waiting value, if any.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // Waits for a value; nullopt once `ctx` has ended.
  std::optional<T> Take(const CallContext& ctx) {
    const uint64_t id = ctx.OnCancel([n = notifier_] { n->Notify(); });
    std::optional<T> out;
    for (;;) {
      const uint64_t seen = notifier_->Generation();
      if ((out = TryTake())) break;
      if (ctx.Done()) break;
      // The timeout only bounds the wait for a deadline (which does not notify).
      notifier_->WaitChange(seen, std::chrono::milliseconds(200));
    }
    ctx.RemoveCancelCallback(id);
    return out;
  }

  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  std::shared_ptr<Notifier> notifier_;
  std::mutex mu_;  // guards value_; taken before the notifier's lock, never inside it
  std::optional<T> value_;
};

}  // namespace vantrel
