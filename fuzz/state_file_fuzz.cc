// Reads arbitrary bytes as a link-state file. Whatever is accepted must write
// back to a file that reads as the same state (a fixed point after one round).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/linkstates/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = vantrel::DecodeStateFile(input);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  if (!decoded->has_value()) return 0;
  const std::string once = vantrel::EncodeStateFile(0, **decoded);
  auto again = vantrel::DecodeStateFile(once);
  if (!again.ok() || !again->has_value()) std::abort();
  if (vantrel::EncodeStateFile(0, **again) != once) std::abort();
  return 0;
}
