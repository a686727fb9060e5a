// The buffer file format: one JSON array whose elements are the standard
// base64 encodings of the messages, oldest first, optionally as one gzip
// stream (deflate level 1, no name, no comment, modification time 0, OS byte
// 255). Reading is tolerant: a null counts as an empty array, and an element
// that is not a base64 string stands for its own JSON text, byte for byte as
// in the file. Pure functions used by the disk buffer; thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vantrel {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64 with padding; line breaks are skipped. False when
// `text` is not valid base64.
bool Base64Decode(std::string_view text, std::string& out);
// URL-safe base64 (RFC 4648 section 5) with padding.
std::string Base64URLEncode(std::string_view bytes);

// The content of a buffer file: "[" + quoted base64 elements + "]", no spaces.
std::string EncodeBufferContent(const std::vector<std::string>& messages);
std::string EncodeBufferContent(const std::deque<std::string>& messages);
// Reads a buffer file's content (already decompressed) into messages.
Result<std::vector<std::string>> DecodeBufferContent(std::string_view content);

// The whole of `content` as one gzip stream at level 1 with the fixed header.
// Any length: zlib's 32-bit counters are fed in pieces.
Result<std::string> GzipCompress(std::string_view content);
// Decompresses one gzip stream (concatenated members are read too). Content
// longer than `maxBytes` is an error, never a cut.
Result<std::string> GzipDecompress(std::string_view data, size_t maxBytes = SIZE_MAX);

}  // namespace vantrel
