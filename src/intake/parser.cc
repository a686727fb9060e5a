/*
 * Turns the bytes of one syslog message into the key/value map. ParseMessage and ParseText both
 * run a parse step through runStep, which lends them the calling thread's parser instance and
 * message record, and then pass the outcome to finish. There a failed parse may get a second try
 * as BSD syslog, and the record becomes a map or the error is logged. The record belongs to the
 * thread and is overwritten by its next parse, so it must be converted on the same thread before
 * another parse starts.
 */
#include "intake/parser.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/quote.h"
#include "core/text.h"

namespace vantrel {
namespace {

// Each thread keeps one instance and one message record, reused for every
// parse of that thread. Instances hold no state between parses beyond scratch
// storage, so all Parser objects of the process can share them.
struct ThreadSlot {
  std::unique_ptr<Rfc5424Parser> instance;
  SyslogMessage message;
};

ThreadSlot& Slot() {
  thread_local ThreadSlot slot;
  return slot;
}

// The time of parsing in the local zone, for messages without a timestamp.
// The zone's offset is looked up once per thread and minute (zone changes
// fall on whole minutes), sparing the C library's zone lock per message.
Timestamp NowLocal() {
  // No current time falls in minute -1, so a thread's first call always looks the offset up.
  thread_local int64_t cachedMinute = -1;
  thread_local int32_t cachedOffset = 0;
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t minute = nanos / 60000000000;
  if (minute != cachedMinute) {
    cachedOffset = Timestamp::FromUnixNanosLocal(nanos).utc_offset_seconds;
    cachedMinute = minute;
  }
  return Timestamp{nanos, cachedOffset};
}

// Shared by every message without structured data, which saves an allocation each time; the map is
// const, so threads can share it. The pointer is never deleted, so it stays usable while the
// process shuts down.
const std::shared_ptr<const ValueMap>& EmptyMap() {
  static const auto* const kEmpty = new std::shared_ptr<const ValueMap>(std::make_shared<const ValueMap>());
  return *kEmpty;
}

// The counted bytes of "<count> <bytes>", or the whole frame when it does not
// start with a count that fits.
std::string_view CountedText(std::string_view frame) {
  size_t i = 0;
  // Stopping at 19 digits keeps the count below 10^19, which fits in 64 bits without overflow.
  uint64_t count = 0;
  while (i < frame.size() && i < 19 && frame[i] >= '0' && frame[i] <= '9') count = count * 10 + (frame[i++] - '0');
  // The checks run left to right, so the subtraction cannot wrap: i is already known to be below
  // the size. "5 hello" gives i = 1 and count = 5 with 5 bytes left, hence "hello"; "9 hello"
  // comes back whole.
  if (i == 0 || i >= frame.size() || frame[i] != ' ' || count > frame.size() - i - 1) return frame;
  return frame.substr(i + 1, count);
}

std::string_view WithoutLineEnds(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ParserFormatFromName(std::string_view name, ParserFormat& out) {
  const std::string lower = AsciiLower(name);
  if (lower == "rfc5424") {
    out = ParserFormat::kRfc5424;
  } else if (lower == "auto") {
    out = ParserFormat::kAuto;
  } else {
    // `out` is left untouched here, so callers must not read it after false.
    return false;
  }
  return true;
}

Parser::Parser(std::shared_ptr<Logger> logger, ParserFormat format, LocalTime clock)
    : logger_(std::move(logger)), format_(format), clock_(std::move(clock)) {
  // With a logger always present, finish can log without a null check.
  if (!logger_) logger_ = Logger::Discard();
}

std::shared_ptr<Parser> NewParser(std::shared_ptr<Logger> logger, std::string_view format) {
  if (!logger) logger = Logger::Discard();
  ParserFormat chosen;
  if (!ParserFormatFromName(format, chosen)) {
    logger->Error("Failed to create RFC5424 parser", {{"error", "unknown syslog format " + Quoted(format)}});
    return nullptr;
  }
  // Made only to report a failure at start-up; the instance is discarded, and each thread makes
  // its own in runStep.
  auto probe = NewSyslogParserInstance("rfc5424");
  if (!probe.ok()) {
    logger->Error("Failed to create RFC5424 parser", {{"error", probe.error().message()}});
    return nullptr;
  }
  return std::make_shared<Parser>(std::move(logger), chosen);
}

template <typename F>
Error Parser::runStep(F&& step, const SyslogMessage** parsed) const {
  ThreadSlot& slot = Slot();
  if (!slot.instance) {
    auto made = NewSyslogParserInstance("rfc5424");
    if (!made.ok()) return Error::New("no parser instance available");
    slot.instance = std::move(made).value();
  }
  try {
    Error err = step(*slot.instance, slot.message);
    // Set on success only, so after an error the caller's pointer keeps its earlier value.
    if (!err && parsed != nullptr) *parsed = &slot.message;
    return err;
  } catch (const std::exception& e) {
    // The exception may have left both halves of the slot partly changed, so neither is reused.
    slot.instance.reset();
    slot.message = SyslogMessage{};
    return Error::New(std::string("parser panic recovered: ") + e.what());
  } catch (...) {
    slot.instance.reset();
    slot.message = SyslogMessage{};
    return Error::New("parser panic recovered: unknown exception");
  }
}

Error Parser::parseWith(const Step& step, const SyslogMessage** parsed) const { return runStep(step, parsed); }

Result<MessageMap> Parser::ParseMessage(std::string_view frame) const {
  const SyslogMessage* parsed = nullptr;
  Error err = runStep([frame](Rfc5424Parser& p, SyslogMessage& m) { return p.Parse(frame, m); }, &parsed);
  const std::string_view text = err && format_ == ParserFormat::kAuto ? CountedText(frame) : frame;
  return finish(std::move(err), parsed, text);
}

Result<MessageMap> Parser::ParseText(std::string_view message) const {
  const SyslogMessage* parsed = nullptr;
  Error err = runStep([message](Rfc5424Parser& p, SyslogMessage& m) { return p.ParseBody(message, m); }, &parsed);
  return finish(std::move(err), parsed, message);
}

Result<MessageMap> Parser::finish(Error err, const SyslogMessage* parsed, std::string_view text) const {
  if (err && format_ == ParserFormat::kAuto && !WithoutLineEnds(text).empty()) {
    // Reuses the same thread record; ParseRFC3164 clears it first, so nothing from the failed
    // attempt remains. Its result replaces the RFC 5424 error.
    err = runStep([this, text](Rfc5424Parser&, SyslogMessage& m) { return ParseRFC3164(text, clock_, m); },
                  &parsed);
  }
  if (!err) {
    // Building the map happens outside runStep, so its exceptions need their own handler. The
    // parser instance is not involved and is kept.
    try {
      return LogMsgToMap(*parsed);
    } catch (const std::exception& e) {
      err = Error::New(std::string("parser panic recovered: ") + e.what());
    }
  }
  logger_->Error("Failed to parse syslog message", {{"error", err.message()}});
  return err;
}

MessageMap Parser::LogMsgToMap(const SyslogMessage& parsed) {
  DynamicValue structured;
  if (parsed.elements.empty()) {
    structured = DynamicValue(EmptyMap());
  } else {
    ValueMap sd;
    for (const SDElement& element : parsed.elements) {
      ValueMap params;
      params.Reserve(element.paramCount);
      for (size_t k = 0; k < element.paramCount; ++k) {
        // Parameters of all elements lie in one flat array; each element owns paramCount entries
        // from firstParam on.
        const SDParam& p = parsed.params[element.firstParam + k];
        params.Set(p.name, DynamicValue(p.value));
      }
      sd.Set(element.id, DynamicValue(std::move(params)));
    }
    structured = DynamicValue(std::move(sd));
  }
  const Timestamp ts = parsed.hasTimestamp ? parsed.timestamp : NowLocal();

  // Keys in byte order, so AppendSorted keeps the map sorted without a search.
  MessageMap m;
  m.Reserve(11);
  m.AppendSorted("app_name", DynamicValue(parsed.appName));
  // Priority 165, for example, splits into facility 20 and severity 5.
  m.AppendSorted("facility", DynamicValue(parsed.priority / 8));
  m.AppendSorted("hostname", DynamicValue(parsed.hostname));
  m.AppendSorted("message", DynamicValue(WithoutLineEnds(parsed.message)));
  m.AppendSorted("msg_id", DynamicValue(parsed.msgID));
  m.AppendSorted("priority", DynamicValue(parsed.priority));
  m.AppendSorted("proc_id", DynamicValue(parsed.procID));
  m.AppendSorted("severity", DynamicValue(parsed.priority % 8));
  m.AppendSorted("structured_data", std::move(structured));
  m.AppendSorted("timestamp", DynamicValue(ts));
  m.AppendSorted("version", DynamicValue(parsed.version));
  return m;
}

}  // namespace vantrel
