// Poller: one I/O thread of the TCP listener, with its own epoll set. It
// watches the connections given to it (PollEntry, embedded in the owner's
// connection object) for readiness or for their deadline, and hands each one
// on, exactly once per Arm, to a handler: the entry's ownership passes with it.
//
// Ownership is what keeps one connection's work in order: an entry is either
// armed (the poller holds it; no one else touches it) or owned (by the thread
// that got it from Arm's caller or from the handler). Registration uses
// EPOLLONESHOT, so a ready descriptor is reported once and then stays silent
// until its owner arms it again.
//
// Deadlines sit in lanes, one per kind of timeout (a connection's read
// timeout, a TLS handshake's limit): entries armed with the same timeout
// arrive in deadline order, so each lane is a list sorted by appending and
// only its head is looked at after every epoll_wait. An entry that passes its
// deadline is removed from the epoll set before it is handed on, so no late
// event can name it.
//
// Thread safety: Arm and Remove are called from any thread by the entry's
// owner; Start and Stop by the listener's serving thread. The handler runs on
// the poller's thread with no lock held. mu_ is a leaf lock: nothing else is
// taken while it is held, and Arm's epoll_ctl runs under it (a system call
// that does no I/O) so that a deadline cannot hand the entry on before the
// descriptor is armed.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "intake/socket.h"

namespace vantrel {

class Poller;

// The poller's view of one connection. Fields are the poller's while the
// entry is armed, its owner's otherwise.
struct PollEntry {
  using Clock = std::chrono::steady_clock;

  int fd = -1;  // the descriptor watched; set by the owner before the first Arm

 private:
  friend class Poller;
  Poller* poller = nullptr;  // where it is registered, if anywhere
  bool armed = false;
  size_t lane = 0;
  Clock::time_point deadline = Clock::time_point::max();
  PollEntry* prev = nullptr;  // neighbours in the lane, by deadline
  PollEntry* next = nullptr;
};

class Poller {
 public:
  using Clock = PollEntry::Clock;
  static constexpr size_t kLanes = 2;

  // `events` are the epoll events seen (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...),
  // or 0 when the deadline passed first.
  using Handler = std::function<void(PollEntry& entry, uint32_t events)>;

  // `name` is used for the thread's name ("vt-tcp-io0").
  Poller(std::string name, Handler handler);
  // Stops the thread if it still runs.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Creates the epoll set and starts the thread. `report` is told about a
  // failure that escapes one round of the loop (the loop goes on).
  Error Start(std::function<void(std::string_view)> report);

  // Ends the thread and waits for it. Entries still armed are not handed on:
  // their owners must have ended them first.
  void Stop();

  // Hands `entry` to the handler once its descriptor is ready for `events`
  // (EPOLLIN or EPOLLOUT; the peer's or a local shutdown is also reported) or
  // `deadline` has passed (Clock::time_point::max(): no deadline). `lane`
  // (< kLanes) groups entries armed with the same timeout. The caller owns
  // `entry` and gives it up with this call, also when the handler already
  // runs before Arm returns; on failure (the epoll error) the caller keeps it.
  Error Arm(PollEntry& entry, uint32_t events, Clock::time_point deadline, size_t lane);

  // Takes an owned, unarmed entry out of the epoll set before its descriptor
  // is closed (a descriptor inherited by a child would otherwise stay there).
  void Remove(PollEntry& entry);

  // Armed entries (tests).
  size_t ArmedCount() const;

 private:
  struct Lane {
    PollEntry* head = nullptr;  // earliest deadline
    PollEntry* tail = nullptr;
  };

  void run();
  void round(std::array<epoll_event, 256>& events);
  int waitMillis();  // takes mu_
  void link(PollEntry& e);    // caller holds mu_
  void unlink(PollEntry& e);  // caller holds mu_
  void wake();

  const std::string name_;
  const Handler handler_;
  std::function<void(std::string_view)> report_;
  FileDescriptor epoll_;
  FileDescriptor wake_;  // eventfd in the epoll set: Stop, or an earlier deadline
  std::thread thread_;   // owned by Start/Stop's caller

  // mu_ guards the lanes, every armed entry's fields, armed_, stopping_ and
  // wakeAt_ (the deadline the thread sleeps towards; an earlier one wakes it).
  mutable std::mutex mu_;
  std::array<Lane, kLanes> lanes_{};
  size_t armed_ = 0;
  bool stopping_ = false;
  Clock::time_point wakeAt_ = Clock::time_point::max();
};

}  // namespace vantrel
