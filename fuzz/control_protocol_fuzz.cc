// Reads arbitrary bytes as a control socket request. A refused request has an
// error text; an accepted one encodes to a request that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/silence/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = vantrel::ParseControlRequest(input);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) std::abort();
    if (vantrel::ControlErrorReply(parsed.error().message()).empty()) std::abort();
    return 0;
  }
  auto again = vantrel::ParseControlRequest(vantrel::EncodeControlRequest(*parsed));
  if (!again.ok() || again->kind != parsed->kind || !(again->silence == parsed->silence) || again->id != parsed->id) {
    std::abort();
  }
  return 0;
}
