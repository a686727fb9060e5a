/*
 * Formats a duration as compact text, choosing ns, µs or ms below one second and hours, minutes
 * and seconds from there on. AppendFraction does the decimal part in integers, so no rounding
 * occurs.
 */
#include "core/duration.h"

#include <cstdint>

namespace vantrel {
namespace {

// Writes v / 10^prec with the fraction trimmed of trailing zeros into out.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // Filled to full width to keep leading zeros: 1050 with prec 3 gives "050", then "1.05".
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Without this case zero would come out as "0ns".
  if (n == 0) return "0s";
  std::string out;
  // Work on the magnitude as unsigned so that the minimum int64 is handled.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000000) {
    AppendFraction(out, u, 3);
    out += "\xC2\xB5s";  // µs
  } else if (u < 1000000000) {
    AppendFraction(out, u, 6);
    out += "ms";
  } else {
    const uint64_t secs_total = u / 1000000000;
    const uint64_t hours = secs_total / 3600;
    const uint64_t minutes = secs_total / 60 % 60;
    // The remainder within the minute, fraction included: 90.5 s gives 1 minute and 30500000000
    // ns, printed "1m30.5s".
    const uint64_t sec_nanos = u % 60000000000ULL;
    if (hours > 0) {
      out += std::to_string(hours);
      out.push_back('h');
    }
    // Minutes are printed after hours even when zero: 3600 s gives "1h0m0s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out.push_back('m');
    }
    AppendFraction(out, sec_nanos, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace vantrel
