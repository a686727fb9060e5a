// WorkerPool: the threads that do the TCP listener's connection work (TLS,
// reading, framing, parsing, the plugins) for connections handed on by the
// pollers (intake/poller.h). A task is one connection with the events seen;
// the task owns the connection until the handler arms it again or ends it,
// so one connection is worked on by one thread at a time, in order, while
// different connections run in parallel.
//
// The pool is small and grows only when work is held up: it keeps
// `minThreads` workers; when tasks wait and no worker is free, a supervisor
// thread counts the workers that have been inside a single task for longer
// than `stall` (a plugin waiting on a slow output, not a busy CPU) and adds
// as many as it takes to have `minThreads` others, up to `maxThreads`. A
// worker above the minimum ends after `idle` without work.
//
// Thread safety: Submit from any thread (the pollers, the workers). Start and
// Stop from the listener's serving thread. The handler runs on a worker with
// no lock held. mu_ is a leaf lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "intake/poller.h"

namespace vantrel {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(PollEntry& entry, uint32_t events)>;

  struct Limits {
    size_t minThreads = 2;
    size_t maxThreads = 64;
    Clock::duration stall = std::chrono::milliseconds(100);
    Clock::duration idle = std::chrono::seconds(10);
  };

  // `name` prefixes the threads' names ("vt-tcp-w").
  WorkerPool(std::string name, Limits limits, Handler handler);
  // Stops the threads if Stop was not called.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the minimum of workers and the supervisor. `report` is told about
  // an exception escaping the handler and about threads that cannot start.
  Error Start(std::function<void(std::string_view)> report);

  // Queues `entry` (with `events`, as the poller's handler gets them) for the
  // next free worker, oldest first. Never waits for a worker.
  void Submit(PollEntry& entry, uint32_t events);

  // Lets the workers finish what is queued, then ends and joins every thread.
  void Stop();

  // Running workers.
  size_t Threads() const;

 private:
  struct Task {
    PollEntry* entry;
    uint32_t events;
  };
  struct Worker {
    std::thread thread;
    Clock::time_point busySince = Clock::time_point::max();  // max: waiting for work
    bool done = false;                                        // left its loop; to be joined
  };
  using WorkerRef = std::list<Worker>::iterator;

  void work(WorkerRef self);
  void supervise();
  // Adds a worker; caller holds mu_. False (and `report_` told) when the
  // thread could not start.
  bool spawn();
  // Workers inside one task since before `limit`.
  size_t heldUp(Clock::time_point limit) const;  // caller holds mu_

  const std::string name_;
  const Limits limits_;
  const Handler handler_;
  std::function<void(std::string_view)> report_;

  // mu_ guards everything below. workers_ is changed only by Start and the
  // supervisor; a worker touches its own record's fields only.
  mutable std::mutex mu_;
  std::condition_variable workCv_;   // workers: a task or the stop
  std::condition_variable superCv_;  // supervisor: a backlog, a finished worker or the stop
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  size_t live_ = 0;      // workers not done
  size_t idle_ = 0;      // workers waiting for a task
  size_t finished_ = 0;  // workers done and not yet joined
  size_t spawned_ = 0;   // for the threads' names
  bool stopping_ = false;
  std::thread supervisor_;  // owned by Start/Stop's caller
};

}  // namespace vantrel
