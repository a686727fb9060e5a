#include "intake/frame_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using R = FrameScanner::Result;

// Drains the scanner: frames as text, "<oversized>", "<error>"; stops at nothing or an error.
std::vector<std::string> Drain(FrameScanner& s) {
  std::vector<std::string> out;
  while (true) {
    auto n = s.NextFrame();
    if (n.result == R::kNothing) break;
    if (n.result == R::kFrame) out.emplace_back(n.frame);
    if (n.result == R::kLine) out.emplace_back("L:" + std::string(n.frame));
    if (n.result == R::kTruncatedLine) out.emplace_back("T:" + std::string(n.frame));
    if (n.result == R::kOversized) out.emplace_back("<oversized>");
    if (n.result == R::kFramingError) {
      out.emplace_back("<error>");
      break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  int64_t limit;
  std::string input;
  std::vector<std::string> want;
  size_t pendingAfter;
};

TEST(FrameScannerTest, SingleAppendTable) {
  const std::vector<Case> cases = {
      {"two frames", 0, "5 hello6 world!", {"5 hello", "6 world!"}, 0},
      {"half frame waits", 0, "5 hel", {}, 5},
      {"digits only wait", 0, "12", {}, 2},
      {"ten digits wait", 0, "9999999999", {}, 10},
      {"eleven digits fail", 0, "99999999999", {"<error>"}, 11},
      {"zero length", 0, "0 ", {"0 "}, 0},
      {"leading zeros", 0, "007 abcdefg", {"007 abcdefg"}, 0},
      {"line feed after frame", 0, "5 hello\n", {"5 hello", "<error>"}, 1},
      {"no length prefix", 0, "<34>1 - - - - - -", {"<error>"}, 17},
      {"letter after digit", 0, "5x", {"<error>"}, 2},
      {"body holds digits and line feeds", 0, "6 1 2\n3 ", {"6 1 2\n3 "}, 0},
      {"limit: body equal to limit accepted", 10, "10 0123456789", {"10 0123456789"}, 0},
      {"limit: oversized whole", 10, "11 0123456789A2 ok", {"<oversized>", "2 ok"}, 0},
      {"limit: ten digits, no limit, waits", -1, "9999999999 abc", {}, 14},
      {"limit: ten digits dropped by default limit", 65536, "9999999999 abc", {"<oversized>"}, 0},
  };
  for (const Case& c : cases) {
    FrameScanner s(c.limit);
    s.Append(c.input);
    EXPECT_EQ(Drain(s), c.want) << c.name;
    EXPECT_EQ(s.Pending(), c.pendingAfter) << c.name;
  }
}

TEST(FrameScannerTest, HalfFrameCompletesOnNextAppend) {
  FrameScanner s(0);
  s.Append("5 hel");
  EXPECT_EQ(s.NextFrame().result, R::kNothing);
  EXPECT_EQ(s.Pending(), 5u);
  s.Append("lo");
  auto n = s.NextFrame();
  ASSERT_EQ(n.result, R::kFrame);
  EXPECT_EQ(n.frame, "5 hello");
  EXPECT_EQ(s.NextFrame().result, R::kNothing);
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(FrameScannerTest, OversizedBodyIsDroppedAsItArrives) {
  FrameScanner s(10);
  s.Append("20 abc");
  EXPECT_EQ(s.NextFrame().result, R::kOversized);
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(s.DiscardCount(), 17u);
  s.Append("0123456789");  // 10 of the 17
  EXPECT_EQ(s.NextFrame().result, R::kNothing);
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(s.DiscardCount(), 7u);
  s.Append("01234562 ok");  // the last 7, then a frame
  EXPECT_EQ(Drain(s), std::vector<std::string>{"2 ok"});
  EXPECT_EQ(s.DiscardCount(), 0u);
}

// Every split point of a stream yields the same frames as one append.
TEST(FrameScannerTest, ByteAtATimeMatchesOneAppend) {
  const std::string stream = "5 hello6 world!0 12 abcdefghijkl3 xyz";
  FrameScanner whole(0);
  whole.Append(stream);
  const auto want = Drain(whole);
  for (size_t chunk : {1u, 2u, 3u, 7u}) {
    FrameScanner s(0);
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      s.Append(stream.substr(i, chunk));
      for (auto& f : Drain(s)) got.push_back(f);
    }
    EXPECT_EQ(got, want) << "chunk " << chunk;
  }
}

// The direct-read interface behaves as Append and keeps memory to the
// unfinished tail: a long stream of frames does not grow the buffer.
TEST(FrameScannerTest, WritableTailReusesStorage) {
  FrameScanner s(100);
  const std::string frame = "20 abcdefghijklmnopqrst";
  size_t frames = 0;
  size_t maxTail = 0;
  for (int round = 0; round < 10000; ++round) {
    auto tail = s.WritableTail(64);
    maxTail = std::max(maxTail, tail.size());
    // Write 17 bytes per round so frames straddle reads.
    size_t n = 17;
    for (size_t i = 0; i < n; ++i) tail[i] = frame[(static_cast<size_t>(round) * 17 + i) % frame.size()];
    s.Commit(n);
    for (auto& f : Drain(s)) {
      EXPECT_EQ(f, frame);
      ++frames;
    }
  }
  EXPECT_EQ(frames, 10000u * 17 / frame.size());
  EXPECT_LE(maxTail, 65536u);  // one read's worth; never grows
}

// Trim leaves an idle scanner without a read buffer, or with one just the
// size of an unfinished message; scanning goes on as before afterwards, also
// in the middle of an oversized body being dropped.
TEST(FrameScannerTest, TrimKeepsOnlyTheUnfinishedMessage) {
  FrameScanner s(10);
  auto tail = s.WritableTail(64);
  const std::string first = "5 hello3 ab";
  first.copy(tail.data(), first.size());
  s.Commit(first.size());
  EXPECT_EQ(Drain(s), std::vector<std::string>{"5 hello"});
  EXPECT_GE(s.Capacity(), 65536u);
  s.Trim();
  EXPECT_EQ(s.Pending(), 4u);
  EXPECT_EQ(s.Capacity(), 4u);
  s.Append("c12 abc");
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"3 abc", "<oversized>"}));
  s.Trim();
  EXPECT_EQ(s.Capacity(), 0u);
  EXPECT_EQ(s.DiscardCount(), 9u);
  s.Append("ddddddddd4 wxyz");
  s.Trim();  // a pending whole frame is kept as it is
  EXPECT_EQ(Drain(s), (std::vector<std::string>{"4 wxyz"}));
  s.Trim();
  EXPECT_EQ(s.Capacity(), 0u);
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(FrameScannerTest, FramingErrorText) {
  EXPECT_EQ(FrameScanner::FramingError().message(), "corrupt octet-counted framing");
}

// Auto framing: the first byte picks frames or lines for the whole stream.
// Each input is fed in one piece and, byte by byte, with the same results;
// "finish" is what Finish gives at the end of the stream.
TEST(FrameScannerTest, AutoFramingTable) {
  struct LineCase {
    const char* name;
    int64_t limit;
    std::string input;
    std::vector<std::string> want;
    std::string finish;
  };
  const std::vector<LineCase> cases = {
      {"digit: frames", 0, "5 hello", {"5 hello"}, ""},
      {"lines by LF", 0, "<13>a\n<13>b\n", {"L:<13>a", "L:<13>b"}, ""},
      {"CR before LF removed", 0, "<13>a\r\n<13>b\r\n", {"L:<13>a", "L:<13>b"}, ""},
      {"inner CR kept", 0, "<13>a\rb\n", {"L:<13>a\rb"}, ""},
      {"NUL ends a line", 0, std::string("<13>a\0<13>b\0", 12), {"L:<13>a", "L:<13>b"}, ""},
      {"blank lines skipped", 0, "<13>a\n\n\r\n<13>b\n", {"L:<13>a", "L:<13>b"}, ""},
      {"unended last line at the end", 0, "<13>a\n<13>b", {"L:<13>a"}, "L:<13>b"},
      {"a lone CR at the end is nothing", 0, "<13>a\n\r", {"L:<13>a"}, ""},
      {"digits inside lines stay lines", 0, "<13>a\n12 x\n", {"L:<13>a", "L:12 x"}, ""},
      {"long line cut, rest dropped", 6, "<13>abcdefgh\n<13>x\n", {"T:<13>ab", "L:<13>x"}, ""},
      {"line of exactly the limit", 6, "<13>ab\n", {"L:<13>ab"}, ""},
      {"unended long line cut once", 4, "<13>abcdefgh", {"T:<13>"}, ""},
      {"other first byte: error", 0, "hello\n", {"<error>"}, ""},
      {"TLS handshake: error", 0, "\x16\x03\x01", {"<error>"}, ""},
  };
  for (const LineCase& c : cases) {
    for (bool bytewise : {false, true}) {
      FrameScanner s(c.limit, FrameScanner::Framing::kAuto);
      std::vector<std::string> got;
      if (bytewise) {
        for (char ch : c.input) {
          s.Append(std::string_view(&ch, 1));
          for (std::string& f : Drain(s)) got.push_back(std::move(f));
          if (!got.empty() && got.back() == "<error>") break;
        }
      } else {
        s.Append(c.input);
        got = Drain(s);
      }
      EXPECT_EQ(got, c.want) << c.name << (bytewise ? " (byte by byte)" : "");
      if (!got.empty() && got.back() == "<error>") continue;
      const FrameScanner::Next last = s.Finish();
      std::string finish;
      if (last.result == R::kLine) finish = "L:" + std::string(last.frame);
      if (last.result == R::kTruncatedLine) finish = "T:" + std::string(last.frame);
      EXPECT_EQ(finish, c.finish) << c.name << (bytewise ? " (byte by byte)" : "");
    }
  }
}

// The default framing reads "<" as a broken frame and remembers the byte, so
// the server can say what the sender probably speaks.
TEST(FrameScannerTest, OctetCountedRemembersFirstByte) {
  FrameScanner s(0);
  EXPECT_EQ(s.FirstByte(), -1);
  s.Append("<13>hello\n");
  EXPECT_EQ(Drain(s), std::vector<std::string>{"<error>"});
  EXPECT_EQ(s.FirstByte(), '<');
  EXPECT_EQ(s.mode(), FrameScanner::Mode::kOctetCounted);
}

}  // namespace
}  // namespace vantrel
