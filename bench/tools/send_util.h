// What the syslog load senders vt_loadgen and vt_peer_sender share: their
// common options, the loopback address they send to, connections and whole
// writes, the built-in corpus framed, the service's counters on its metrics
// page, and a receiver's CPU time and memory from /proc. The functions keep no
// state and may be called from any thread; a MemorySampler owns one thread of
// its own.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::bench {

// The options both senders take, with their defaults.
struct SenderOptions {
  std::string host = "127.0.0.1";  // --host
  int port = 601;                  // --port
  int connections = 4;             // --connections
  int64_t count = 1000000;         // --count
  double seconds = 30;             // --seconds
  int metricsPort = 0;             // --metrics-port (0: none)
  std::string metricsPath = "/metrics";  // --metrics-path
  int pid = 0;                     // --pid of the receiver (0: none)
  // host and port as a socket address, set by ReadCommandLine.
  sockaddr_storage address{};
  socklen_t addressLen = 0;
};

// Reads the command line: the options of SenderOptions into `o`, every other
// "--name value" pair through `take`, which returns false for a name it does
// not know; then sets `o`'s address from its host and port. False, after printing
// `usage`, on an unknown name, a name without a value, or common options out
// of bounds (no connection, no message, a run not within 0 to 3600 seconds);
// false, after saying so, when the host is not a loopback address
// (127.0.0.0/8 or ::1).
bool ReadCommandLine(int argc, char** argv,
                     const std::function<bool(const std::string& name, const std::string& value)>& take,
                     void (*usage)(), SenderOptions& o);

// A blocking TCP connection to `addr`, with TCP_NODELAY when `noDelay`; -1
// when it failed (errno says why).
int Connect(const sockaddr_storage& addr, socklen_t len, bool noDelay);

// Writes all `size` bytes; false when the connection failed.
bool SendAll(int fd, const char* data, size_t size);

// Closes the sending side, waits until the receiver has read everything and
// closed in turn, then closes `fd`. A positive `limit` bounds each wait for
// the receiver; zero waits as long as it takes.
void Finish(int fd, std::chrono::seconds limit);

// Octet-counted frames in one buffer: frame i is bytes[Start(i), frameEnds[i]).
struct FramedCorpus {
  std::string bytes;
  std::vector<size_t> frameEnds;

  size_t Start(size_t i) const { return i == 0 ? 0 : frameEnds[i - 1]; }
  std::string Frame(size_t i) const { return bytes.substr(Start(i), frameEnds[i] - Start(i)); }
};

// The first `count` messages of corpus.h, each octet-counted.
FramedCorpus BuiltInCorpus(size_t count);

// The value of the counter `name` on the metrics page at o.host, o.metricsPort
// and o.metricsPath; -1 when the page cannot be read or has no such counter.
double ReadCounter(const SenderOptions& o, const std::string& name);

// The CPU seconds (user and system, all threads) process `pid` has used so
// far; -1 when `pid` is not positive or /proc cannot be read.
double ProcessCpuSeconds(int pid);

// A number from /proc/`pid`/status ("VmHWM", "VmRSS": kB; "Threads"); -1 when
// `pid` is not positive or the field cannot be read.
long long ProcessStatus(int pid, const std::string& key);

// The memory of process `pid` that is its own, in kB: Private_Clean +
// Private_Dirty from /proc/PID/smaps_rollup (pages of shared libraries that
// other processes also map are left out); -1 when it cannot be read.
long long PrivateMemoryKb(int pid);

// Samples PrivateMemoryKb(pid) every `every` on a thread of its own, from
// construction until Stop (or destruction), and keeps the largest value;
// peak RSS needs no sampler, the kernel keeps it (VmHWM).
class MemorySampler {
 public:
  MemorySampler(int pid, std::chrono::milliseconds every);
  ~MemorySampler();
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // Takes a last sample, ends the thread and returns the peak in kB (-1 when
  // no sample could be read).
  long long Stop();

 private:
  void Sample();

  const int pid_;
  std::atomic<long long> peakKb_{-1};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vantrel::bench
