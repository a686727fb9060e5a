// vt_chat_sink: the chat server stand-in of the peer benchmark
// (bench/peers/run) and of bench/chat_output_bench. A small HTTP/1.1 server
// on a loopback port, one thread and epoll, keep-alive: it answers every POST
// with 200 {"success":true}, counts the posts and notes when each arrived
// (the steady clock, which vt_loadgen reads too). A post whose body names a
// latency probe ("vtprobe-" and letters, see bench/peer_corpus.h) is recorded
// by name.
//   GET /stats   {"posts":N,"probes":N,"first_ns":T,"last_ns":T}
//   GET /wait?posts=N  the same, once N posts have arrived (60 s at most),
//                for a benchmark that would rather block than poll
//   GET /probes  one line per probe: name and receipt time in nanoseconds
//   GET /reset   forgets all of it
// Ends on SIGINT or SIGTERM.
//
// --delay-ms N answers each post N ms after it arrived (default 0: at once),
// as a slow chat server would. The answer waits in a timer queue, not on a
// thread: the loop goes on reading and counting other posts meanwhile, so
// any number of posts on any number of connections wait at once. A post is
// counted when it arrives. The GET requests are answered at once, but on one
// connection every answer still goes out in request order (HTTP/1.1), so a
// GET behind a delayed post waits for it.
//
// --port 0 takes a free port; the first line on standard output names the
// port either way. --exit-with-parent ends it within 200 ms of the process
// that started it, for a benchmark that runs it as a child.
//
//   vt_chat_sink --port 18080 [--delay-ms 50] [--exit-with-parent]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An answer and the steady-clock time it may go out.
struct Answer {
  int64_t dueNs;
  std::string text;
};

struct Conn {
  uint64_t serial = 0;  // tells a connection from a later one on the same descriptor
  std::string in;
  std::deque<Answer> answers;  // in request order, not yet due
  std::string out;             // due, not yet written
  bool closeAfter = false;
  bool wantOut = false;  // EPOLLOUT is registered
};

// When a connection has an answer falling due. One delay for every post keeps
// the queue in due order.
struct Timer {
  int64_t dueNs;
  int fd;
  uint64_t serial;
};

struct State {
  int64_t posts = 0;
  int64_t firstNs = 0;
  int64_t lastNs = 0;
  std::vector<std::pair<std::string, int64_t>> probes;
};

// A GET /wait not answered yet. `answer` is its place in the connection's
// queue (a deque keeps its elements in place while others come and go at
// the ends); valid while the connection with `serial` is open.
struct Waiter {
  int fd;
  uint64_t serial;
  int64_t posts;
  int64_t deadlineNs;
  Answer* answer;
};

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kLongestWaitNs = 60'000'000'000;

bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string Reply(int status, std::string_view reason, std::string_view type, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                  "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n";
  r += body;
  return r;
}

// Moves the answers that are due, in order, from c.answers to c.out.
void Release(Conn& c, int64_t now) {
  while (!c.answers.empty() && c.answers.front().dueNs <= now) {
    c.out += c.answers.front().text;
    c.answers.pop_front();
  }
}

std::string StatsReply(const State& st) {
  return Reply(200, "OK", "application/json",
               "{\"posts\":" + std::to_string(st.posts) + ",\"probes\":" + std::to_string(st.probes.size()) +
                   ",\"first_ns\":" + std::to_string(st.firstNs) + ",\"last_ns\":" + std::to_string(st.lastNs) +
                   "}");
}

// Handles every complete request in c.in, queueing the answers (posts due
// `delayNs` from `now`, a timer for each in `timers`; a GET /wait held in
// `waiters`); false when the connection is to be closed at once (a request
// it cannot read).
bool Serve(Conn& c, int fd, State& st, int64_t now, int64_t delayNs, std::deque<Timer>& timers,
           std::vector<Waiter>& waiters) {
  auto answer = [&](std::string text) { c.answers.push_back({now, std::move(text)}); };
  for (;;) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return c.in.size() < 65536;
    const std::string_view head(c.in.data(), end);
    size_t length = 0;
    bool chunked = false;
    size_t pos = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, pos);
    while (pos != std::string_view::npos && pos < head.size()) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
      if (HeaderIs(line, "content-length")) length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      if (HeaderIs(line, "transfer-encoding")) chunked = true;
      if (HeaderIs(line, "connection") && line.find("close") != std::string_view::npos) c.closeAfter = true;
      pos = next;
    }
    if (chunked) return false;
    if (c.in.size() < end + 4 + length) return true;
    const std::string_view body(c.in.data() + end + 4, length);
    if (requestLine.rfind("POST ", 0) == 0) {
      ++st.posts;
      if (st.firstNs == 0) st.firstNs = now;
      st.lastNs = now;
      const size_t p = body.find("vtprobe-");
      if (p != std::string_view::npos) {
        size_t q = p + 8;
        while (q < body.size() && body[q] >= 'a' && body[q] <= 'z') ++q;
        st.probes.emplace_back(std::string(body.substr(p, q - p)), now);
      }
      c.answers.push_back({now + delayNs, Reply(200, "OK", "application/json", "{\"success\":true}")});
      if (delayNs > 0) timers.push_back({now + delayNs, fd, c.serial});
    } else if (requestLine.rfind("GET /stats", 0) == 0) {
      answer(StatsReply(st));
    } else if (requestLine.rfind("GET /wait?posts=", 0) == 0) {
      c.answers.push_back({kNever, ""});
      waiters.push_back({fd, c.serial, std::atoll(std::string(requestLine.substr(16)).c_str()),
                         now + kLongestWaitNs, &c.answers.back()});
    } else if (requestLine.rfind("GET /probes", 0) == 0) {
      std::string text;
      for (const auto& [name, ns] : st.probes) text += name + " " + std::to_string(ns) + "\n";
      answer(Reply(200, "OK", "text/plain", text));
    } else if (requestLine.rfind("GET /reset", 0) == 0) {
      st = State{};
      answer(Reply(200, "OK", "text/plain", ""));
    } else {
      answer(Reply(404, "Not Found", "text/plain", ""));
    }
    c.in.erase(0, end + 4 + length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 18080;
  int64_t delayMs = 0;
  pid_t parent = 0;  // with --exit-with-parent: the process that started it
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
      delayMs = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--exit-with-parent") == 0) {
      parent = ::getppid();
    } else {
      std::fprintf(stderr, "usage: vt_chat_sink [--port N] [--delay-ms N] [--exit-with-parent]\n");
      return 2;
    }
  }
  if (delayMs < 0 || delayMs > 600000) {
    std::fprintf(stderr, "vt_chat_sink: --delay-ms takes 0 to 600000\n");
    return 2;
  }
  const int64_t delayNs = delayMs * 1000000;
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::fprintf(stderr, "vt_chat_sink: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  port = ntohs(a.sin_port);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::printf("vt_chat_sink listening on 127.0.0.1:%d, answering posts after %lld ms\n", port,
              static_cast<long long>(delayMs));
  std::fflush(stdout);

  State st;
  std::unordered_map<int, Conn> conns;
  std::deque<Timer> timers;
  std::vector<Waiter> waiters;
  uint64_t serials = 0;
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  // Writes what is due on the connection; false when it was closed.
  auto flush = [&](int fd, Conn& c, bool closed) {
    while (!closed && !c.out.empty()) {
      const ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (w > 0) {
        c.out.erase(0, static_cast<size_t>(w));
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
        break;
      }
    }
    if (!closed && c.out.empty() && c.answers.empty() && c.closeAfter) closed = true;
    if (closed) {
      drop(fd);
      return false;
    }
    if (c.wantOut != !c.out.empty()) {
      c.wantOut = !c.out.empty();
      epoll_event mev{};
      mev.events = EPOLLIN | (c.wantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
      mev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mev);
    }
    return true;
  };
  epoll_event events[64];
  char buf[65536];
  while (!stopping && (parent == 0 || ::getppid() == parent)) {
    int waitMs = 200;
    if (!timers.empty()) {
      const int64_t left = timers.front().dueNs - NowNs();
      waitMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(200, (left + 999999) / 1000000));
    }
    const int n = ::epoll_wait(ep, events, 64, waitMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = cfd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
          Conn c;
          c.serial = ++serials;
          conns.emplace(cfd, std::move(c));
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      bool closed = false;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.in.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
          break;
        }
        const int64_t now = NowNs();
        if (!Serve(c, fd, st, now, delayNs, timers, waiters)) closed = true;
        Release(c, now);
      }
      flush(fd, c, closed);
    }
    // Answers falling due; a timer of a connection since closed finds
    // nothing (or another connection's serial) and is dropped.
    const int64_t now = NowNs();
    while (!timers.empty() && timers.front().dueNs <= now) {
      const Timer t = timers.front();
      timers.pop_front();
      auto it = conns.find(t.fd);
      if (it == conns.end() || it->second.serial != t.serial) continue;
      Release(it->second, now);
      flush(t.fd, it->second, false);
    }
    for (size_t w = 0; w < waiters.size();) {
      Waiter& wt = waiters[w];
      auto it = conns.find(wt.fd);
      const bool gone = it == conns.end() || it->second.serial != wt.serial;
      if (!gone && st.posts < wt.posts && now < wt.deadlineNs) {
        ++w;
        continue;
      }
      if (!gone) {
        wt.answer->text = StatsReply(st);
        wt.answer->dueNs = now;
        Release(it->second, now);
        flush(wt.fd, it->second, false);
      }
      waiters[w] = waiters.back();
      waiters.pop_back();
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(lfd);
  ::close(ep);
  return 0;
}
