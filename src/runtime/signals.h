// Signal delivery of the service: SIGINT, SIGTERM and SIGHUP are blocked in
// every thread (BlockServiceSignals, called first thing in main so that every
// thread started later inherits the mask) and read by one dedicated thread
// from a signalfd, which puts each signal into the mailbox subscribed to it.
// No code runs in signal-handler context. The SignalDispatcher owns its thread;
// Stop (or destruction) ends and joins it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "runtime/mailbox.h"

namespace vantrel {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and ignores SIGPIPE, so that a peer that closes
// its socket never ends the process. Signals that arrive meanwhile stay pending
// until a dispatcher reads them.
void BlockServiceSignals();

// The lower-case description of a signal: "interrupt", "terminated", "hangup".
std::string SignalDescription(int signo);

class SignalDispatcher {
 public:
  // Starts the signal thread, routing each signal number to its mailbox. The
  // mailboxes must outlive the dispatcher. Errors: the signalfd or eventfd
  // could not be made.
  static Result<std::unique_ptr<SignalDispatcher>> Start(std::map<int, std::shared_ptr<Mailbox<int>>> routes);

  ~SignalDispatcher();
  SignalDispatcher(const SignalDispatcher&) = delete;
  SignalDispatcher& operator=(const SignalDispatcher&) = delete;

  // Ends the signal thread and waits for it. Idempotent. Signals arriving later
  // stay pending (they remain blocked).
  void Stop();

 private:
  SignalDispatcher(int signal_fd, int stop_fd, std::map<int, std::shared_ptr<Mailbox<int>>> routes);
  void run();

  const int signalFd_;
  const int stopFd_;
  const std::map<int, std::shared_ptr<Mailbox<int>>> routes_;
  std::thread thread_;
};

}  // namespace vantrel
