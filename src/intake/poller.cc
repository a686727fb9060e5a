#include "intake/poller.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/thread_entry.h"

namespace vantrel {
namespace {

// Pause after a failed epoll_wait, so that the loop neither spins nor floods
// the log.
constexpr auto kErrorBackoff = std::chrono::milliseconds(100);

}  // namespace

Poller::Poller(std::string name, Handler handler) : name_(std::move(name)), handler_(std::move(handler)) {}

Poller::~Poller() { Stop(); }

Error Poller::Start(std::function<void(std::string_view)> report) {
  report_ = std::move(report);
  epoll_ = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return SystemError("epoll_create1", errno);
  wake_ = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return SystemError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the one entry without a PollEntry
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return SystemError("epoll_ctl", errno);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start poller thread: ") + e.what());
  }
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
  return Error::Ok();
}

void Poller::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_.valid()) wake();
  if (thread_.joinable()) thread_.join();
}

void Poller::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

size_t Poller::ArmedCount() const {
  std::lock_guard lock(mu_);
  return armed_;
}

void Poller::link(PollEntry& e) {
  Lane& lane = lanes_[e.lane];
  // Usually the latest deadline of its lane; walk back past the few later
  // ones otherwise (clocks read on different threads, a handshake re-armed
  // with its first deadline).
  PollEntry* after = lane.tail;
  while (after != nullptr && after->deadline > e.deadline) after = after->prev;
  e.prev = after;
  e.next = after != nullptr ? after->next : lane.head;
  if (e.next != nullptr) {
    e.next->prev = &e;
  } else {
    lane.tail = &e;
  }
  if (after != nullptr) {
    after->next = &e;
  } else {
    lane.head = &e;
  }
}

void Poller::unlink(PollEntry& e) {
  if (e.deadline == Clock::time_point::max()) return;  // never linked
  Lane& lane = lanes_[e.lane];
  if (e.prev != nullptr) {
    e.prev->next = e.next;
  } else {
    lane.head = e.next;
  }
  if (e.next != nullptr) {
    e.next->prev = e.prev;
  } else {
    lane.tail = e.prev;
  }
  e.prev = e.next = nullptr;
}

Error Poller::Arm(PollEntry& entry, uint32_t events, Clock::time_point deadline, size_t lane) {
  bool wakeNow = false;
  {
    std::lock_guard lock(mu_);
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &entry;
    const int op = entry.poller == this ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_.get(), op, entry.fd, &ev) != 0) return SystemError("epoll_ctl", errno);
    entry.poller = this;
    entry.armed = true;
    entry.lane = lane < kLanes ? lane : kLanes - 1;
    entry.deadline = deadline;
    ++armed_;
    if (deadline != Clock::time_point::max()) {
      link(entry);
      if (deadline < wakeAt_) {
        wakeAt_ = deadline;
        wakeNow = true;
      }
    }
  }
  // From here on the entry may already be another thread's.
  if (wakeNow) wake();
  return Error::Ok();
}

void Poller::Remove(PollEntry& entry) {
  if (entry.poller == nullptr) return;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.fd, nullptr);
  entry.poller = nullptr;
}

int Poller::waitMillis() {
  std::lock_guard lock(mu_);
  if (stopping_) return -2;
  Clock::time_point next = Clock::time_point::max();
  for (const Lane& lane : lanes_) {
    if (lane.head != nullptr && lane.head->deadline < next) next = lane.head->deadline;
  }
  wakeAt_ = next;
  if (next == Clock::time_point::max()) return -1;
  const auto left = next - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the thread does not wake just before the deadline.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > 3600000 ? 3600000 : static_cast<int>(millis);
}

void Poller::run() {
  std::array<epoll_event, 256> events;
  bool running = true;
  while (running) {
    RunGuarded([&] { round(events); }, [&](std::string_view what) { report_(what); });
    std::lock_guard lock(mu_);
    running = !stopping_;
  }
}

void Poller::round(std::array<epoll_event, 256>& events) {
  const int timeout = waitMillis();
  if (timeout == -2) return;  // stopping
  const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
  if (n < 0) {
    if (errno == EINTR) return;
    report_(SystemError("epoll_wait", errno).message());
    std::this_thread::sleep_for(kErrorBackoff);
    return;
  }
  for (int i = 0; i < n; ++i) {
    auto* entry = static_cast<PollEntry*>(events[static_cast<size_t>(i)].data.ptr);
    if (entry == nullptr) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Armed until now: an entry appears once per batch, and no one else
      // can end an armed entry, so it is still there.
      if (!entry->armed) continue;
      unlink(*entry);
      entry->armed = false;
      --armed_;
    }
    handler_(*entry, events[static_cast<size_t>(i)].events);
  }

  // Deadlines. The expired entries leave the epoll set here, so that no later
  // round can report them once their new owner has ended them.
  std::vector<PollEntry*> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (Lane& lane : lanes_) {
      while (lane.head != nullptr && lane.head->deadline <= now) {
        PollEntry* e = lane.head;
        unlink(*e);
        e->armed = false;
        --armed_;
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e->fd, nullptr);
        e->poller = nullptr;
        expired.push_back(e);
      }
    }
  }
  for (PollEntry* e : expired) handler_(*e, 0);
}

}  // namespace vantrel
