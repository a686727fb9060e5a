// CallContext: a cancellation token with an optional deadline, handed to plugin,
// output and client operations. A derived context ends when its parent ends,
// when it is cancelled, or at its own deadline (never later than the parent's).
// Handles are cheap to copy and share one state; all operations are
// thread-safe. A background context has no deadline and never ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace vantrel {

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled.
  static CallContext Background();
  // A child of `parent` that ends when Cancel() is called on it.
  static CallContext WithCancel(const CallContext& parent);
  // A child of `parent` that also ends at `deadline` (or the parent's, if earlier).
  static CallContext WithDeadline(const CallContext& parent, Clock::time_point deadline);
  static CallContext WithTimeout(const CallContext& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  // Ends this context and every context derived from it. Idempotent. On the
  // background context it does nothing.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" (Kind::kCancelled) or "context deadline exceeded"
  // (Kind::kDeadlineExceeded) once done, else no error.
  Error Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt: no deadline; zero when past it).
  std::optional<Clock::duration> Remaining() const;

  // Sleeps for `d` or until the context ends. Returns true when the full time
  // elapsed, false when the context ended first.
  bool SleepFor(Clock::duration d) const;
  // Waits until the context ends (or, with a timeout, at most that long).
  // Returns true when the context ended.
  bool Wait(std::optional<Clock::duration> timeout = std::nullopt) const;

  // Registers `fn` to be called once when the context ends by cancellation
  // (not by deadline). Returns an id for RemoveCancelCallback. If the context
  // is already cancelled, `fn` runs at once on this thread.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCancelCallback(uint64_t id) const;

  struct State;

 private:
  explicit CallContext(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace vantrel
