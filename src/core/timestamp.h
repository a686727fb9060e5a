// A point in time together with the UTC offset it was given in (syslog
// timestamps keep the offset the sender wrote). Plain value, thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vantrel {

struct Timestamp {
  int64_t unix_nanos = 0;          // nanoseconds since 1970-01-01T00:00:00Z
  int32_t utc_offset_seconds = 0;  // offset of the zone the time was written in

  // The current time in the process's local zone.
  static Timestamp Now();
  // `unix_nanos` in the local zone of the process (its offset at that moment).
  static Timestamp FromUnixNanosLocal(int64_t unix_nanos);

  bool IsZero() const { return unix_nanos == 0 && utc_offset_seconds == 0; }
  std::chrono::system_clock::time_point TimePoint() const;

  // RFC 3339 with the fraction trimmed of trailing zeros (none when zero), and
  // "Z" for a zero offset: 2025-03-04T10:11:12.5+01:00.
  std::string ToRFC3339Nano() const;
  // RFC 3339 with whole seconds: 2025-03-04T10:11:12+01:00.
  std::string ToRFC3339() const;
  // Exactly three digits of milliseconds: 2025-03-04T10:11:12.345+01:00.
  std::string ToRFC3339Millis() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace vantrel
