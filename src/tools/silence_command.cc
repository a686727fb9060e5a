/*
 * Turns a parsed silence command into one exchange over the control socket and an exit status.
 * RunSilenceCommand settles the socket path, has BuildRequest check the times and fill the
 * request, and sends it. Report then checks the reply's JSON and prints a line for an add or
 * expire, or hands a list to PrintList, which uses Window for the time column. The helpers share
 * no state, and Report needs the built request because the end time it prints comes from there.
 */
#include "tools/silence_command.h"

#include <absl/time/time.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "control/control_socket.h"
#include "core/timestamp.h"
#include "output/silence/control_protocol.h"
#include "output/silence/silence.h"

namespace vantrel {
namespace {

constexpr auto kTimeout = std::chrono::seconds(10);

std::string Rfc3339(int64_t nanos) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixNanos(nanos), absl::UTCTimeZone());
}

// The request for `command`; the end of an added silence is fixed here.
Result<ControlRequest> BuildRequest(const SilenceCommand& command) {
  ControlRequest r;
  switch (command.kind) {
    case SilenceCommand::Kind::kList:
      r.kind = ControlRequest::Kind::kList;
      return r;
    case SilenceCommand::Kind::kExpire:
      r.kind = ControlRequest::Kind::kExpire;
      r.id = command.id;
      return r;
    case SilenceCommand::Kind::kAdd:
      break;
  }
  r.kind = ControlRequest::Kind::kAdd;
  r.silence = command.silence;
  // Equal emptiness means both were given or neither was: "2h" with "" passes, "" with "" is
  // refused.
  if (command.forText.empty() == command.untilText.empty()) return Error::New("give one of --for and --until");
  if (!command.forText.empty()) {
    auto d = ParseSilenceDuration(command.forText);
    if (!d.ok()) return Error::Wrap("--for", d.error());
    // The duration is in nanoseconds, like the clock, and the sum is cut to whole seconds:
    // 10:00:00.9 plus 2h gives 12:00:00Z.
    r.silence.End = Rfc3339(Timestamp::Now().unix_nanos + *d);
  } else {
    auto t = ParseRFC3339(command.untilText);
    if (!t.ok()) return Error::Wrap("--until", t.error());
    // Parsing only validates here; the operator's own text is sent, so an offset they typed is
    // kept.
    r.silence.End = command.untilText;
  }
  return r;
}

std::string Window(const nlohmann::json& s) {
  // `s` is const, where operator[] on an absent key is undefined, so contains() must come first.
  auto text = [&s](const char* key) { return s.contains(key) ? s[key].get<std::string>() : std::string(); };
  if (s.contains("days")) {
    std::string days;
    for (const auto& d : s["days"]) days += (days.empty() ? "" : ",") + d.get<std::string>();
    return "weekly " + days + " " + text("from") + "-" + text("to") + " " +
           (text("time_zone").empty() ? "UTC" : text("time_zone"));
  }
  return (text("start").empty() ? "" : text("start") + " ") + "until " + text("end");
}

// at() throws when "silences" is absent; RunSilenceCommand catches that and exits with 1.
void PrintList(const nlohmann::json& reply, std::ostream& out) {
  const nlohmann::json& list = reply.at("silences");
  if (list.empty()) {
    out << "No silences\n";
    return;
  }
  for (const auto& s : list) {
    std::string matchers;
    for (const char* key : {"host", "plugin", "rule", "channel", "text"}) {
      if (s.contains(key)) matchers += std::string(matchers.empty() ? "" : " ") + key + "=" + s[key].get<std::string>();
    }
    out << s.value("id", "") << "  " << (s.value("active", false) ? "active" : "inactive") << "  "
        << (s.value("configured", false) ? "config" : "run-time") << "  " << Window(s) << "  " << matchers
        << "  held " << s.value("held", 0) << "  '" << s.value("comment", "") << "'\n";
  }
}

int Report(const SilenceCommand& command, const ControlRequest& request, const std::string& text, std::ostream& out,
           std::ostream& err) {
  // With exceptions off, malformed text yields a discarded value, so the raw reply can still be
  // shown.
  nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("ok")) {
    err << "Error: unreadable reply from the service: " << text << "\n";
    return 1;
  }
  if (!reply.value("ok", false)) {
    err << "Error: " << reply.value("error", std::string("refused")) << "\n";
    return 1;
  }
  switch (command.kind) {
    case SilenceCommand::Kind::kAdd:
      out << "Silence " << reply.value("id", "") << " added until " << request.silence.End << "\n";
      break;
    case SilenceCommand::Kind::kList:
      PrintList(reply, out);
      break;
    case SilenceCommand::Kind::kExpire:
      out << "Silence " << command.id << " expired\n";
      break;
  }
  return 0;
}

}  // namespace

// An explicit socket path skips loading the configuration, so the command then works without one.
// The request is built before the exchange, so a bad time is reported without contacting the
// service.
int RunSilenceCommand(const SilenceCommand& command, std::ostream& out, std::ostream& err) {
  std::string socket = command.socketPath;
  if (socket.empty()) {
    auto cfg = LoadConfig(command.configPath);
    if (!cfg.ok()) {
      err << "Error loading config: " << cfg.error().message() << "\n";
      return 1;
    }
    socket = ControlSocketPath(*cfg);
  }
  auto request = BuildRequest(command);
  if (!request.ok()) {
    err << "Error: " << request.error().message() << "\n";
    return 1;
  }
  auto reply = ControlExchange(socket, EncodeControlRequest(*request), kTimeout);
  if (!reply.ok()) {
    err << "Error: cannot reach the service: " << reply.error().message() << "\n";
    return 1;
  }
  // Valid JSON can still hold a wrong type, such as a number for "comment", which makes the
  // library throw while Report reads it.
  try {
    return Report(command, *request, *reply, out, err);
  } catch (const std::exception& e) {
    err << "Error: unreadable reply from the service: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vantrel
