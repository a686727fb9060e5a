// The link-state records (devices, interfaces, their event histories, the
// flap windows) and the state file form they are kept in across restarts:
// one compact JSON object, members in a fixed order, map keys in byte order,
// empty optional members left out. Reading is strict: a value of the wrong
// JSON type, a fraction or a number out of range for its field rejects the
// whole file; unknown keys are ignored.
//
// Plain values and pure functions; the plugin (linkstates.h) owns the records
// and guards them with its lock. Thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

// StateEvent::Status values: the ASCII letters u and d.
inline constexpr uint8_t kStatusUp = 117;
inline constexpr uint8_t kStatusDown = 100;

// One recorded report.
struct StateEvent {
  int64_t TS = 0;      // event time, seconds since the Unix epoch
  uint8_t Status = 0;  // kStatusUp or kStatusDown
  std::string Note;    // never written by this system; kept when read from a file

  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};

// One interface of one device.
struct Interface {
  std::string Name;
  std::string Description;             // the first non-empty one reported; never replaced
  std::vector<StateEvent> StateEvents;  // oldest first
  int64_t FlapCount = 0;                // times the recent-events test found flapping; only grows
  std::string LastStatus;               // "up" or "down"
  int64_t LastUpdated = 0;              // seconds since the Unix epoch
  std::map<std::string, int64_t> LastFlapAlerts;  // window label to time of its last alert; empty: none yet

  friend bool operator==(const Interface&, const Interface&) = default;
};

// One host.
struct Device {
  std::string Hostname;
  std::map<std::string, Interface> Interfaces;  // by interface name
  int64_t LastUpdated = 0;                      // seconds since the Unix epoch

  friend bool operator==(const Device&, const Device&) = default;
};

using DeviceMap = std::map<std::string, Device>;  // by host name

// One window of the window test.
struct FlapWindow {
  int64_t Hours = 0;
  int64_t Threshold = 0;

  // "<Hours>h", e.g. "6h"; windows of equal length share it.
  std::string label() const { return std::to_string(Hours) + "h"; }
  friend bool operator==(const FlapWindow&, const FlapWindow&) = default;
};

// An uplink: a name of at least 3 characters beginning with "xe-" or "et-".
bool IsUplink(std::string_view ifName);

// Number of neighbouring pairs in [first, last) whose Status differs.
int64_t CountTransitions(std::vector<StateEvent>::const_iterator first,
                         std::vector<StateEvent>::const_iterator last);

// The state file content for `devices`, saved at `savedAt` (seconds).
std::string EncodeStateFile(int64_t savedAt, const DeviceMap& devices);

// Reads a state file content. Nothing (no error) when it holds no device map
// ("devices" absent or null, or the whole document null). Device and
// interface entries that are null are dropped, a device without "hostname"
// takes its key, one without "interfaces" has none. The error names the
// offending member.
Result<std::optional<DeviceMap>> DecodeStateFile(std::string_view content);

}  // namespace vantrel
