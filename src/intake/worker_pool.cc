#include "intake/worker_pool.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "core/thread_entry.h"

namespace vantrel {

namespace {

// At least one worker; the maximum never below the minimum.
WorkerPool::Limits Checked(WorkerPool::Limits limits) {
  if (limits.minThreads == 0) limits.minThreads = 1;
  if (limits.maxThreads < limits.minThreads) limits.maxThreads = limits.minThreads;
  return limits;
}

}  // namespace

WorkerPool::WorkerPool(std::string name, Limits limits, Handler handler)
    : name_(std::move(name)), limits_(Checked(limits)), handler_(std::move(handler)) {}

WorkerPool::~WorkerPool() { Stop(); }

Error WorkerPool::Start(std::function<void(std::string_view)> report) {
  report_ = std::move(report);
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < limits_.minThreads; ++i) {
    if (!spawn()) {
      lock.unlock();
      Stop();
      return Error::New("cannot start worker threads");
    }
  }
  try {
    supervisor_ = std::thread([this] { supervise(); });
  } catch (const std::system_error& e) {
    lock.unlock();
    Stop();
    return Error::New(std::string("cannot start worker supervisor: ") + e.what());
  }
  return Error::Ok();
}

bool WorkerPool::spawn() {
  workers_.emplace_back();
  const WorkerRef self = std::prev(workers_.end());
  try {
    self->thread = std::thread([this, self] { work(self); });
  } catch (const std::system_error& e) {
    workers_.erase(self);
    report_(std::string("cannot start worker thread: ") + e.what());
    return false;
  }
  const std::string threadName = name_ + std::to_string(spawned_++);
  pthread_setname_np(self->thread.native_handle(), threadName.substr(0, 15).c_str());
  ++live_;
  return true;
}

void WorkerPool::Submit(PollEntry& entry, uint32_t events) {
  bool haveIdle;
  {
    std::lock_guard lock(mu_);
    queue_.push_back({&entry, events});
    haveIdle = idle_ > 0;
  }
  if (haveIdle) {
    workCv_.notify_one();
  } else {
    superCv_.notify_one();
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  superCv_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  // The supervisor is gone, so workers_ no longer changes; each worker
  // touches its own record only, and never its thread member.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lock(mu_);
  workers_.clear();
  live_ = 0;
  finished_ = 0;
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::heldUp(Clock::time_point limit) const {
  size_t n = 0;
  for (const Worker& w : workers_) n += !w.done && w.busySince < limit ? 1 : 0;
  return n;
}

void WorkerPool::work(WorkerRef self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = workCv_.wait_for(lock, limits_.idle, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && live_ > limits_.minThreads) break;  // not needed any more
      continue;
    }
    const Task task = queue_.front();
    queue_.pop_front();
    self->busySince = Clock::now();
    // Work is left and every worker is busy: the supervisor watches from now
    // on. (Submit cannot always tell: a worker it woke still counts as idle.)
    const bool backlog = !queue_.empty() && idle_ == 0;
    lock.unlock();
    if (backlog) superCv_.notify_one();
    RunGuarded([&] { handler_(*task.entry, task.events); }, [&](std::string_view what) { report_(what); });
    lock.lock();
    self->busySince = Clock::time_point::max();
  }
  self->done = true;
  --live_;
  ++finished_;
  lock.unlock();
  superCv_.notify_one();
}

void WorkerPool::supervise() {
  RunGuarded(
      [&] {
        std::unique_lock lock(mu_);
        while (!stopping_) {
          // Join the workers that ended for lack of work.
          if (finished_ > 0) {
            std::vector<std::thread> ended;
            for (auto it = workers_.begin(); it != workers_.end();) {
              if (it->done) {
                ended.push_back(std::move(it->thread));
                it = workers_.erase(it);
              } else {
                ++it;
              }
            }
            finished_ = 0;
            lock.unlock();
            for (std::thread& t : ended) t.join();
            lock.lock();
            continue;
          }
          if (queue_.empty() || idle_ > 0) {
            superCv_.wait(lock, [&] { return stopping_ || finished_ > 0 || (!queue_.empty() && idle_ == 0); });
            continue;
          }
          // Work waits and no worker is free: look again in a moment, and add
          // workers for those held up rather than busy, so that the minimum
          // of them is free to go on with other connections.
          superCv_.wait_for(lock, limits_.stall / 2, [&] { return stopping_ || finished_ > 0; });
          if (stopping_ || queue_.empty() || idle_ > 0) continue;
          const size_t held = heldUp(Clock::now() - limits_.stall);
          while (live_ < limits_.maxThreads && live_ - held < limits_.minThreads && spawn()) {
          }
        }
      },
      [&](std::string_view what) { report_(what); });
}

}  // namespace vantrel
