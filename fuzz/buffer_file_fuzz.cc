// Reads arbitrary bytes as a buffer file, plain and as gzip, as the disk
// buffer does at start and on replay. Whatever decodes must encode to a file
// that decodes to the same messages; any bytes must survive a gzip round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/buffer_file.h"

namespace {

// Large enough for every seed, small enough that a gzip bomb stays cheap.
constexpr size_t kMaxContent = size_t{16} << 20;

void CheckContent(std::string_view content) {
  auto messages = vantrel::DecodeBufferContent(content);
  if (!messages.ok()) {
    if (messages.error().message().empty()) std::abort();
    return;
  }
  const std::string encoded = vantrel::EncodeBufferContent(*messages);
  auto again = vantrel::DecodeBufferContent(encoded);
  if (!again.ok() || *again != *messages) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckContent(input);
  auto plain = vantrel::GzipDecompress(input, kMaxContent);
  if (plain.ok()) {
    CheckContent(*plain);
  } else if (plain.error().message().empty()) {
    std::abort();
  }
  auto z = vantrel::GzipCompress(input);
  if (!z.ok()) std::abort();
  auto back = vantrel::GzipDecompress(*z);
  if (!back.ok() || *back != input) std::abort();
  return 0;
}
