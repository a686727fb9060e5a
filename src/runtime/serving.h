// The serving task of a stream listener (plain TCP or TLS): a thread that runs
// the server's Start until Stop and reports a failure into the server-error
// mailbox, so that the service shuts down. Started and joined by the Service
// (runtime/service.h) on the main thread; the task owns its thread, the caller
// owns the task and joins it with JoinServing before destroying it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/call_context.h"
#include "core/error.h"
#include "intake/tcp_server.h"
#include "logging/logger.h"
#include "runtime/mailbox.h"

namespace vantrel {

// Set once by a serving task when Start has returned. Thread-safe.
class DoneSignal {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // True when set within `timeout`.
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }

 private:
  std::mutex mu_;  // guards done_; a leaf lock
  std::condition_variable cv_;
  bool done_ = false;
};

struct ServingTask {
  std::shared_ptr<TCPServer> server;
  std::thread thread;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
};

// Starts serving `server` on its own thread, which logs "Starting <name> server"
// with the listen address and `port`. A failure of Start (an error or an
// exception) is logged as "<name> server error" and put into `errors`.
ServingTask StartServing(std::shared_ptr<TCPServer> server, std::string name, const ServerConfig& config,
                         int64_t port, std::shared_ptr<Mailbox<Error>> errors, std::shared_ptr<Logger> logger);

// Waits until the task's Start has returned, at most as long as `ctx` has left,
// and joins its thread. False when it did not end in time: the thread is then
// left running and must be abandoned with the process.
bool JoinServing(ServingTask& task, const CallContext& ctx);

}  // namespace vantrel
