/*
 * Callers set flags under mu_ and wake one worker thread, which sleeps in loop until the next
 * deadline or a flag. The worker copies stop_ and clears triggered_ under the lock, then ticks
 * unlocked.
 */
#include "core/periodic_task.h"

#include <utility>

#include "core/thread_entry.h"

namespace vantrel {

void PeriodicTask::Start(Clock::duration period, std::function<void()> tick, OnStop onStop,
                         std::function<void(std::string_view)> onError, Clock::duration fallback) {
  std::lock_guard lock(mu_);
  if (started_ || stop_) return;
  started_ = true;
  tick_ = std::move(tick);
  onError_ = std::move(onError);
  if (period <= Clock::duration::zero()) period = fallback;
  thread_ = std::thread([this, period, onStop] { loop(period, onStop); });
}

void PeriodicTask::Trigger() {
  {
    std::lock_guard lock(mu_);
    triggered_ = true;
  }
  cv_.notify_all();
}

void PeriodicTask::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool PeriodicTask::StopRequested() const {
  std::lock_guard lock(mu_);
  return stop_;
}

bool PeriodicTask::Running() const {
  std::lock_guard lock(mu_);
  return started_ && !stop_;
}

void PeriodicTask::Stop() {
  RequestStop();
  std::lock_guard join(joinMu_);
  // RequestStop has just taken mu_, under which Start assigns thread_: an earlier Start is seen
  // here, a later one returns early.
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::runTick() {
  RunGuarded(tick_, [this](std::string_view what) {
    if (onError_) onError_(what);
  });
}

void PeriodicTask::loop(Clock::duration period, OnStop onStop) {
  auto next = Clock::now() + period;
  for (;;) {
    bool stop;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next, [this] { return stop_ || triggered_; });
      stop = stop_;
      // Cleared before the tick, so a Trigger during the tick causes another one.
      triggered_ = false;
    }
    if (stop) {
      if (onStop == OnStop::kFinalTick) runTick();
      return;
    }
    // With a 10 s period, a tick that runs from 20 to 47 is followed by one late tick at 47, and
    // next moves from 30 to 50.
    const auto now = Clock::now();
    while (next <= now) next += period;
    runTick();
  }
}

}  // namespace vantrel
