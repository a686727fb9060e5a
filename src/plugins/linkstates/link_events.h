// Link event recognition: decides whether the free text of one message is a
// link up/down report of a known device family (JunOS, HP Aruba Procurve,
// HP V1910, 3COM SuperStack3, WatchGuard) and extracts it as a LinkEvent.
//
// Called by LinkStatesPlugin::ProcessMessage before it takes any lock. Pure:
// reads only its arguments and five expressions compiled once per process and
// shared read-only, so it may run on any number of threads at once. A text
// that no family could match costs a few substring searches and no
// expression match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/dynamic_value.h"
#include "core/timestamp.h"

namespace vantrel {

// The vendor labels, one per device family.
inline constexpr std::string_view kVendorJunOS = "JunOS";
inline constexpr std::string_view kVendorProcurve = "HP Aruba Procurve";
inline constexpr std::string_view kVendorV1910 = "HP V1910";
inline constexpr std::string_view kVendor3Com = "3COM SuperStack3";
inline constexpr std::string_view kVendorWatchGuard = "WatchGuard";

// One recognised report.
struct LinkEvent {
  std::string Hostname;     // as handed in by the caller; may be empty
  std::string IfName;       // as the family names it ("xe-0/0/1", "12", "1/5")
  std::string AdminStatus;  // "up" or "down" (JunOS only), else empty
  std::string OperStatus;   // always "up" or "down"
  std::string Description;  // WatchGuard only, else empty
  ::vantrel::Timestamp Timestamp;  // left unset here; the caller fills it
};

// A recognised report and the label of the family that recognised it.
struct ParsedLinkEvent {
  LinkEvent event;
  std::string_view vendor;  // one of the kVendor labels
};

// Compiles the family expressions now instead of at the first link report.
// Idempotent and thread-safe.
void PrepareLinkPatterns();

// Tries the families in their fixed order on `text`; the first that matches
// wins. Of `message` only "app_name" is read (the JunOS gate). Nothing when
// the text is no link report; never fails.
std::optional<ParsedLinkEvent> parseMessage(const MessageMap& message, std::string_view hostname,
                                            std::string_view text);

}  // namespace vantrel
