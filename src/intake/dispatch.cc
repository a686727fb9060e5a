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
  const DynamicValue* v = m.Find("structured_data");
  const ValueMap* sd = v != nullptr ? v->AsMap() : nullptr;
  return sd != nullptr && !sd->empty();
}

// BSD syslog carries version 0; RFC 5424 requires 1 or more.
bool IsBsdSyslog(const MessageMap& m) {
  const DynamicValue* version = m.Find("version");
  return version != nullptr && version->AsInt() == 0;
}

// Gives a message without a host name the sender's address.
void fillHostname(MessageMap& m, std::string_view host) {
  DynamicValue* hostname = m.FindMutable("hostname");
  if (hostname == nullptr) return;
  const std::optional<std::string_view> current = hostname->AsString();
  if (current && current->empty()) *hostname = DynamicValue(host);
}

}  // namespace

void DispatchMessage(const MessageDispatch& d, std::string_view raw, RawForm form, std::string_view client,
                     std::string_view fallbackHost) {
  Logger& logger = *d.logger;
  Metrics* metrics = d.metrics;
  const bool debug = logger.Enabled(LogLevel::kDebug);
  if (metrics) metrics->MessageReceived();
  const bool timed = debug || metrics != nullptr;
  const auto start = timed ? SteadyClock::now() : SteadyClock::time_point{};

  Result<MessageMap> parsed = form == RawForm::kOctetCounted ? d.parser->ParseMessage(raw) : d.parser->ParseText(raw);
  if (!parsed.ok()) {
    logger.Error("Failed to parse syslog message",
                 {{"error", parsed.error().message()}, {"client", client}, {"raw", std::string(raw)}});
    if (metrics) metrics->MessageFailed();
    return;
  }
  MessageMap& message = parsed.value();
  const bool bsd = IsBsdSyslog(message);
  if (metrics) metrics->MessageParsed(d.transport, bsd ? Metrics::Format::kRFC3164 : Metrics::Format::kRFC5424);
  if (bsd && !fallbackHost.empty()) fillHostname(message, fallbackHost);

  if (Error err = d.registry->ProcessMessage(CallContext::Background(), message)) {
    logger.Error("Plugin processing error", {{"error", err.message()}, {"client", client}});
    if (metrics) metrics->MessageFailed();
    return;
  }

  if (!timed) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  if (debug) {
    logger.Debug("Message processed", {{"client", client},
                                       {"facility", getFacility(message)},
                                       {"severity", getSeverity(message)},
                                       {"time_ms", static_cast<int64_t>(elapsed.count() / 1000000)},
                                       {"msg_size", static_cast<int64_t>(raw.size())},
                                       {"hostname", getStringField(message, "hostname")},
                                       {"app_name", getStringField(message, "app_name")},
                                       {"proc_id", getStringField(message, "proc_id")},
                                       {"msg_id", getStringField(message, "msg_id")},
                                       {"structured", hasStructuredData(message)}});
  }
  if (metrics) {
    metrics->ObserveProcessingTime(elapsed);
    metrics->MessageProcessed();
  }
}

}  // namespace vantrel
