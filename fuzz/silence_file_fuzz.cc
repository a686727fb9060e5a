// Reads arbitrary bytes as a silence file. Whatever is accepted must write
// back to a file that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/silence/silence_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = vantrel::DecodeSilenceState(input);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = vantrel::EncodeSilenceState(*decoded);
  auto again = vantrel::DecodeSilenceState(once);
  if (!again.ok() || !(*again == *decoded)) std::abort();
  return 0;
}
