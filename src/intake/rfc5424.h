// A small, strict RFC 5424 parser for one octet-counted frame: "<count> " then
// exactly <count> bytes of HEADER SP STRUCTURED-DATA [SP MSG]. Results are
// views into the frame (valid while the frame is), except PARAM-VALUEs with
// escapes, which are unescaped into the instance's scratch storage (valid until
// the instance parses again). An instance is used by one thread at a time; the
// syslog Parser (intake/parser.h) lends instances out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"

namespace vantrel {

struct SDParam {
  std::string_view name;
  std::string_view value;  // unescaped
};

struct SDElement {
  std::string_view id;
  size_t firstParam = 0;  // index into SyslogMessage::params
  size_t paramCount = 0;
};

// The parts of one message. Priority and version are not range-limited.
struct SyslogMessage {
  int64_t priority = 0;
  int64_t version = 0;
  bool hasTimestamp = false;  // false for the nil value "-"
  Timestamp timestamp;
  std::string_view hostname;  // "" for "-", likewise the next three
  std::string_view appName;
  std::string_view procID;
  std::string_view msgID;
  std::vector<SDElement> elements;  // in message order; empty for "-"
  std::vector<SDParam> params;
  bool hasMessage = false;
  std::string_view message;  // every byte after the blank that ends the structured data
};

class Rfc5424Parser {
 public:
  // Parses `frame` into `out` (which is cleared first; its vectors keep their
  // capacity). Errors carry the texts of the log format table:
  // "log message does not conform the logging format", "PRI header not a valid
  // priority string", "protocol version string invalid", "timestamp does not
  // conform the logging format", "structured data does not conform the format",
  // "log message is shorter than the provided length".
  Error Parse(std::string_view frame, SyslogMessage& out);
  // The same for one message without the octet count (a datagram, a line):
  // `message` is the whole HEADER SP STRUCTURED-DATA [SP MSG]. An empty text
  // is "log message is shorter than the provided length".
  Error ParseBody(std::string_view message, SyslogMessage& out);

 private:
  // The structured data's steps (rfc5424.cc): each reads its part at s[i...]
  // into `out` and moves `i` past it.
  Error readStructuredData(std::string_view s, size_t& i, SyslogMessage& out);
  Error readElement(std::string_view s, size_t& i, SyslogMessage& out);
  Error readParam(std::string_view s, size_t& i, SyslogMessage& out);
  // `value` with its escapes resolved, kept in the scratch of this parse.
  std::string_view unescape(std::string_view value);

  // Unescaped PARAM-VALUEs of the current parse; a deque keeps earlier views valid.
  std::deque<std::string> scratch_;
  size_t scratchUsed_ = 0;
};

// Creates a parser instance by format name; only "rfc5424" exists, any other
// name fails with "unknown parser type".
Result<std::unique_ptr<Rfc5424Parser>> NewSyslogParserInstance(std::string_view format);

// Parses an RFC 3339 date-time with "T" and an upper-case "Z" or a numeric
// offset, with or without a fraction of up to nine digits. Returns false on
// any deviation or out-of-range field.
bool ParseRFC3339(std::string_view text, Timestamp& out);

}  // namespace vantrel
