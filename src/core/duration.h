// The duration text of log fields and statistics: "0s", "850ns", "1.5µs",
// "152.345ms", "3.2s", "1m2.5s", "1h0m0s"; negative durations start with "-".
// Pure function, thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace vantrel {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vantrel
