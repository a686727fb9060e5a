/*
 * Turns process signals into mailbox entries, so that ordinary threads handle them and no code
 * runs in a signal handler. BlockServiceSignals must run before other threads are started: they
 * inherit its mask, and a signal left unblocked in one of them could take its default action
 * instead of reaching the signalfd. Start then opens the descriptors and the thread that polls
 * them, and Stop wakes that thread through the eventfd and joins it.
 */
#include "runtime/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/thread_entry.h"

namespace vantrel {
namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string SignalDescription(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: {
      std::string text = ::strsignal(signo);
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return text;
    }
  }
}

Result<std::unique_ptr<SignalDispatcher>> SignalDispatcher::Start(
    std::map<int, std::shared_ptr<Mailbox<int>>> routes) {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& [signo, box] : routes) sigaddset(&set, signo);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return SystemError("signalfd", errno);
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(sfd);
    return SystemError("eventfd", err);
  }
  std::unique_ptr<SignalDispatcher> d(new SignalDispatcher(sfd, efd, std::move(routes)));
  // Nothing in run() throws; the guard keeps it that way for the process.
  d->thread_ = std::thread([raw = d.get()] {
    RunGuarded([raw] { raw->run(); }, [](std::string_view what) {
      std::fprintf(stderr, "signal thread failed: %.*s\n", static_cast<int>(what.size()), what.data());
    });
  });
  return d;
}

SignalDispatcher::SignalDispatcher(int signal_fd, int stop_fd, std::map<int, std::shared_ptr<Mailbox<int>>> routes)
    : signalFd_(signal_fd), stopFd_(stop_fd), routes_(std::move(routes)) {}

SignalDispatcher::~SignalDispatcher() {
  Stop();
  ::close(signalFd_);
  ::close(stopFd_);
}

void SignalDispatcher::Stop() {
  // Allows repeated calls: the destructor calls Stop again after an explicit one, when the thread
  // is already joined.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  // Raises the eventfd counter, which makes stopFd_ readable and ends the poll in run.
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void SignalDispatcher::run() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes first: a signal that arrives together with the stop request stays unread.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info;
    const ssize_t got = ::read(signalFd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    const auto it = routes_.find(static_cast<int>(info.ssi_signo));
    if (it != routes_.end()) it->second->TryPut(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace vantrel
