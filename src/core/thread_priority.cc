#include "core/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

Error SetThisThreadNice(int nice) {
  // On Linux, PRIO_PROCESS with a thread id applies to that thread alone.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);  // -1 is also a valid value
  if (current == -1 && errno != 0) return SystemError("getpriority", errno);
  if (current >= nice) return Error::Ok();
  if (::setpriority(PRIO_PROCESS, self, nice) != 0) return SystemError("setpriority", errno);
  return Error::Ok();
}

}  // namespace vantrel
