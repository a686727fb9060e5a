#include "buffer/buffer_file.h"

#include <zlib.h>

#include <cstring>

#include <simdjson.h>

namespace vantrel {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte ranges of the top-level elements of a JSON array that a parser
// has already accepted, white space around each element trimmed.
std::vector<std::string_view> ElementSpans(std::string_view s) {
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
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        if (!last || k < 2) return false;
        ++pad;
        v[k] = 0;
      } else {
        if (pad > 0) return false;  // data after padding
        v[k] = StdValue(c);
        if (v[k] < 0) return false;
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

namespace {

template <typename Container>
std::string EncodeContent(const Container& messages) {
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
  if (spans.size() != arr.size()) return Error::New("buffer file array elements cannot be delimited");
  messages.reserve(spans.size());
  size_t k = 0;
  for (simdjson::dom::element el : arr) {
    std::string_view str;
    std::string decoded;
    if (!el.get_string().get(str) && Base64Decode(str, decoded)) {
      messages.push_back(std::move(decoded));
    } else {
      messages.emplace_back(spans[k]);
    }
    ++k;
  }
  return messages;
}

Result<std::string> GzipCompress(std::string_view content) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 + 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("cannot start gzip compression");
  }
  gz_header head;
  std::memset(&head, 0, sizeof head);
  head.time = 0;
  head.os = 255;  // unknown; the extra-flags byte is 4 (fastest) at level 1
  deflateSetHeader(&zs, &head);
  std::string out;
  out.resize(deflateBound(&zs, content.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip compression failed");
  out.resize(produced);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("cannot start gzip decompression");
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another gzip member follows
      continue;
    }
    if (rc != Z_OK) {
      inflateEnd(&zs);
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Error::New("unexpected EOF");
      return Error::New(std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data"));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace vantrel
