// Scanning steps shared by the syslog readers (RFC 5424 and BSD syslog).
// Each advances the index `i` into `s` only on success. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::scan {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at s[i...], as the number `v`.
inline bool FixedDigits(std::string_view s, size_t& i, size_t n, int& v) {
  if (s.size() - i < n) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return false;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

}  // namespace vantrel::scan
