#include "intake/rfc3164.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "core/civil_date.h"
#include "intake/scan.h"

namespace vantrel {
namespace {

using scan::FixedDigits;
using scan::IsDigit;

constexpr int64_t kNanosPerSecond = 1000000000;
// How far ahead of the receiver's clock a sender's date may lie and still be
// of this year: clocks drift, and a date a year back is the likelier reading.
constexpr int64_t kFutureSlackSeconds = 3 * 86400;
// Years that int64 nanoseconds since the epoch can hold whole.
constexpr int kMinYear = 1678;
constexpr int kMaxYear = 2261;

const Error& ErrEmpty() {
  static const Error* const e = new Error(Error::New("empty syslog message"));
  return *e;
}

bool IsBlank(char c) { return c == ' '; }

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// A date and time as written, before a year and zone are settled.
struct Wall {
  int year = 0;  // 0: not given
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  bool hasZone = false;
  int32_t offset = 0;  // seconds east of UTC, when hasZone
};

// "hh:mm:ss" with an optional fraction of up to nine digits.
bool ReadClock(std::string_view s, size_t& i, Wall& w) {
  if (!FixedDigits(s, i, 2, w.hour) || !Expect(s, i, ':') || !FixedDigits(s, i, 2, w.minute) ||
      !Expect(s, i, ':') || !FixedDigits(s, i, 2, w.second)) {
    return false;
  }
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return false;
  if (i < s.size() && s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
    ++i;
    size_t digits = 0;
    w.nanos = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (++digits > 9) return false;
      w.nanos = w.nanos * 10 + (s[i] - '0');
      ++i;
    }
    for (; digits < 9; ++digits) w.nanos *= 10;
  }
  return true;
}

// A timestamp ends at a blank, a colon or the end of the text.
bool AtBoundary(std::string_view s, size_t i) { return i == s.size() || s[i] == ' ' || s[i] == ':'; }

int MonthNumber(std::string_view s, size_t i) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() - i < 3) return 0;
  char lower[3];
  for (size_t k = 0; k < 3; ++k) lower[k] = static_cast<char>(s[i + k] | 0x20);
  for (int m = 0; m < 12; ++m) {
    if (lower[0] == kMonths[m][0] && lower[1] == kMonths[m][1] && lower[2] == kMonths[m][2]) return m + 1;
  }
  return 0;
}

// "Mmm dd [yyyy ]hh:mm:ss[.frac][ yyyy][ UTC]". The day may be padded with a
// blank or not; the zone names are Cisco's "show-timezone" for UTC.
bool ReadBsdTime(std::string_view s, size_t& pos, Wall& w) {
  size_t i = pos;
  w.month = MonthNumber(s, i);
  if (w.month == 0) return false;
  i += 3;
  if (i >= s.size() || !IsBlank(s[i])) return false;
  i = SkipBlanks(s, i);
  w.day = 0;
  const size_t dayBegin = i;
  while (i < s.size() && IsDigit(s[i]) && i - dayBegin < 2) w.day = w.day * 10 + (s[i++] - '0');
  if (i == dayBegin || w.day < 1 || w.day > 31 || i >= s.size() || !IsBlank(s[i])) return false;
  i = SkipBlanks(s, i);
  // A year before the time: four digits and a blank.
  if (s.size() - i > 5 && IsBlank(s[i + 4])) {
    if (!FixedDigits(s, i, 4, w.year)) return false;
    i = SkipBlanks(s, i);
  }
  if (!ReadClock(s, i, w)) return false;
  // A year after the time (Comware): a blank, four digits, then a boundary.
  if (w.year == 0 && s.size() - i >= 5 && IsBlank(s[i])) {
    size_t k = i + 1;
    int year;
    if (FixedDigits(s, k, 4, year) && (k == s.size() || IsBlank(s[k]))) {
      w.year = year;
      i = k;
    }
  }
  for (std::string_view zone : {" UTC:", " GMT:"}) {
    if (s.substr(i, zone.size()) == zone) {
      w.hasZone = true;
      w.offset = 0;
      i += zone.size() - 1;  // the colon stays for the caller
      break;
    }
  }
  if (!AtBoundary(s, i)) return false;
  if (w.year != 0 && (w.year < kMinYear || w.year > kMaxYear)) return false;
  pos = i;
  return true;
}

// "yyyy-mm-ddThh:mm:ss[.frac][Z|+hh:mm|+hhmm]"; no zone means local time.
bool ReadIsoTime(std::string_view s, size_t& pos, Wall& w) {
  size_t i = pos;
  if (!FixedDigits(s, i, 4, w.year) || !Expect(s, i, '-') || !FixedDigits(s, i, 2, w.month) ||
      !Expect(s, i, '-') || !FixedDigits(s, i, 2, w.day) || !Expect(s, i, 'T') || !ReadClock(s, i, w)) {
    return false;
  }
  if (w.year < kMinYear || w.year > kMaxYear || w.month < 1 || w.month > 12 || w.day < 1) return false;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
    w.hasZone = true;
    w.offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!FixedDigits(s, i, 2, oh)) return false;
    Expect(s, i, ':');
    if (!FixedDigits(s, i, 2, om) || oh > 23 || om > 59) return false;
    w.hasZone = true;
    w.offset = sign * (oh * 3600 + om * 60);
  }
  if (!AtBoundary(s, i)) return false;
  pos = i;
  return true;
}

// Seconds since the epoch of a wall time in the local zone, and the offset
// that applied. In a zone change's gap or overlap the offset in force just
// before the wall time wins.
int64_t LocalToUnix(const LocalTime& clock, int64_t localSeconds, int32_t& offset) {
  const int32_t guess = clock.utcOffsetAt(localSeconds);
  offset = clock.utcOffsetAt(localSeconds - guess);
  return localSeconds - offset;
}

int64_t LocalSecondsOf(int64_t year, const Wall& w) {
  return DaysFromCivil(year, static_cast<unsigned>(w.month), static_cast<unsigned>(w.day)) * 86400 +
         w.hour * 3600 + w.minute * 60 + w.second;
}

// The instant of `w`; false when the date does not exist.
bool Settle(const Wall& w, const LocalTime& clock, Timestamp& out) {
  int64_t seconds = 0;
  int32_t offset = 0;
  if (w.year != 0) {
    if (static_cast<unsigned>(w.day) > DaysInMonth(w.year, w.month)) return false;
    const int64_t local = LocalSecondsOf(w.year, w);
    if (w.hasZone) {
      offset = w.offset;
      seconds = local - offset;
    } else {
      seconds = LocalToUnix(clock, local, offset);
    }
  } else {
    // No year: the latest one that does not put the date more than the slack
    // into the future. Going back up to four years finds a leap day too.
    const int64_t nowSeconds = FloorDiv(clock.nowUnixNanos(), kNanosPerSecond);
    const int64_t nowYear = YearFromDays(FloorDiv(nowSeconds + clock.utcOffsetAt(nowSeconds), 86400));
    bool found = false;
    for (int64_t year = nowYear + 1; year >= nowYear - 4 && !found; --year) {
      if (year < kMinYear || year > kMaxYear || static_cast<unsigned>(w.day) > DaysInMonth(year, w.month)) {
        continue;
      }
      const int64_t local = LocalSecondsOf(year, w);
      if (w.hasZone) {
        offset = w.offset;
        seconds = local - offset;
      } else {
        seconds = LocalToUnix(clock, local, offset);
      }
      found = seconds <= nowSeconds + kFutureSlackSeconds;
    }
    if (!found) return false;
  }
  out.unix_nanos = seconds * kNanosPerSecond + w.nanos;
  out.utc_offset_seconds = offset;
  return true;
}

// A timestamp at `pos` in either form, after an optional "*" or "." (Cisco's
// marks for a clock that is not or no longer synchronised).
bool ReadTimestamp(std::string_view s, size_t& pos, const LocalTime& clock, Timestamp& out) {
  size_t i = pos;
  if (i < s.size() && (s[i] == '*' || s[i] == '.')) ++i;
  Wall w;
  if (!ReadBsdTime(s, i, w)) {
    w = Wall{};
    if (!ReadIsoTime(s, i, w)) return false;
  }
  if (!Settle(w, clock, out)) return false;
  pos = i;
  return true;
}

// The word at s[i...] up to the next blank.
std::string_view WordAt(std::string_view s, size_t i) {
  const size_t end = s.find(' ', i);
  return s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
}

// Host names, IPv4 and IPv6 addresses.
bool IsHostWord(std::string_view w) {
  if (w.empty() || w.back() == ':') return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' ||
                    c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// "TAG:", "TAG[PID]:" or "TAG[PID]" as one word.
bool ReadTag(std::string_view word, std::string_view& app, std::string_view& pid) {
  const size_t open = word.find('[');
  if (open != std::string_view::npos) {
    if (open == 0) return false;
    const size_t close = word.find(']', open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view after = word.substr(close + 1);
    if (!after.empty() && after != ":") return false;
    app = word.substr(0, open);
    pid = word.substr(open + 1, close - open - 1);
    return true;
  }
  if (word.size() < 2 || word.back() != ':') return false;
  app = word.substr(0, word.size() - 1);
  pid = {};
  return true;
}

void Clear(SyslogMessage& out) {
  out.priority = 13;  // user.notice, for a message without PRI
  out.version = 0;
  out.hasTimestamp = true;
  out.timestamp = Timestamp{};
  out.hostname = out.appName = out.procID = out.msgID = {};
  out.elements.clear();
  out.params.clear();
  out.hasMessage = true;
  out.message = {};
}

// Seconds since the epoch to the local offset, cached per thread for the two
// most recent minutes (zone changes fall on whole minutes).
int32_t SystemOffsetAt(int64_t seconds) {
  struct Entry {
    int64_t minute = std::numeric_limits<int64_t>::min();
    int32_t offset = 0;
  };
  thread_local Entry cache[2];
  thread_local unsigned next = 0;
  const int64_t minute = FloorDiv(seconds, 60);
  for (const Entry& e : cache) {
    if (e.minute == minute) return e.offset;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  const int32_t offset = localtime_r(&t, &local) != nullptr ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  cache[next] = Entry{minute, offset};
  next ^= 1;
  return offset;
}

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LocalTime LocalTime::System() { return LocalTime{&SystemNow, &SystemOffsetAt}; }

Error ParseRFC3164(std::string_view s, const LocalTime& clock, SyslogMessage& out) {
  Clear(out);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (s.empty()) return ErrEmpty();

  // <PRI>: one to three digits.
  size_t i = 0;
  if (s[0] == '<') {
    size_t k = 1;
    int64_t pri = 0;
    while (k < s.size() && k <= 3 && IsDigit(s[k])) pri = pri * 10 + (s[k++] - '0');
    if (k > 1 && k < s.size() && s[k] == '>') {
      out.priority = pri;
      i = k + 1;
    }
  }

  // Cisco: "NNN: " sequence number, then perhaps "host: " (origin-id).
  size_t ts = i;
  {
    size_t k = i;
    while (k < s.size() && IsDigit(s[k])) ++k;
    if (k > i && k + 1 < s.size() && s[k] == ':' && IsBlank(s[k + 1])) ts = SkipBlanks(s, k + 1);
  }
  bool hostDone = false;
  bool found = ReadTimestamp(s, ts, clock, out.timestamp);
  if (!found && ts != i) {
    const std::string_view word = WordAt(s, ts);
    if (word.size() > 1 && word.back() == ':' && IsHostWord(word.substr(0, word.size() - 1))) {
      size_t k = SkipBlanks(s, ts + word.size());
      if (ReadTimestamp(s, k, clock, out.timestamp)) {
        out.hostname = word.substr(0, word.size() - 1);
        hostDone = found = true;
        ts = k;
      }
    }
  }
  if (found) {
    i = ts;
    if (i < s.size() && s[i] == ':') {  // Cisco: "time: %FACILITY-..." and no host name
      ++i;
      hostDone = true;
    }
    i = SkipBlanks(s, i);
  } else {
    const int64_t now = clock.nowUnixNanos();
    out.timestamp = Timestamp{now, clock.utcOffsetAt(FloorDiv(now, kNanosPerSecond))};
    hostDone = true;  // without a timestamp there is no header to trust
  }

  if (!hostDone) {
    const std::string_view word = WordAt(s, i);
    if (IsHostWord(word)) {
      out.hostname = word;
      i = SkipBlanks(s, i + word.size());
    }
  }

  const std::string_view word = WordAt(s, i);
  if (ReadTag(word, out.appName, out.procID)) {
    i += word.size();
    if (i < s.size()) ++i;  // the one blank after the tag
  }
  out.message = s.substr(i);
  return Error::Ok();
}

}  // namespace vantrel
