// The JunOS lines the system tests send through real senders: interface
// reports the link-state plugin recognises, BGP session changes, and the rule
// that pairs a session's down with its up. Header-only.
#pragma once

#include <string>

namespace vantrel::systest {

// "SNMP_TRAP_LINK_DOWN: ifIndex N, ifAdminStatus up(1), ifOperStatus down(2), ifName X"
inline std::string LinkDown(int ifIndex, const std::string& ifName) {
  return "SNMP_TRAP_LINK_DOWN: ifIndex " + std::to_string(ifIndex) +
         ", ifAdminStatus up(1), ifOperStatus down(2), ifName " + ifName;
}

// "SNMP_TRAP_LINK_UP: ifIndex N, ifAdminStatus up(1), ifOperStatus up(1), ifName X"
inline std::string LinkUp(int ifIndex, const std::string& ifName) {
  return "SNMP_TRAP_LINK_UP: ifIndex " + std::to_string(ifIndex) +
         ", ifAdminStatus up(1), ifOperStatus up(1), ifName " + ifName;
}

// A JunOS rpd report of a BGP session changing state.
inline std::string BgpChange(const std::string& peer, const std::string& from, const std::string& to) {
  return "BGP_NEIGHBOR_STATE_CHANGED: BGP peer " + peer + " (External AS 64500) changed state from " + from + " to " +
         to + " (event RecvNotify) (instance master)";
}

// A rule (as a `patterns:` entry of a rule plugin) that raises an alert when
// a session leaves Established and resolves it when that session is back.
inline const std::string kBgpRule =
    "              - name: bgp-down\n"
    "                regex: 'changed state from Established to '\n"
    "                match: 'BGP peer (?P<peer>\\S+) .*to (?P<state>\\S+) \\(event'\n"
    "                format: 'BGP session down: peer {peer} is {state}'\n"
    "                severity: error\n"
    "                key: '{host}/{peer}'\n"
    "                resolve: 'BGP peer (?P<peer>\\S+) .*changed state from \\S+ to Established '\n";

}  // namespace vantrel::systest
