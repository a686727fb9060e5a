// Silence: one compiled silence, checked and built from its SilenceConfig
// (the configuration's `silences:` entries and the run-time silences of
// `vantrel silence add`). Holds the compiled matchers and the time window;
// immutable once built, so one instance is shared by every thread that
// checks notifications. Times are nanoseconds since the epoch, given by the
// caller (the service's wall clock, or the replay's log clock).
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "output/notification.h"
#include <re2/re2.h>

namespace vantrel {

class Silence {
 public:
  // Checks and compiles `def`. `entry` names it in errors ("silences[2]");
  // every error reads "silence <entry> ('<comment>'): <what>". Refused: no
  // matcher, a regex that does not compile, a time that is not RFC 3339, an
  // end not after its start, both a start/end and a weekly window, neither,
  // an unknown day, a time of day that is not HH:MM, an unknown time zone.
  // def.ID becomes ID() (for the configuration: see ConfigSilenceID).
  static Result<std::shared_ptr<const Silence>> Compile(const SilenceConfig& def, std::string_view entry);

  const std::string& ID() const { return def_.ID; }
  const std::string& Comment() const { return def_.Comment; }
  // The definition it was built from (with its ID).
  const SilenceConfig& Definition() const { return def_; }
  bool Weekly() const { return days_ != 0; }
  // Start and end of a start/end silence; 0 start: from the beginning.
  int64_t StartNanos() const { return start_; }
  int64_t EndNanos() const { return end_; }

  // True when every given matcher matches `n`. The channel matcher compares
  // with each channel the notification names and with `routed` (the channel
  // the chat output posts it to, when known); the rule matcher with its
  // "rule" metadata.
  bool Matches(const Notification& n, std::string_view routed = {}) const;
  bool HasChannelMatcher() const { return !def_.Channel.empty(); }
  // True when the silence holds notifications back at `now`.
  bool ActiveAt(int64_t now) const;
  // True when a start/end silence is over at `now` (a weekly one never is).
  bool EndedAt(int64_t now) const { return days_ == 0 && now >= end_; }

 private:
  Silence() = default;
  Error compileWindow();

  SilenceConfig def_;
  std::shared_ptr<const RE2> host_;
  std::shared_ptr<const RE2> text_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  uint8_t days_ = 0;  // bit d: weekday d, Monday 0 ... Sunday 6
  int fromMinute_ = 0;
  int toMinute_ = 0;
  absl::TimeZone zone_;
};

// A stable id for a configured silence: "cfg-" and eight hex digits of a hash
// of its definition, the same across restarts and reloads while the entry is
// unchanged.
std::string ConfigSilenceID(const SilenceConfig& def);

// Parses RFC 3339 ("2026-03-01T22:00:00Z", "...+01:00") into nanoseconds.
Result<int64_t> ParseRFC3339(std::string_view text);

// "2h", "30m", "1h30m", "45s", "2d": a positive duration in nanoseconds.
Result<int64_t> ParseSilenceDuration(std::string_view text);

}  // namespace vantrel
