/*
 * Converts lists of messages to and from the content of a buffer file, and wraps or unwraps that
 * content as gzip. Encoding puts each message through base64 into one JSON array. Decoding parses
 * with simdjson and also cuts the raw text into element spans, so that an element which does not
 * decode as base64 can be returned as its own source text. The gzip functions loop over zlib with
 * a fixed output buffer and feed the input in pieces. No state is kept between calls.
 */
#include "buffer/buffer_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <simdjson.h>

namespace vantrel {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns every 3 bytes into 4 characters of 6 bits each, high bits first. A tail of 1 or 2 bytes is
// padded with = to a full group: the byte M (0x4D) gives TQ==.
std::string Encode(std::string_view in, const char* alphabet) {
  std::string out((in.size() + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

// Value of each byte in the standard alphabet; -1 for the others.
struct StdTable {
  int8_t v[256];
  constexpr StdTable() : v() {
    for (int c = 0; c < 256; ++c) v[c] = -1;
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kStd[k])] = static_cast<int8_t>(k);
  }
};
constexpr StdTable kStdValue;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte ranges of the top-level elements of a JSON array that a parser
// has already accepted, white space around each element trimmed.
std::vector<std::string_view> ElementSpans(std::string_view s) {
  // Precondition: the text has parsed as JSON, so brackets match and strings end. For [ 1 ,
  // {"a":[2,3]} ] the result is the two spans 1 and {"a":[2,3]}; the inner comma is at depth 2 and
  // does not split.
  std::vector<std::string_view> spans;
  size_t i = 0;
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '[') return spans;
  ++i;
  int depth = 0;
  size_t start = std::string_view::npos;
  auto close_span = [&](size_t end) {
    if (start == std::string_view::npos) return;
    size_t e = end;
    while (e > start && IsJsonSpace(s[e - 1])) --e;
    spans.push_back(s.substr(start, e - start));
    start = std::string_view::npos;
  };
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (start == std::string_view::npos && depth == 0) {
      if (IsJsonSpace(c)) continue;
      if (c == ']') break;
      if (c == ',') continue;
      start = i;
    }
    if (c == '"') {
      // Brackets and commas inside a string are text, so the whole string is skipped. A backslash
      // takes the next byte with it, so that an escaped quote does not end the string.
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) {  // the closing bracket of the array itself
        close_span(i);
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      close_span(i);
    }
  }
  return spans;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL); }

bool Base64Decode(std::string_view text, std::string& out) {
  std::string clean;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean.push_back(c);
    }
    text = clean;
  }
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && p[i + 3] == '=') pad = p[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = kStdValue.v[p[i + k]];
      if (v < 0) return false;  // also "=" anywhere but the end
      // The four values land at bits 18, 12, 6 and 0. For TQ== they are 19 and 16 with two pads,
      // so n is 0x4D0000 and its top byte is M.
      n |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    *o++ = static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) *o++ = static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(n & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

namespace {

template <typename Container>
std::string EncodeContent(const Container& messages) {
  // Two brackets, and per message its base64 length plus two quotes and a comma. One message of 1
  // byte reserves 2 + 4 + 3 = 9 and uses 8, as the first has no comma.
  size_t total = 2;
  for (const auto& m : messages) total += (m.size() + 2) / 3 * 4 + 3;
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out += Encode(messages[i], kStd);  // the base64 alphabet needs no escaping
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string EncodeBufferContent(const std::vector<std::string>& messages) { return EncodeContent(messages); }
std::string EncodeBufferContent(const std::deque<std::string>& messages) { return EncodeContent(messages); }

Result<std::vector<std::string>> DecodeBufferContent(std::string_view content) {
  simdjson::dom::parser parser;
  // simdjson reads beyond the end of its input, so it gets a padded copy; the spans below point
  // into content itself.
  simdjson::padded_string padded(content);
  simdjson::dom::element doc;
  if (auto err = parser.parse(padded).get(doc)) {
    return Error::New(std::string(simdjson::error_message(err)));
  }
  std::vector<std::string> messages;
  if (doc.is_null()) return messages;
  simdjson::dom::array arr;
  if (doc.get_array().get(arr)) return Error::New("buffer file content is not a JSON array");
  const std::vector<std::string_view> spans = ElementSpans(content);
  // spans[k] is read below for the k-th parsed element, so both walks must agree on the count.
  if (spans.size() != arr.size()) return Error::New("buffer file array elements cannot be delimited");
  messages.reserve(spans.size());
  size_t k = 0;
  for (simdjson::dom::element el : arr) {
    std::string_view str;
    std::string decoded;
    if (!el.get_string().get(str) && Base64Decode(str, decoded)) {
      messages.push_back(std::move(decoded));
    } else {
      // The span keeps the quotes: "hello" has 5 characters, is not base64, and becomes a message
      // of 7 bytes. A number 42 becomes the text 42.
      messages.emplace_back(spans[k]);
    }
    ++k;
  }
  return messages;
}

namespace {

// zlib counts in uInt (32 bits): larger inputs are handed over in pieces.
constexpr size_t kZlibChunk = size_t{1} << 30;
constexpr size_t kOutChunk = 64 * 1024;

// Moves the next piece of `rest` into the stream's input.
void FeedInput(z_stream& zs, std::string_view& rest) {
  // Call only with avail_in at 0, since the previous input pointer is replaced. The bytes are not
  // copied, so the viewed data must outlive the stream's use of it.
  const size_t n = std::min(rest.size(), kZlibChunk);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
  zs.avail_in = static_cast<uInt>(n);
  rest.remove_prefix(n);
}

}  // namespace

Result<std::string> GzipCompress(std::string_view content) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("cannot start gzip compression");
  }
  // zlib keeps a pointer to this header until it is written, so it has to live across the deflate
  // calls.
  gz_header head;
  std::memset(&head, 0, sizeof head);
  head.time = 0;
  head.os = 255;  // unknown; the extra-flags byte is 4 (fastest) at level 1
  deflateSetHeader(&zs, &head);
  std::string out;
  out.reserve(content.size() / 2 + 64);
  std::string_view rest = content;
  char buf[kOutChunk];
  int rc = Z_OK;
  do {
    if (zs.avail_in == 0) FeedInput(zs, rest);
    // Z_FINISH may be given only once the last piece is in the stream; from then on the loop
    // repeats until all output is drained.
    const int flush = rest.empty() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, flush);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in == 0 && !rest.empty()));
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip compression failed");
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t maxBytes) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("cannot start gzip decompression");
  std::string out;
  std::string_view rest = data;
  char buf[kOutChunk];
  FeedInput(zs, rest);
  for (;;) {
    if (zs.avail_in == 0 && !rest.empty()) FeedInput(zs, rest);
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    // out never exceeds maxBytes, so the subtraction cannot wrap below zero. With maxBytes 100 and
    // 90 held, 10 more pass and 11 fail.
    if (produced > maxBytes - out.size()) {
      inflateEnd(&zs);
      return Error::New("gzip: content larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && rest.empty()) break;
      inflateReset(&zs);  // another gzip member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && !rest.empty()) continue;  // the next piece
    if (rc != Z_OK) {
      inflateEnd(&zs);
      // The input ran out before the end of a member; empty data ends here as well.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Error::New("unexpected EOF");
      return Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace vantrel
