// The lock that makes one service process the owner of its state directory:
// `<dir>/lock`, held with flock for the life of the process and holding the
// owner's pid. Taken at start-up before anything in the directory is read or
// created, so that two services never write the same state files, buffers
// or control socket. The tools that may run beside the service
// (--check-config, --test, `vantrel silence`) do not take it.
//
// The lock file is never removed: the lock belongs to the open file, and the
// kernel releases it when the process ends, however it ends. Not copyable;
// thread-compatible.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace vantrel {

class StateLock {
 public:
  static constexpr char kFileName[] = "lock";

  // Creates `dir` (0750) when missing and takes its lock. When another
  // process holds it, fails with "state directory <dir> is in use by another
  // vantrel process (pid N)" ("pid unknown" when the holder has not written
  // its pid); other failures name the operation and the path.
  static Result<std::unique_ptr<StateLock>> Acquire(const std::string& dir);

  // Releases the lock.
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace vantrel
