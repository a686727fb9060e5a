// A corpus of realistic RFC 5424 messages (150-300 bytes: network devices and
// servers, with and without structured data) for the intake benchmarks and the
// load sender. Header-only; deterministic for a given count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

// Message i takes template i % 5, host (i / 5) % 5 and number i % 48 + 1, so the host changes
// after each round of five templates. Message 7, for one, is the mgd template with the second host
// and "change 8". A smaller count gives the beginning of what a larger one gives.
inline std::vector<std::string> SyslogMessages(size_t count) {
  static const char* const kHosts[] = {"core-sw01.dc1.example.net", "edge-rtr02.dc1.example.net", "fw-a.dmz.example.net",
                                       "bastion01.example.net", "leaf-17.fabric.example.net"};
  // The index i % 5 below ties this table to five entries: a sixth would go unused, and with four
  // the last index would read past the end. In the last entry the byte-order mark is a literal of
  // its own because \xBF followed by A, a hex digit, would be read as one longer escape.
  static const char* const kTemplates[] = {
      "<187>1 2026-12-15T10:11:12.345678+01:00 %H ifmgr 2211 LINK [origin@32473 ip=\"10.20.30.40\" software=\"ios\"] "
      "%%LINEPROTO-5-UPDOWN: Line protocol on Interface GigabitEthernet1/0/%N, changed state to down",
      "<38>1 2026-12-15T09:01:02Z %H sshd 48213 - - Failed password for invalid user admin from 203.0.113.%N port "
      "52144 ssh2; authentication failure logged by pam_unix(sshd:auth)",
      "<134>1 2026-12-15T10:11:12.003Z %H mgd - UI_COMMIT [junos@2636.1.1.1.2.18 username=\"netops\" "
      "comment=\"change %N\"] User 'netops' requested 'commit' operation (comment: scheduled change)",
      "<165>1 2026-12-15T22:14:15.003-07:00 %H kernel - - - bond0: link status definitely down for interface eth%N, "
      "disabling it; active interface is now eth0 after carrier loss on the secondary path",
      "<13>1 - %H app 1 ID%N [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] "
      "\xEF\xBB\xBF" "An application event log entry with a byte-order mark and a few more words",
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string t = kTemplates[i % 5];
    std::string m;
    for (size_t k = 0; k < t.size(); ++k) {
      // A % that ends the text or stands before another character falls through and is copied as
      // it is.
      if (t[k] == '%' && k + 1 < t.size()) {
        if (t[k + 1] == 'H') {
          m += kHosts[(i / 5) % 5];
          ++k;
          continue;
        }
        if (t[k + 1] == 'N') {
          m += std::to_string(i % 48 + 1);
          ++k;
          continue;
        }
        if (t[k + 1] == '%') {
          m += '%';
          ++k;
          continue;
        }
      }
      m += t[k];
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The same messages, each preceded by its octet count and a blank.
inline std::string Framed(const std::vector<std::string>& messages) {
  // size() counts bytes, so a byte-order mark adds three to the count. Nothing separates the
  // messages: "ab" and "c" become "2 ab1 c".
  std::string out;
  for (const auto& m : messages) out += std::to_string(m.size()) + " " + m;
  return out;
}

}  // namespace vantrel::bench
