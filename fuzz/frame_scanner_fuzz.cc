// Feeds arbitrary bytes to the frame scanner twice, whole and in pieces whose
// sizes come from the input, in either framing (also from the input), and
// checks that both give the same results including the unended last line,
// that every frame is "<digits> <body>" of the announced length, that no line
// holds a line end or exceeds the limit, and that the scanner never holds
// more than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "intake/frame_scanner.h"

namespace {

using vantrel::FrameScanner;

int64_t g_limit = 0;

void CheckLine(std::string_view line, bool truncated) {
  if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos) std::abort();
  if (g_limit > 0 && line.size() > static_cast<size_t>(g_limit)) std::abort();
  if (truncated && (g_limit <= 0 || line.size() != static_cast<size_t>(g_limit))) std::abort();
  if (!truncated && line.empty()) std::abort();
}

// Results as text: "F:<frame>", "L:<line>", "T:<line>", "O", "E". Stops at
// the first error.
void Drain(FrameScanner& s, std::vector<std::string>& out, bool& failed) {
  while (!failed) {
    auto n = s.NextFrame();
    switch (n.result) {
      case FrameScanner::Result::kNothing:
        return;
      case FrameScanner::Result::kLine:
        CheckLine(n.frame, false);
        out.emplace_back("L:" + std::string(n.frame));
        break;
      case FrameScanner::Result::kTruncatedLine:
        CheckLine(n.frame, true);
        out.emplace_back("T:" + std::string(n.frame));
        break;
      case FrameScanner::Result::kOversized:
        out.emplace_back("O");
        break;
      case FrameScanner::Result::kFramingError:
        out.emplace_back("E");
        failed = true;
        return;
      case FrameScanner::Result::kFrame: {
        std::string_view f = n.frame;
        size_t d = 0;
        uint64_t len = 0;
        while (d < f.size() && f[d] >= '0' && f[d] <= '9') len = len * 10 + static_cast<uint64_t>(f[d++] - '0');
        if (d == 0 || d > 10 || d >= f.size() || f[d] != ' ' || f.size() - d - 1 != len) std::abort();
        out.emplace_back("F:" + std::string(f));
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: frame limit (0 = none); second: piece size and, in its top
  // bit, the framing.
  const int64_t limit = data[0] % 4 == 0 ? 0 : static_cast<int64_t>(data[0]);
  g_limit = limit;
  const size_t piece = static_cast<size_t>(data[1] % 16) + 1;
  const auto framing = (data[1] & 0x80) != 0 ? FrameScanner::Framing::kAuto : FrameScanner::Framing::kOctetCounted;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> whole, pieces;
  bool failedWhole = false, failedPieces = false;
  FrameScanner a(limit, framing);
  a.Append(input);
  Drain(a, whole, failedWhole);
  if (a.Pending() > input.size()) std::abort();

  FrameScanner b(limit, framing);
  for (size_t off = 0; off < input.size() && !failedPieces; off += piece) {
    std::string_view chunk = input.substr(off, piece);
    auto tail = b.WritableTail(chunk.size());
    if (tail.size() < chunk.size()) std::abort();
    for (size_t i = 0; i < chunk.size(); ++i) tail[i] = chunk[i];
    b.Commit(chunk.size());
    Drain(b, pieces, failedPieces);
    if (b.Pending() > input.size()) std::abort();
  }
  if (whole != pieces || failedWhole != failedPieces) std::abort();
  if (!failedWhole) {
    const FrameScanner::Next lastA = a.Finish();
    const FrameScanner::Next lastB = b.Finish();
    if (lastA.result != lastB.result || lastA.frame != lastB.frame) std::abort();
    if (lastA.result != FrameScanner::Result::kNothing) {
      CheckLine(lastA.frame, lastA.result == FrameScanner::Result::kTruncatedLine);
    }
  }
  return 0;
}
