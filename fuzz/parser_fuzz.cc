// Parses arbitrary bytes as a frame (and, framed with their own length, as a
// message) and checks the map: eleven keys, facility and severity derived
// from the priority, message bytes taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intake/parser.h"
#include "logging/logger.h"

namespace {

void Check(const vantrel::Parser& parser, std::string_view frame) {
  auto r = parser.ParseMessage(frame);
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  const vantrel::MessageMap& m = r.value();
  if (m.size() != 11) std::abort();
  auto pri = m.Find("priority")->AsInt();
  if (!pri || *pri < 0) std::abort();
  if (m.Find("facility")->AsInt() != *pri / 8 || m.Find("severity")->AsInt() != *pri % 8) std::abort();
  if (!m.Find("structured_data")->is_map() || !m.Find("timestamp")->is_timestamp()) std::abort();
  auto msg = m.Find("message")->AsString();
  if (!msg || (!msg->empty() && frame.find(*msg) == std::string_view::npos)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* parser = new std::shared_ptr<vantrel::Parser>(vantrel::NewParser(vantrel::Logger::Discard()));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(**parser, input);
  Check(**parser, std::to_string(size) + " " + std::string(input));
  return 0;
}
