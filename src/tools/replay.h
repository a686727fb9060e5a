// `vantrel --test FILE`: replays captured syslog through the configured
// plugins and the storm aggregator and prints what would be posted, without
// posting anything or writing any file.
//
// The input is one message per line (RFC 5424 or BSD syslog, with or without
// <PRI>, as in a log file) or octet-counted frames; "-" is standard input.
// Time is taken from the messages' own timestamps (a message without one
// keeps the time of the one before), so windows, flap counts and storms
// behave as they did when the log was written, however fast it is replayed.
// Each notification is printed as it is made (time, channels, severity, the
// plugin and rule that made it, text); storm notices and summaries too; then
// a table of rule hits, link events, flap alerts and storms.
//
// Runs on the calling thread; builds and shuts down its own plugins, manager
// and aggregator. Never binds, connects or writes a file.
#pragma once

#include <iosfwd>
#include <string>

namespace vantrel {

struct ReplayOptions {
  std::string input;        // a path, or "-" for standard input
  std::string configPath;   // "" searches the default places, as the service does
  bool json = false;        // one JSON object per line instead of text
  bool progress = true;     // a progress line on `err` for long inputs
};

// Returns the exit status: 0 when the input was replayed (whatever it held),
// 1 when the configuration or the input could not be read.
int RunReplay(const ReplayOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vantrel
