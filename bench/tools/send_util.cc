/*
 * Parses a load sender's options, carries its traffic over TCP and measures the receiver from
 * outside. Reading the command line yields a checked binary address, which is what a connection is
 * opened with; whole buffers are then written to it, and a closing handshake waits for the peer to
 * drain them. The measuring functions open their metrics page or /proc file afresh on each call
 * and report failure as -1. The memory sampler repeats one of them on a thread of its own until it
 * is stopped.
 */
#include "send_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../corpus.h"

namespace vantrel::bench {

namespace {

// Returns false only for an unknown name. Numbers are not checked here: text that is no number
// becomes 0, which the caller's bounds reject for connections, count and seconds.
bool TakeSenderOption(const std::string& name, const std::string& value, SenderOptions& o) {
  if (name == "--host") o.host = value;
  else if (name == "--port") o.port = std::atoi(value.c_str());
  else if (name == "--connections") o.connections = std::atoi(value.c_str());
  else if (name == "--count") o.count = std::atoll(value.c_str());
  else if (name == "--seconds") o.seconds = std::atof(value.c_str());
  else if (name == "--metrics-port") o.metricsPort = std::atoi(value.c_str());
  else if (name == "--metrics-path") o.metricsPath = value;
  else if (name == "--pid") o.pid = std::atoi(value.c_str());
  else return false;
  return true;
}

// inet_pton takes numeric addresses only and resolves no names, so "localhost" is refused.
bool LoopbackAddress(const std::string& host, int port, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

}  // namespace

bool ReadCommandLine(int argc, char** argv,
                     const std::function<bool(const std::string& name, const std::string& value)>& take,
                     void (*usage)(), SenderOptions& o) {
  for (int i = 1; i < argc; i += 2) {
    // Arguments are read in pairs. The common options are tried first, so `take` never sees a name
    // that they own.
    if (i + 1 >= argc || !(TakeSenderOption(argv[i], argv[i + 1], o) || take(argv[i], argv[i + 1]))) {
      usage();
      return false;
    }
  }
  if (!LoopbackAddress(o.host, o.port, o.address, o.addressLen)) {
    std::fprintf(stderr, "vt_loadgen: only loopback addresses are allowed, not %s\n", o.host.c_str());
    return false;
  }
  if (o.connections < 1 || o.count < 1 || o.seconds <= 0 || o.seconds > 3600) {
    usage();
    return false;
  }
  return true;
}

int Connect(const sockaddr_storage& addr, socklen_t len, bool noDelay) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // close may overwrite errno, so the reason for the failed connect is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (noDelay) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process. The call may also accept fewer bytes than offered, hence the loop.
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) {
      // A signal that interrupts the call before anything was sent is no failure, so the same
      // range is tried again.
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Finish(int fd, std::chrono::seconds limit) {
  ::shutdown(fd, SHUT_WR);
  if (limit.count() > 0) {
    const timeval tv{static_cast<time_t>(limit.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  char sink[256];
  // Discards whatever the peer sends until it closes (0) or an error or the receive timeout gives
  // -1.
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

FramedCorpus BuiltInCorpus(size_t count) {
  FramedCorpus c;
  for (const auto& m : SyslogMessages(count)) {
    // The length prefix counts the message bytes alone. Messages "abc" and "hi" give "3 abc2 hi"
    // with ends 5 and 9, so frame 1 is bytes 5 to 8.
    c.bytes += std::to_string(m.size()) + " " + m;
    c.frameEnds.push_back(c.bytes.size());
  }
  return c;
}

double ReadCounter(const SenderOptions& o, const std::string& name) {
  // An IPv6 literal needs brackets in front of a port.
  httplib::Client cli(o.host == "::1" ? "[::1]" : o.host, o.metricsPort);
  cli.set_read_timeout(5, 0);
  auto res = cli.Get(o.metricsPath.c_str());
  if (!res || res->status != 200) return -1;
  std::istringstream in(res->body);
  std::string line;
  while (std::getline(in, line)) {
    // The blank after the name demands a whole match: "foo" finds "foo 12", but not "foo_total 12"
    // or a series with labels.
    if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return -1;
}

double ProcessCpuSeconds(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return -1;
  const size_t close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3; utime and stime are 14 and 15.
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Both times are in clock ticks: 250 + 50 ticks at 100 per second make 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long long ProcessStatus(int pid, const std::string& key) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // strtoll skips the blanks before the number and stops at a unit such as "kB".
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

long long PrivateMemoryKb(int pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long long kb = 0;
  int found = 0;
  while (std::getline(f, line)) {
    for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
      if (line.rfind(key, 0) == 0) {
        kb += std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
        ++found;
      }
    }
  }
  // Both lines must have been seen; a partial read gives -1 and not a total that is too low.
  return found == 2 ? kb : -1;
}

MemorySampler::MemorySampler(int pid, std::chrono::milliseconds every) : pid_(pid) {
  // Sampled before the thread starts, so even a very short run has a first value.
  Sample();
  thread_ = std::thread([this, every] {
    std::unique_lock lock(mu_);
    // wait_for returns false when the period runs out, which means take a sample, and true once
    // stopping_ is set, which ends the loop.
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
      // The lock is released while /proc is read, so that Stop need not wait for it to set the
      // flag.
      lock.unlock();
      Sample();
      lock.lock();
    }
  });
}

MemorySampler::~MemorySampler() { Stop(); }

long long MemorySampler::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the change cannot fall between the thread's check and its wait,
    // where the wake-up would be lost for a whole period.
    stopping_ = true;
  }
  wake_.notify_all();
  // A later call, such as the destructor's after an explicit Stop, finds nothing to join and just
  // returns the peak.
  if (thread_.joinable()) {
    thread_.join();
    Sample();
  }
  return peakKb_.load();
}

void MemorySampler::Sample() {
  const long long kb = PrivateMemoryKb(pid_);
  long long peak = peakKb_.load();
  // A failed exchange reloads peak, so the loop ends once kb is stored or no longer larger. A
  // failed reading of -1 never exceeds the initial -1 and changes nothing.
  while (kb > peak && !peakKb_.compare_exchange_weak(peak, kb)) {
  }
}

}  // namespace vantrel::bench
