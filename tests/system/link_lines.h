// The JunOS interface report the system tests send through real senders and
// expect the link-state plugin to recognise. Header-only.
#pragma once

#include <string>

namespace vantrel::systest {

// "SNMP_TRAP_LINK_DOWN: ifIndex N, ifAdminStatus up(1), ifOperStatus down(2), ifName X"
inline std::string LinkDown(int ifIndex, const std::string& ifName) {
  return "SNMP_TRAP_LINK_DOWN: ifIndex " + std::to_string(ifIndex) +
         ", ifAdminStatus up(1), ifOperStatus down(2), ifName " + ifName;
}

}  // namespace vantrel::systest
