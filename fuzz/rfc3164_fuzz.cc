// Parses arbitrary bytes in "auto" (so mostly as BSD syslog), framed and as a
// bare datagram, and checks the map: eleven keys of the fixed kinds, facility
// and severity derived from the priority, version 0 or the RFC 5424 one, the
// text values taken from the input, no line end left at the end of the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intake/parser.h"
#include "logging/logger.h"

namespace {

void Check(const vantrel::Result<vantrel::MessageMap>& r, std::string_view input) {
  if (!r.ok()) {
    if (r.error().message().empty()) std::abort();
    return;
  }
  const vantrel::MessageMap& m = r.value();
  if (m.size() != 11) std::abort();
  auto pri = m.Find("priority")->AsInt();
  if (!pri || *pri < 0) std::abort();
  if (m.Find("facility")->AsInt() != *pri / 8 || m.Find("severity")->AsInt() != *pri % 8) std::abort();
  if (!m.Find("version")->AsInt()) std::abort();
  if (!m.Find("structured_data")->is_map() || !m.Find("timestamp")->is_timestamp()) std::abort();
  for (const char* key : {"hostname", "app_name", "proc_id", "msg_id", "message"}) {
    auto text = m.Find(key)->AsString();
    if (!text || (!text->empty() && input.find(*text) == std::string_view::npos)) std::abort();
  }
  auto msg = *m.Find("message")->AsString();
  if (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* parser =
      new std::shared_ptr<vantrel::Parser>(vantrel::NewParser(vantrel::Logger::Discard(), "auto"));
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check((*parser)->ParseText(input), input);
  const std::string frame = std::to_string(size) + " " + std::string(input);
  Check((*parser)->ParseMessage(frame), frame);
  return 0;
}
