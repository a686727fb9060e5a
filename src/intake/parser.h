// The syslog Parser: turns one octet-counted frame into a MessageMap, the record
// every plugin receives. It lends a reusable RFC 5424 parser instance to each
// parse (one per thread, created on demand), turns any exception inside a parse
// into the error "parser panic recovered: %v" (the instance is then dropped and
// a new one made next time), and logs every failure once on the "syslog"
// logger. Created once at start-up; ParseMessage is called from many
// connection threads at once and is thread-safe.
//
// MessageMap keys (all eleven are always set):
//   priority, facility (priority / 8), severity (priority % 8), version: integers
//   timestamp: timestamp with the sender's offset; for "-" the time of parsing
//   hostname, app_name, proc_id, msg_id: strings, "" for "-"
//   message: every byte after the blank ending the structured data ("" if none)
//   structured_data: map SD-ID -> map PARAM-NAME -> PARAM-VALUE ("-": empty map);
//     a later element with the same SD-ID replaces the earlier one whole, and a
//     repeated parameter name keeps its last value.
// Text values keep their bytes; a byte-order mark at the start of MSG stays.
// Line ends (CR and LF) at the end of `message` are dropped, as senders such
// as rsyslog end every forwarded message with one.
//
// Formats: "rfc5424" accepts RFC 5424 only. "auto" reads a message that is
// not RFC 5424 as BSD syslog (intake/rfc3164.h) into the same keys and kinds:
// version 0, msg_id "", structured_data an empty map.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/dynamic_value.h"
#include "core/error.h"
#include "intake/rfc3164.h"
#include "intake/rfc5424.h"
#include "logging/logger.h"

namespace vantrel {

enum class ParserFormat { kRfc5424, kAuto };

// "rfc5424" or "auto", in any letter case; false for anything else.
bool ParserFormatFromName(std::string_view name, ParserFormat& out);

class Parser {
 public:
  // One parse step run on a lent instance; it fills the SyslogMessage.
  using Step = std::function<Error(Rfc5424Parser&, SyslogMessage&)>;

  // `clock` gives BSD messages their year, zone and missing timestamps.
  explicit Parser(std::shared_ptr<Logger> logger, ParserFormat format = ParserFormat::kRfc5424,
                  LocalTime clock = LocalTime::System());

  // Parses `frame` (octet count included). On failure logs Error "Failed to
  // parse syslog message" (field error) and returns the error. In "auto" a
  // frame that is not RFC 5424 is read as BSD syslog: the counted bytes, or
  // the whole frame when it does not start with a fitting count; it fails
  // only when that text is empty of all but line ends, with the RFC 5424 error.
  Result<MessageMap> ParseMessage(std::string_view frame) const;

  // The same for one message without an octet count (a datagram, one line of
  // a newline-framed stream).
  Result<MessageMap> ParseText(std::string_view message) const;

  // Runs `step` on a lent instance and the calling thread's reusable message.
  // "no parser instance available" when no instance can be made; an exception
  // becomes "parser panic recovered: <what>" and the instance is dropped.
  // On success `*parsed` points at the thread's message (valid until the
  // thread's next parse).
  Error parseWith(const Step& step, const SyslogMessage** parsed) const;

  // The eleven-key map of a parsed message. The current time stands in for a
  // missing timestamp.
  static MessageMap LogMsgToMap(const SyslogMessage& parsed);

 private:
  template <typename F>
  Error runStep(F&& step, const SyslogMessage** parsed) const;
  // RFC 5424 `err` stands; in "auto" `text` is read as BSD syslog instead.
  Result<MessageMap> finish(Error err, const SyslogMessage* parsed, std::string_view text) const;

  std::shared_ptr<Logger> logger_;
  ParserFormat format_;
  LocalTime clock_;
};

// Creates the Parser for `format` ("rfc5424" or "auto", see
// ParserFormatFromName) after proving that a parser instance can be made. On
// failure, an unknown format included, logs Error "Failed to create RFC5424
// parser" (field error) and returns nullptr.
std::shared_ptr<Parser> NewParser(std::shared_ptr<Logger> logger, std::string_view format = "rfc5424");

}  // namespace vantrel
