// A lenient reader of BSD syslog messages (RFC 3164) as devices actually send
// them, for the messages that are not RFC 5424. It fills the same
// SyslogMessage as the RFC 5424 parser, so both kinds become the same
// MessageMap. Pure apart from the LocalTime it is given; thread-safe.
//
// The header, every part optional:
//   <PRI>            missing or unreadable: priority 13 (user.notice), the text
//                    read from its first byte
//   NNN:             a Cisco sequence number, skipped; "NNN: host:" names the host
//   TIMESTAMP        "Mmm dd hh:mm:ss", day padded with a blank or not, after
//                    an optional "*" or "." (Cisco clock state), with an
//                    optional fraction, a year before or after the time, and
//                    " UTC"/" GMT" before a colon; or ISO 8601
//                    "yyyy-mm-ddThh:mm:ss[.frac][Z|+hh:mm|+hhmm]". A time
//                    without zone is the receiver's local time; a date without
//                    year gets the latest year that does not put it more than
//                    three days in the future. None: the time of reading.
//   ":"              after the time (Cisco): no host name follows
//   HOSTNAME         the next word, unless it is the TAG already (it ends with
//                    ":" or holds "[") or there was no timestamp
//   TAG[PID]:        app_name and proc_id; a word ending in neither ":" nor
//                    "[pid]" is no tag and stays in the message
//   MSG              the rest, after one blank
// Version is 0, msg_id empty, there is no structured data.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "intake/rfc5424.h"

namespace vantrel {

// The receiver's clock and time zone as the BSD reader sees them.
struct LocalTime {
  // The current time in nanoseconds since the epoch.
  std::function<int64_t()> nowUnixNanos;
  // The local zone's offset from UTC, in seconds east, at the given instant
  // (seconds since the epoch).
  std::function<int32_t(int64_t)> utcOffsetAt;

  // The process's clock and zone (TZ). Offsets are looked up through the C
  // library at most about once a minute per thread.
  static LocalTime System();
};

// Reads `text` (one message, no octet count) into `out`, whose views point
// into `text`. Fails only for an empty text ("empty syslog message").
Error ParseRFC3164(std::string_view text, const LocalTime& clock, SyslogMessage& out);

}  // namespace vantrel
