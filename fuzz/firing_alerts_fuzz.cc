// Reads arbitrary bytes as the Alertmanager output's firing-alert file.
// Whatever is accepted must write back to a file that reads as the same
// alerts, byte for byte after one round; a refusal always says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "output/alertmanager/firing_alerts.h"

namespace {

std::vector<std::shared_ptr<const vantrel::Notification>> Shared(std::vector<vantrel::Notification> in) {
  std::vector<std::shared_ptr<const vantrel::Notification>> out;
  for (auto& n : in) out.push_back(std::make_shared<const vantrel::Notification>(std::move(n)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = vantrel::DecodeFiringAlerts(input);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = vantrel::EncodeFiringAlerts(Shared(std::move(decoded).value()));
  auto again = vantrel::DecodeFiringAlerts(once);
  if (!again.ok()) std::abort();
  if (vantrel::EncodeFiringAlerts(Shared(std::move(again).value())) != once) std::abort();
  return 0;
}
