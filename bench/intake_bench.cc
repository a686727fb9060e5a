// Intake hot path on one core: frame scanner + RFC 5424 parser + message map,
// on realistic 150-300 byte messages, read in 64 KiB chunks as from a socket.
#include <benchmark/benchmark.h>

#include <cstring>

#include "corpus.h"
#include "intake/frame_scanner.h"
#include "intake/parser.h"
#include "logging/logger.h"

namespace vantrel {
namespace {

// Built on the first call, which both callers make before their timed loop, and shared afterwards,
// so neither generating nor framing the messages is timed.
const std::string& Stream() {
  static const std::string s = bench::Framed(bench::SyslogMessages(5000));
  return s;
}

void BM_ScanParseMap(benchmark::State& state) {
  const std::string& stream = Stream();
  auto parser = NewParser(Logger::Discard());
  int64_t messages = 0, bytes = 0;
  for (auto _ : state) {
    // A new scanner for each pass, so that no bytes of the previous pass are left in it.
    FrameScanner scanner(65536);
    for (size_t off = 0; off < stream.size(); off += 65536) {
      const size_t n = std::min<size_t>(65536, stream.size() - off);
      // The order matters: ask for room, fill it, then commit exactly the n bytes copied. A chunk
      // may end inside a frame, whose rest then arrives with the next chunk.
      auto tail = scanner.WritableTail(n);
      std::memcpy(tail.data(), stream.data() + off, n);
      scanner.Commit(n);
      while (true) {
        auto next = scanner.NextFrame();
        // Any result but a frame ends the inner loop and leads to the next chunk.
        if (next.result != FrameScanner::Result::kFrame) break;
        auto m = parser->ParseMessage(next.frame);
        benchmark::DoNotOptimize(m);
        ++messages;
      }
    }
    bytes += static_cast<int64_t>(stream.size());
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ScanParseMap)->Unit(benchmark::kMillisecond);

void BM_ScannerOnly(benchmark::State& state) {
  const std::string& stream = Stream();
  int64_t messages = 0;
  for (auto _ : state) {
    FrameScanner scanner(65536);
    // The whole stream goes in at once, so unlike in BM_ScanParseMap no frame is split between two
    // chunks.
    scanner.Append(stream);
    while (scanner.NextFrame().result == FrameScanner::Result::kFrame) ++messages;
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScannerOnly)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const auto msgs = bench::SyslogMessages(1000);
  std::vector<std::string> frames;
  // The frames keep their octet count, as in the stream: a 200-byte message starts with "200 <".
  for (const auto& m : msgs) frames.push_back(std::to_string(m.size()) + " " + m);
  Rfc5424Parser p;
  // One result object serves all parses, so its construction is not timed.
  SyslogMessage out;
  size_t i = 0;
  for (auto _ : state) {
    Error e = p.Parse(frames[i++ % frames.size()], out);
    benchmark::DoNotOptimize(e);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly);

}  // namespace
}  // namespace vantrel
