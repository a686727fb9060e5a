/*
 * Implements cancellation as a tree of shared states. Children hold their parent strongly and
 * parents hold children weakly, so ancestors outlive their descendants without a reference cycle.
 * Cancel marks a state, wakes its waiters, runs its callbacks and then descends into the children,
 * while Done and Err look upwards through the parents. Deadlines are not propagated by any timer:
 * each state stores the earliest one when it is created, and it is compared with the clock on
 * demand.
 */
#include "core/call_context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel {

struct CallContext::State {
  std::shared_ptr<State> parent;
  // Read without the lock, so it must not change once the context has been handed out.
  std::optional<Clock::time_point> deadline;  // effective (min with parents)

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 1;

  // Looking at the ancestors closes the gap in which a parent is already marked but CancelState
  // has not yet reached this state. One lock is held at a time.
  bool CancelledChain() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }
};

namespace {

void CancelState(const std::shared_ptr<CallContext::State>& s) {
  std::vector<std::weak_ptr<CallContext::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The first caller takes the lists; later ones return here, so each callback runs at most
    // once.
    if (s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  // Run without the lock, so a callback may use this same context. The children are cancelled only
  // after these return.
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c);
  }
}

}  // namespace

CallContext CallContext::Background() { return CallContext(nullptr); }

CallContext CallContext::WithCancel(const CallContext& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    bool parent_cancelled;
    {
      // Checking and registering under one lock leaves no gap: the child is either in the list
      // that CancelState takes, or it sees the parent cancelled and starts out cancelled.
      std::lock_guard<std::mutex> lock(parent.state_->mu);
      parent_cancelled = parent.state_->cancelled;
      if (!parent_cancelled) {
        auto& kids = parent.state_->children;
        // Drop expired children so long-lived parents do not grow without bound.
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        kids.push_back(s);
      }
    }
    if (parent_cancelled) s->cancelled = true;
  }
  return CallContext(std::move(s));
}

CallContext CallContext::WithDeadline(const CallContext& parent, Clock::time_point deadline) {
  CallContext c = WithCancel(parent);
  // Keeps the earlier of the two: with a parent ending in 10 s, asking for 30 s still gives 10 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void CallContext::Cancel() const {
  if (state_) CancelState(state_);
}

bool CallContext::Done() const {
  if (!state_) return false;
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  return state_->CancelledChain();
}

Error CallContext::Err() const {
  if (!state_) return Error();
  // Tested first, so a context both cancelled and past its deadline reports cancellation.
  if (state_->CancelledChain()) return Error::New("context canceled", Error::Kind::kCancelled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error::New("context deadline exceeded", Error::Kind::kDeadlineExceeded);
  }
  return Error();
}

std::optional<CallContext::Clock::time_point> CallContext::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<CallContext::Clock::duration> CallContext::Remaining() const {
  if (!state_ || !state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool CallContext::SleepFor(Clock::duration d) const {
  return !Wait(d);
}

bool CallContext::Wait(std::optional<Clock::duration> timeout) const {
  if (!state_) {
    if (!timeout) {
      // Never ends: block forever is what the caller asked for.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [] { return false; });
    }
    std::this_thread::sleep_for(*timeout);
    return false;
  }
  auto until = Clock::time_point::max();
  if (timeout) until = Clock::now() + *timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // Cancellation propagates down to this state (CancelState walks children),
  // so waiting on our own condition variable sees parents' cancellation too.
  std::unique_lock<std::mutex> lock(state_->mu);
  // The loop absorbs spurious wakeups; `until` is absolute, so they do not lengthen the wait.
  while (!state_->cancelled) {
    if (until == Clock::time_point::max()) {
      state_->cv.wait(lock);
    } else if (state_->cv.wait_until(lock, until) == std::cv_status::timeout) {
      break;
    }
  }
  // Done locks the same mutex through CancelledChain, so keeping it here would deadlock.
  lock.unlock();
  return Done();
}

uint64_t CallContext::OnCancel(std::function<void()> fn) const {
  // Ids start at 1, so 0 means there is nothing to remove.
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Once CancelState has taken the callbacks this finds nothing to erase, and the callback may still
// be running or about to run when it returns.
void CallContext::RemoveCancelCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace vantrel
