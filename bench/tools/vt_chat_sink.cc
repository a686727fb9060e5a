// vt_chat_sink: the chat server stand-in of the peer benchmark
// (bench/peers/run). A small HTTP/1.1 server on a loopback port, one thread
// and epoll, keep-alive: it answers every POST at once with 200
// {"success":true}, counts the posts and notes when each arrived (the steady
// clock, which vt_loadgen reads too). A post whose body names a latency probe
// ("vtprobe-" and letters, see bench/peer_corpus.h) is recorded by name.
//   GET /stats   {"posts":N,"probes":N,"first_ns":T,"last_ns":T}
//   GET /probes  one line per probe: name and receipt time in nanoseconds
//   GET /reset   forgets all of it
// Ends on SIGINT or SIGTERM.
//
//   vt_chat_sink --port 18080
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Conn {
  std::string in;
  std::string out;
  bool closeAfter = false;
  bool wantOut = false;  // EPOLLOUT is registered
};

struct State {
  int64_t posts = 0;
  int64_t firstNs = 0;
  int64_t lastNs = 0;
  std::vector<std::pair<std::string, int64_t>> probes;
};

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

// Handles every complete request in c.in; false when the connection is to be
// closed at once (a request it cannot read).
bool Serve(Conn& c, State& st, int64_t now) {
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
      c.out += Reply(200, "OK", "application/json", "{\"success\":true}");
    } else if (requestLine.rfind("GET /stats", 0) == 0) {
      c.out += Reply(200, "OK", "application/json",
                     "{\"posts\":" + std::to_string(st.posts) + ",\"probes\":" + std::to_string(st.probes.size()) +
                         ",\"first_ns\":" + std::to_string(st.firstNs) + ",\"last_ns\":" +
                         std::to_string(st.lastNs) + "}");
    } else if (requestLine.rfind("GET /probes", 0) == 0) {
      std::string text;
      for (const auto& [name, ns] : st.probes) text += name + " " + std::to_string(ns) + "\n";
      c.out += Reply(200, "OK", "text/plain", text);
    } else if (requestLine.rfind("GET /reset", 0) == 0) {
      st = State{};
      c.out += Reply(200, "OK", "text/plain", "");
    } else {
      c.out += Reply(404, "Not Found", "text/plain", "");
    }
    c.in.erase(0, end + 4 + length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 18080;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: vt_chat_sink [--port N]\n");
      return 2;
    }
  }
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
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::printf("vt_chat_sink listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  State st;
  std::unordered_map<int, Conn> conns;
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  epoll_event events[64];
  char buf[65536];
  while (!stopping) {
    const int n = ::epoll_wait(ep, events, 64, 200);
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
          conns.emplace(cfd, Conn{});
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
        if (!Serve(c, st, NowNs())) closed = true;
      }
      while (!closed && !c.out.empty()) {
        const ssize_t w = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          c.out.erase(0, static_cast<size_t>(w));
        } else {
          if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
          break;
        }
      }
      if (!closed && c.out.empty() && c.closeAfter) closed = true;
      if (closed) {
        drop(fd);
        continue;
      }
      if (c.wantOut != !c.out.empty()) {
        c.wantOut = !c.out.empty();
        epoll_event mev{};
        mev.events = EPOLLIN | (c.wantOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        mev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mev);
      }
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(lfd);
  ::close(ep);
  return 0;
}
