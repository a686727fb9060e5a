/*
 * Takes raw syslog messages through parsing and the plugins, logging and counting how each one
 * ended. The message is moved into the registry, so the format check, the host name fill and the
 * debug copy come before that step. Counts gather in tally_ and reach Metrics in the destructor;
 * last_ links the messages, the end of one being the start of the next.
 */
#include "intake/dispatch.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/call_context.h"

namespace vantrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Readers of a MessageMap for the debug record of a processed message.
std::string getIntText(const MessageMap& m, std::string_view key) {
  // A missing field and one without an integer value both read as "0", so a zero in the record
  // does not prove the message carried one.
  const DynamicValue* v = m.Find(key);
  if (v == nullptr) return "0";
  auto i = v->AsInt();
  return i ? std::to_string(*i) : "0";
}
std::string getFacility(const MessageMap& m) { return getIntText(m, "facility"); }
std::string getSeverity(const MessageMap& m) { return getIntText(m, "severity"); }
DynamicValue getStringField(const MessageMap& m, std::string_view key) {
  const DynamicValue* v = m.Find(key);
  if (v == nullptr || !v->is_string()) return DynamicValue("");
  return *v;
}
bool hasStructuredData(const MessageMap& m) {
  // A missing field, one that yields no map and an empty map all count as no structured data.
  const DynamicValue* v = m.Find("structured_data");
  const ValueMap* sd = v != nullptr ? v->AsMap() : nullptr;
  return sd != nullptr && !sd->empty();
}

// BSD syslog carries version 0; RFC 5424 requires 1 or more.
bool IsBsdSyslog(const MessageMap& m) {
  const DynamicValue* version = m.Find("version");
  // AsInt gives an optional, and an empty one never equals 0, so a version that is no integer does
  // not count as BSD.
  return version != nullptr && version->AsInt() == 0;
}

// Gives a message without a host name the sender's address.
void fillHostname(MessageMap& m, std::string_view host) {
  DynamicValue* hostname = m.FindMutable("hostname");
  // A message without the key stays without it; only a hostname that is present as an empty string
  // is filled.
  if (hostname == nullptr) return;
  const std::optional<std::string_view> current = hostname->AsString();
  if (current && current->empty()) *hostname = DynamicValue(host);
}

}  // namespace

// Keeps a reference to `d`, which must therefore outlive the batch, destructor included.
DispatchBatch::DispatchBatch(const MessageDispatch& d)
    : d_(d), registry_(*d.registry), last_(SteadyClock::now()) {
  if (d.metrics) tally_.emplace();
}

DispatchBatch::~DispatchBatch() {
  if (tally_ && !tally_->empty()) d_.metrics->Add(*tally_);
}

// Leaves last_ alone, so the time spent on such a message falls into the next one's measurement.
void DispatchBatch::CountFailed(bool received) {
  if (!tally_) return;
  if (received) tally_->Received();
  tally_->Failed();
}

void DispatchBatch::Dispatch(std::string_view raw, RawForm form, std::string_view client,
                             std::string_view fallbackHost) {
  Logger& logger = *d_.logger;
  // Read once per message: a level change midway cannot lead to the debug record with `kept` still
  // empty.
  const bool debug = logger.Enabled(LogLevel::kDebug);
  if (tally_) tally_->Received();
  // Measured time includes parsing. If the previous message ended at 10 ms and this one's plugins
  // end at 13 ms, 3 ms are recorded.
  const SteadyClock::time_point start = last_;

  Result<MessageMap> parsed = form == RawForm::kOctetCounted ? d_.parser->ParseMessage(raw) : d_.parser->ParseText(raw);
  if (!parsed.ok()) {
    logger.Error("Failed to parse syslog message",
                 {{"error", parsed.error().message()}, {"client", client}, {"raw", std::string(raw)}});
    if (tally_) tally_->Failed();
    // Moves the mark on, so the next message is not charged for this failed parse.
    last_ = SteadyClock::now();
    return;
  }
  MessageMap& message = parsed.value();
  const bool bsd = IsBsdSyslog(message);
  if (tally_) tally_->Parsed(d_.transport, bsd ? Metrics::Format::kRFC3164 : Metrics::Format::kRFC5424);
  if (bsd && !fallbackHost.empty()) fillHostname(message, fallbackHost);

  // The plugins take the message over; the debug record needs it afterwards.
  std::optional<MessageMap> kept;
  if (debug) kept = message;
  // The plugins are timed from here, whether or not the intake keeps time.
  const SteadyClock::time_point handOver = SteadyClock::now();
  // Preset so that last_ moves past the parse even if Process leaves `end` untouched.
  SteadyClock::time_point end = handOver;
  const Error err = registry_.Process(CallContext::Background(), std::move(message), handOver, &end);
  // Done before the error check, so a plugin failure also passes its end time on.
  last_ = end;
  if (err) {
    logger.Error("Plugin processing error", {{"error", err.message()}, {"client", client}});
    // Such a message has already counted as received and parsed; it adds no processing time.
    if (tally_) tally_->Failed();
    return;
  }
  if (!debug && !tally_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  if (debug) {
    // time_ms is cut, not rounded: 2,999,999 ns is logged as 2.
    logger.Debug("Message processed", {{"client", client},
                                       {"facility", getFacility(*kept)},
                                       {"severity", getSeverity(*kept)},
                                       {"time_ms", static_cast<int64_t>(elapsed.count() / 1000000)},
                                       {"msg_size", static_cast<int64_t>(raw.size())},
                                       {"hostname", getStringField(*kept, "hostname")},
                                       {"app_name", getStringField(*kept, "app_name")},
                                       {"proc_id", getStringField(*kept, "proc_id")},
                                       {"msg_id", getStringField(*kept, "msg_id")},
                                       {"structured", hasStructuredData(*kept)}});
  }
  if (tally_) {
    tally_->ObserveProcessingTime(elapsed);
    tally_->Processed();
  }
}

}  // namespace vantrel
