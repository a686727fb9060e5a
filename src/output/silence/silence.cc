/*
 * Compiles a silence definition into an object that answers two separate questions: does a
 * notification match, and is the silence in force at a given moment. Compile checks the matchers,
 * builds the regexes and leaves the window to compileWindow, which turns the text fields into
 * either a nanosecond range or a day mask with minutes of the day. Matches and ActiveAt then only
 * read these results. days_ tells the two kinds of window apart: zero means start/end. Times,
 * durations and the id of a configured silence are worked out by free functions beside the class.
 */
#include "output/silence/silence.h"

#include <absl/time/civil_time.h>

#include <cctype>
#include <cstdio>

#include "core/regex.h"

namespace vantrel {
namespace {

constexpr std::string_view kDayNames[7] = {"monday", "tuesday", "wednesday", "thursday",
                                           "friday", "saturday", "sunday"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Monday 0 ... Sunday 6; -1 when `name` is no day ("mon" or "monday", any case).
int DayIndex(std::string_view name) {
  const std::string l = Lower(name);
  for (int d = 0; d < 7; ++d) {
    // Only the full name or exactly its first three letters pass: "Tue" gives 1, "tues" gives -1.
    if (l == kDayNames[d] || (l.size() == 3 && kDayNames[d].substr(0, 3) == l)) return d;
  }
  return -1;
}

// The numbers have to agree with DayIndex, since one sets the bits of days_ and the other tests
// them.
int WeekdayIndex(absl::Weekday w) {
  switch (w) {
    case absl::Weekday::monday: return 0;
    case absl::Weekday::tuesday: return 1;
    case absl::Weekday::wednesday: return 2;
    case absl::Weekday::thursday: return 3;
    case absl::Weekday::friday: return 4;
    case absl::Weekday::saturday: return 5;
    case absl::Weekday::sunday: return 6;
  }
  return 0;
}

// "HH:MM" (00:00 ... 24:00) as minutes of the day; -1 when malformed.
int MinuteOfDay(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return -1;
  for (size_t i : {0, 1, 3, 4}) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return -1;
  }
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  // 24:00 is let through as 1440, one past the last minute, so that a window can run to the end of
  // the day; 24:01 is refused.
  if (m > 59 || h > 24 || (h == 24 && m != 0)) return -1;
  return h * 60 + m;
}

Result<std::shared_ptr<const RE2>> Pattern(const std::string& text, const char* key) {
  auto re = CompileRegex(text);
  if (!re.ok()) return Error::Wrap(std::string(key) + " regex", re.error());
  return std::shared_ptr<const RE2>(std::move(re).value());
}

}  // namespace

Result<int64_t> ParseRFC3339(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) {
    return Error::New("invalid time \"" + std::string(text) + "\" (expected RFC 3339, e.g. 2026-03-01T22:00:00Z)");
  }
  return absl::ToUnixNanos(t);
}

Result<int64_t> ParseSilenceDuration(std::string_view text) {
  absl::Duration d;
  std::string s(text);
  // absl reads h, m, s and smaller; days are added here.
  int64_t days = 0;
  // A leading day count is cut off and added back below: "1d12h" gives days = 1 and leaves "12h",
  // so the result is 24 + 12 = 36 hours.
  if (size_t pos = s.find('d'); pos != std::string::npos && pos > 0) {
    for (size_t i = 0; i < pos; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return Error::New("invalid duration \"" + s + "\"");
    }
    // At most five digits reach stoll, so it cannot overflow and throw.
    if (pos > 5) return Error::New("invalid duration \"" + s + "\"");
    days = std::stoll(s.substr(0, pos));
    s = s.substr(pos + 1);
  }
  if (s.empty()) {
    d = absl::ZeroDuration();
  } else if (!absl::ParseDuration(s, &d)) {
    return Error::New("invalid duration \"" + std::string(text) + "\" (e.g. 30m, 2h, 1h30m, 1d)");
  }
  d += absl::Hours(24 * days);
  // 3660 days are about 3.2e17 nanoseconds, well below the int64_t maximum of about 9.2e18, so the
  // conversion cannot saturate.
  if (d <= absl::ZeroDuration() || d > absl::Hours(24 * 3660)) {
    return Error::New("invalid duration \"" + std::string(text) + "\": must be positive and at most ten years");
  }
  return absl::ToInt64Nanoseconds(d);
}

std::string ConfigSilenceID(const SilenceConfig& def) {
  // FNV-1a over the fields, each followed by a separator byte.
  uint32_t h = 2166136261u;
  // The separator keeps neighbouring fields apart: without it, Host "ab" with no Plugin would feed
  // the same bytes as Host "a" with Plugin "b".
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    h = (h ^ 0x1f) * 16777619u;
  };
  // ID is left out, as it is what the hash produces. Changing this order gives configured silences
  // new ids, and counts stored under the old ones are then dropped by the Silencer.
  for (const std::string* f : {&def.Comment, &def.Host, &def.Plugin, &def.Rule, &def.Channel, &def.Text, &def.Start,
                               &def.End, &def.From, &def.To, &def.TimeZone}) {
    mix(*f);
  }
  for (const std::string& d : def.Days) mix(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "cfg-%08x", h);
  return buf;
}

Result<std::shared_ptr<const Silence>> Silence::Compile(const SilenceConfig& def, std::string_view entry) {
  std::shared_ptr<Silence> s(new Silence());
  s->def_ = def;
  std::string name = "silence";
  if (!entry.empty()) name += " " + std::string(entry);
  if (!def.Comment.empty()) name += " ('" + def.Comment + "')";
  // Matches passes over empty matchers, so a silence without one would hold back every
  // notification.
  if (def.Host.empty() && def.Plugin.empty() && def.Rule.empty() && def.Channel.empty() && def.Text.empty()) {
    return Error::Wrap(name, Error::New("no matcher (host, plugin, rule, channel or text)"));
  }
  if (!def.Host.empty()) {
    auto re = Pattern(def.Host, "host");
    if (!re.ok()) return Error::Wrap(name, re.error());
    s->host_ = std::move(re).value();
  }
  if (!def.Text.empty()) {
    auto re = Pattern(def.Text, "text");
    if (!re.ok()) return Error::Wrap(name, re.error());
    s->text_ = std::move(re).value();
  }
  if (Error e = s->compileWindow()) return Error::Wrap(name, e);
  return std::shared_ptr<const Silence>(std::move(s));
}

// Reads def_, so Compile must have set it first. One weekly field is enough to make the window
// weekly: a time zone next to an end is refused, not ignored.
Error Silence::compileWindow() {
  const bool weekly = !def_.Days.empty() || !def_.From.empty() || !def_.To.empty() || !def_.TimeZone.empty();
  const bool absolute = !def_.Start.empty() || !def_.End.empty();
  if (weekly && absolute) return Error::New("both start/end and a weekly window");
  if (!weekly && !absolute) return Error::New("no time window (start and end, or weekly)");
  if (absolute) {
    if (def_.End.empty()) return Error::New("no end");
    if (!def_.Start.empty()) {
      auto start = ParseRFC3339(def_.Start);
      if (!start.ok()) return Error::Wrap("start", start.error());
      start_ = *start;
    }
    auto end = ParseRFC3339(def_.End);
    if (!end.ok()) return Error::Wrap("end", end.error());
    end_ = *end;
    if (end_ <= start_) return Error::New("end " + def_.End + " is not after start " + def_.Start);
    return Error();
  }
  if (def_.Days.empty()) return Error::New("weekly window without days");
  for (const std::string& d : def_.Days) {
    const int i = DayIndex(d);
    if (i < 0) return Error::New("unknown day \"" + d + "\" (mon, tue, wed, thu, fri, sat, sun)");
    // Monday and Friday set bits 0 and 4, so days_ is 1 + 16 = 17. A day listed twice sets the
    // same bit again.
    days_ = static_cast<uint8_t>(days_ | (1u << i));
  }
  fromMinute_ = MinuteOfDay(def_.From);
  if (fromMinute_ < 0 || fromMinute_ == 24 * 60) return Error::New("invalid from \"" + def_.From + "\" (HH:MM)");
  toMinute_ = MinuteOfDay(def_.To);
  if (toMinute_ < 0) return Error::New("invalid to \"" + def_.To + "\" (HH:MM, 24:00 for midnight)");
  if (toMinute_ == fromMinute_) return Error::New("from and to are the same time");
  if (def_.TimeZone.empty()) {
    zone_ = absl::UTCTimeZone();
  } else if (!absl::LoadTimeZone(def_.TimeZone, &zone_)) {
    return Error::New("unknown time zone \"" + def_.TimeZone + "\"");
  }
  return Error();
}

// The first matcher that fails settles the answer, and the regexes are tried last. PartialMatch
// finds a pattern anywhere in the text unless the pattern has anchors.
bool Silence::Matches(const Notification& n, std::string_view routed) const {
  if (!def_.Plugin.empty() && n.PluginID != def_.Plugin) return false;
  if (!def_.Rule.empty()) {
    auto rule = n.Metadata.find("rule");
    if (rule == n.Metadata.end() || rule->second != def_.Rule) return false;
  }
  if (!def_.Channel.empty()) {
    bool any = (n.Channels.empty() && n.Channel == def_.Channel) || (!routed.empty() && routed == def_.Channel);
    for (const std::string& c : n.Channels) any = any || c == def_.Channel;
    if (!any) return false;
  }
  if (host_ && !RE2::PartialMatch(MatchText(n.Hostname).view(), *host_)) return false;
  if (text_ && !RE2::PartialMatch(MatchText(n.Text).view(), *text_)) return false;
  return true;
}

bool Silence::ActiveAt(int64_t now) const {
  if (days_ == 0) return now >= start_ && now < end_;
  const absl::CivilMinute local = absl::ToCivilMinute(absl::FromUnixNanos(now), zone_);
  const int day = WeekdayIndex(absl::GetWeekday(local));
  const int minute = local.hour() * 60 + local.minute();
  auto on = [this](int d) { return (days_ & (1u << d)) != 0; };
  // A Monday window from 22:00 to 06:00 has from 1320 and to 360, so it takes the return below. On
  // Tuesday at 05:00, minute 300, the day before is (1 + 6) % 7 = 0, Monday, which is listed, and
  // 300 < 360, so the silence is active. At 06:00 it no longer is, as the end is exclusive.
  if (fromMinute_ < toMinute_) return on(day) && minute >= fromMinute_ && minute < toMinute_;
  // Across midnight: the evening of a listed day and the morning after it.
  return (on(day) && minute >= fromMinute_) || (on((day + 6) % 7) && minute < toMinute_);
}

}  // namespace vantrel
