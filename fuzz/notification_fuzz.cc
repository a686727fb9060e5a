// Reads arbitrary bytes as a notification, as the replay of the disk buffer
// does. Whatever is accepted must write back to JSON that reads as the same
// notification and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "output/notification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto n = vantrel::Notification::FromJson(input);
  if (!n.ok()) {
    if (n.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = n->ToJson();
  auto again = vantrel::Notification::FromJson(once);
  if (!again.ok() || !(*again == *n)) std::abort();
  if (again->ToJson() != once) std::abort();
  return 0;
}
