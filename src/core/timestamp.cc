/*
 * Turns nanoseconds since the Unix epoch plus a UTC offset into RFC 3339 text. The public
 * formatters differ only in the Fraction they pass to Format, which shifts to local time, splits
 * off days, seconds and nanoseconds, and gets the date from CivilFromDays. Now and
 * FromUnixNanosLocal store the offset, so formatting does not consult the time zone.
 */
#include "core/timestamp.h"

#include <ctime>

namespace vantrel {
namespace {

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts days from 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era 4,
  // doe 135080, yoe 369, doy 306, mp 10, hence 1 January 1970.
  z += 719468;
  // 400 years have 146097 days; the subtraction makes the division round down for negative z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so their calendar year is one higher.
  if (m <= 2) ++y;
}

enum class Fraction { kNone, kMillis, kTrimmedNanos };

std::string Format(const Timestamp& ts, Fraction fraction) {
  const int64_t local_nanos = ts.unix_nanos + int64_t{ts.utc_offset_seconds} * 1000000000;
  int64_t secs = local_nanos / 1000000000;
  int64_t nanos = local_nanos % 1000000000;
  // Division rounds toward zero, but the fields need a floor. With unix_nanos -1 and no offset,
  // nanos becomes 999999999 and secs -1, then sod 86399 and days -1:
  // 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year), month,
                        day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                        static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (fraction == Fraction::kMillis) {
    // Cut, not rounded, and written even when zero: 1999999 ns gives ".001".
    n = std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(nanos / 1000000));
    out.append(buf, static_cast<size_t>(n));
  } else if (fraction == Fraction::kTrimmedNanos && nanos != 0) {
    // Nine digits keep the leading zeros; trailing ones are then dropped, so 120000000 gives
    // ".12".
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(nanos));
    while (n > 1 && buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  if (ts.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int off = ts.utc_offset_seconds;
    const char sign = off < 0 ? '-' : '+';
    // Made positive so that both fields print without a sign of their own: -16200 gives "-04:30".
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Timestamp Timestamp::FromUnixNanosLocal(int64_t unix_nanos) {
  time_t secs = static_cast<time_t>(unix_nanos / 1000000000);
  struct tm tm_local;
  localtime_r(&secs, &tm_local);
  // tm_gmtoff is the offset in force at that instant, daylight saving included.
  return Timestamp{unix_nanos, static_cast<int32_t>(tm_local.tm_gmtoff)};
}

Timestamp Timestamp::Now() {
  const auto now = std::chrono::system_clock::now();
  return FromUnixNanosLocal(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

std::chrono::system_clock::time_point Timestamp::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix_nanos)));
}

std::string Timestamp::ToRFC3339Nano() const { return Format(*this, Fraction::kTrimmedNanos); }
std::string Timestamp::ToRFC3339() const { return Format(*this, Fraction::kNone); }
std::string Timestamp::ToRFC3339Millis() const { return Format(*this, Fraction::kMillis); }

}  // namespace vantrel
