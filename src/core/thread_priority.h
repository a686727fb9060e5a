// Scheduling priority of the service's own threads. Work that can wait (the
// chat delivery worker, whose notifications wait in its queue or the disk
// buffer) gives way to work that cannot: a datagram the intake does not read
// in time is lost for good. Raising a thread's nice value needs no privilege.
// Called by a thread on itself, at its start.
#pragma once

#include "core/error.h"

namespace vantrel {

// The nice value that background threads run at: below the intake, not
// starved while the intake leaves CPU over.
inline constexpr int kBackgroundNice = 10;

// The lowest priority there is, for the operator's view on the metrics port
// (page, API, metrics, probes): on a saturated machine a request still takes
// milliseconds, and two hundred readers asking back to back take only what
// the intake leaves over.
inline constexpr int kLowestNice = 19;

// Raises the calling thread's nice value (Linux: per thread) to `nice`; a
// thread already at or above it stays as it is (a service started under
// `nice 15` keeps that). "setpriority: <errno text>" when the kernel refuses.
Error SetThisThreadNice(int nice);

}  // namespace vantrel
