/*
 * Pins down the byte format of buffer files by calling the codec functions directly, with no files
 * or shared state. Messages go through the encoder to a JSON array of base64 strings and back
 * through a more lenient decoder. Base64 and gzip are then tested alone, since a compressed file
 * wraps that same array. Most checks compare exact text, so a change of format or error wording
 * fails here.
 */
#include "buffer/buffer_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace vantrel {
namespace {

TEST(BufferFileTest, EncodesBase64ArrayWithoutSpaces) {
  EXPECT_EQ(EncodeBufferContent(std::vector<std::string>{}), "[]");
  // The explicit length 3 keeps the zero byte, which would otherwise end the literal.
  EXPECT_EQ(EncodeBufferContent(std::vector<std::string>{"a", "bc", std::string("\xff\x00\x01", 3)}),
            R"(["YQ==","YmM=","/wAB"])");
}

TEST(BufferFileTest, ReadsTolerantly) {
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  // An element that is a valid base64 string is decoded; anything else is kept as its raw JSON
  // text, inner spaces included. "YQ" lacks its padding, so it comes back with its quotes.
  const Case cases[] = {
      {R"(["YQ==","YmM="])", {"a", "bc"}},
      {"null", {}},
      {"[]", {}},
      {" [ \"YQ==\" ,\n {\"channel\":\"#x\",  \"text\":\"y\"} ] ", {"a", R"({"channel":"#x",  "text":"y"})"}},
      {R"(["not base64!","YQ"])", {R"("not base64!")", R"("YQ")"}},
      {R"([42,true,null,-1.5e3])", {"42", "true", "null", "-1.5e3"}},
      {R"(["a\"b]",[1,[2,"]"]],{"k":"}"}])", {R"("a\"b]")", R"([1,[2,"]"]])", R"({"k":"}"})"}},
      {R"(["eyJ0ZXh0IjoieCJ9"])", {R"({"text":"x"})"}},
      {R"([""])", {""}},
  };
  for (const auto& c : cases) {
    auto got = DecodeBufferContent(c.content);
    ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
  // Only a complete array or null is accepted, with nothing after it.
  for (std::string bad : {"", "not json", "{}", "\"YQ==\"", "[1,", "[1] x"}) {
    EXPECT_FALSE(DecodeBufferContent(bad).ok()) << bad;
  }
}

TEST(BufferFileTest, Base64RoundTripAndStrictness) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 7, 14 up to 63 leave every remainder modulo 3, so no, one and two padding signs all
  // occur.
  for (size_t n = 0; n < 10; ++n) {
    std::string out;
    ASSERT_TRUE(Base64Decode(Base64Encode(all.substr(0, n * 7)), out));
    EXPECT_EQ(out, all.substr(0, n * 7));
  }
  std::string out;
  for (std::string bad : {"YQ=", "Y===", "YQ==YQ==", "Y Q==", "YQ-_", "=YQ="}) {
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
}

TEST(BufferFileTest, GzipHasFixedHeaderAndRoundTrips) {
  const std::string content = R"(["YQ==","YmM="])";
  auto z = GzipCompress(content);
  ASSERT_TRUE(z.ok());
  const unsigned char want[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x04, 0xff};
  ASSERT_GE(z->size(), sizeof want);
  // The size check above keeps this loop inside the output.
  for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(static_cast<unsigned char>((*z)[i]), want[i]) << i;
  auto back = GzipDecompress(*z);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, content);
  EXPECT_FALSE(GzipDecompress(z->substr(0, z->size() / 2)).ok());
  EXPECT_FALSE(GzipDecompress("plain text").ok());
  // Concatenated members are one stream; anything else after a member is not.
  EXPECT_EQ(GzipDecompress(*z + *z).value(), content + content);
  EXPECT_FALSE(GzipDecompress(*z + "trailing").ok());
}

TEST(BufferFileTest, GzipContentOverTheBoundIsAnErrorNotACut) {
  const std::string content(1 << 20, 'x');
  const std::string z = GzipCompress(content).value();
  // The bound is inclusive: 1048576 bytes pass at a limit of 1048576 and fail at 1048575.
  EXPECT_EQ(GzipDecompress(z, content.size()).value(), content);
  auto cut = GzipDecompress(z, content.size() - 1);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "gzip: content larger than 1048575 bytes");
}

TEST(BufferFileTest, GzipReadsInputPastFourGiB) {
  // A member followed by 4 GiB of bytes that are not gzip: all of it is
  // read, so the stream is refused instead of ending after the member. The
  // mapping is never written past the member, so it costs no memory.
  const std::string member = GzipCompress("hello").value();
  // Adding exactly 2^32 means a length cut to 32 bits would equal member.size(), and decoding
  // would wrongly succeed with "hello".
  const size_t size = member.size() + (size_t{1} << 32);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, member.data(), member.size());
  auto r = GzipDecompress(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  ASSERT_FALSE(r.ok()) << "read only the first " << r.value().size() << " bytes";
  EXPECT_EQ(r.error().message(), "gzip: incorrect header check");
}

}  // namespace
}  // namespace vantrel
