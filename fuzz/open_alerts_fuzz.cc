// Reads arbitrary bytes as an open-alert file. Whatever is accepted must
// write back to a file that reads as the same alerts, byte for byte after one
// round; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/open_alerts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = vantrel::DecodeOpenAlerts(input);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = vantrel::EncodeOpenAlerts(*decoded);
  auto again = vantrel::DecodeOpenAlerts(once);
  if (!again.ok()) std::abort();
  if (vantrel::EncodeOpenAlerts(*again) != once) std::abort();
  return 0;
}
