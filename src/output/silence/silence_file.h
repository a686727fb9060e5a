// The silence file: what the silences must remember across restarts. The
// run-time silences (with their ids), what each silence has held back so far
// (per channel and host, for the summary at its end), and the alert keys of
// silenced alerts whose recovery is to be silenced too. Written by the
// Silencer as a state file (core/state_file.h); read once at start. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace vantrel {

// Counts of held-back notifications: channel -> host -> count.
using HeldCounts = std::map<std::string, std::map<std::string, int64_t>>;

struct SilenceState {
  std::vector<SilenceConfig> silences;          // run-time silences, each with its ID
  std::map<std::string, HeldCounts> held;       // silence id -> counts
  std::vector<std::pair<std::string, std::string>> alerts;  // alert key -> silence id, oldest first
  friend bool operator==(const SilenceState&, const SilenceState&) = default;
};

std::string EncodeSilenceState(const SilenceState& state);
// Strict: malformed JSON, a wrong type, an unknown key, a silence without an
// id or one that does not compile, a negative count: an error naming what is
// wrong. Never throws.
Result<SilenceState> DecodeSilenceState(std::string_view text);

}  // namespace vantrel
