#include "runtime/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/file.h"

namespace vantrel {
namespace {

// How long a second process waits for the holder's pid: the holder writes it
// just after taking the lock.
constexpr int kPidReads = 20;
constexpr auto kPidReadPause = std::chrono::milliseconds(10);

// The pid the holder wrote into `fd`'s file, or "unknown".
std::string HolderPid(int fd) {
  for (int i = 0; i < kPidReads; ++i) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const std::string content(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t end = content.find('\n');  // written whole, line end last
    const std::string pid = content.substr(0, end);
    if (end != std::string::npos && !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
      return pid;
    }
    std::this_thread::sleep_for(kPidReadPause);
  }
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<StateLock>> StateLock::Acquire(const std::string& dir) {
  if (Error e = MakeDirs(dir, 0750)) return Error::Wrap("state directory " + dir, e);
  const std::string path = JoinPath(dir, kFileName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return SystemError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return SystemError("lock", path, err);
    }
    const std::string pid = HolderPid(fd);
    ::close(fd);
    return Error::New("state directory " + dir + " is in use by another vantrel process (pid " + pid + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    return SystemError("write", path, err);
  }
  return std::unique_ptr<StateLock>(new StateLock(fd));
}

StateLock::~StateLock() { ::close(fd_); }

}  // namespace vantrel
