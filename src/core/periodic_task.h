// PeriodicTask: a background thread that runs one function every `period`
// until its owner stops it. The one home for the service's tickers (the
// aggregator's sweep, the chat output's replay, the disk buffer's flush, the
// metrics uptime, the link-state snapshot).
//
// Ticks fall on start + k * period; a tick that runs late does not cause a
// burst of catch-up ticks. Trigger asks for an extra tick now. The tick runs
// with no lock of the task held, so it may call StopRequested and may take any
// lock of its owner; an exception that escapes a tick is reported through
// `onError` and the task goes on.
//
// Start, Trigger, RequestStop and Stop are safe from any thread except that
// Stop must not be called from inside a tick. Owned by one component, which
// calls Stop (or lets the destructor do it) before the state that the tick
// uses goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace vantrel {

class PeriodicTask {
 public:
  using Clock = std::chrono::steady_clock;

  enum class OnStop {
    kNoTick,     // the task ends without running the function again
    kFinalTick,  // the task runs the function once more, then ends
  };

  PeriodicTask() = default;
  ~PeriodicTask() { Stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Starts the thread. A period of zero or less is replaced by `fallback`
  // (never a spinning task). Does nothing when the task was started or stopped
  // before: a task runs at most once.
  void Start(Clock::duration period, std::function<void()> tick, OnStop onStop = OnStop::kNoTick,
             std::function<void(std::string_view)> onError = nullptr,
             Clock::duration fallback = std::chrono::seconds(1));

  // Runs a tick as soon as the task is free (a tick under way finishes first).
  void Trigger();

  // Asks the task to end without waiting for it.
  void RequestStop();
  // True once RequestStop or Stop was called; a long tick polls it to cut its
  // work short.
  bool StopRequested() const;

  // RequestStop, then waits for the tick under way (and the final tick, when
  // asked for) and for the thread's end. Idempotent.
  void Stop();

  bool Running() const;

 private:
  void loop(Clock::duration period, OnStop onStop);
  void runTick();

  mutable std::mutex mu_;  // guards the flags below; a leaf lock, never held during a tick
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
  bool triggered_ = false;
  std::function<void()> tick_;
  std::function<void(std::string_view)> onError_;
  std::mutex joinMu_;  // serialises joining between concurrent Stop calls
  std::thread thread_;
};

}  // namespace vantrel
