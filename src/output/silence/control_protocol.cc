/*
 * Turns request text into an answer: ParseControlRequest checks the JSON and fills a
 * ControlRequest, HandleControlRequest runs it on the Silencer, and the outcome goes back as JSON
 * text. A failure at either step becomes an error reply, so there is something to send back even
 * for text that does not parse. EncodeControlRequest builds the requests that the parser reads. No
 * state is kept here between requests.
 */
#include "output/silence/control_protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "output/silence/silence_json.h"
#include "output/silence/silencer.h"

namespace vantrel {
namespace {

// Without this, dump() throws on a string that is not valid UTF-8; with it, the bad bytes come out
// as U+FFFD and the text is still built.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

Result<ControlRequest> Parse(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("request is not a JSON object");
  auto command = j.find("command");
  if (command == j.end() || !command->is_string()) return Error::New("request has no command");
  ControlRequest r;
  const std::string name = command->get<std::string>();
  // A branch below adds the key its command takes, and the loop at the end refuses the rest.
  // {"command": "silence.list", "id": "x"} fails with unknown request key "id", since only
  // "command" is allowed there.
  std::vector<std::string> allowed = {"command"};
  if (name == "silence.add") {
    r.kind = ControlRequest::Kind::kAdd;
    auto silence = j.find("silence");
    if (silence == j.end()) return Error::New("silence.add without a silence");
    auto def = SilenceFromJson(*silence);
    if (!def.ok()) return def.error();
    // Ids are handed out by Silencer::Add, so a request may not choose one.
    if (!def->ID.empty()) return Error::New("silence.add takes no id");
    r.silence = std::move(def).value();
    allowed.push_back("silence");
  } else if (name == "silence.list") {
    r.kind = ControlRequest::Kind::kList;
  } else if (name == "silence.expire") {
    r.kind = ControlRequest::Kind::kExpire;
    auto id = j.find("id");
    if (id == j.end() || !id->is_string() || id->get<std::string>().empty()) {
      return Error::New("silence.expire without an id");
    }
    r.id = id->get<std::string>();
    allowed.push_back("id");
  } else {
    return Error::New("unknown command \"" + name + "\"");
  }
  for (const auto& [key, value] : j.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Error::New("unknown request key \"" + key + "\"");
    }
  }
  return r;
}

std::string ListReply(const Silencer& silencer) {
  nlohmann::json list = nlohmann::json::array();
  for (const Silencer::Entry& e : silencer.List()) {
    nlohmann::json s = SilenceToJson(e.silence->Definition());
    s["configured"] = e.configured;
    s["active"] = e.active;
    s["held"] = e.held;
    list.push_back(std::move(s));
  }
  nlohmann::json reply = {{"ok", true}, {"silences", std::move(list)}};
  return reply.dump(-1, ' ', false, kReplace);
}

}  // namespace

// The silence is only read here, not compiled; a bad regex or time in it shows up later, when
// Silencer::Add compiles the definition.
Result<ControlRequest> ParseControlRequest(std::string_view text) {
  try {
    return Parse(nlohmann::json::parse(text));
  } catch (const std::exception& e) {
    return Error::Wrap("invalid JSON", Error::New(e.what()));
  }
}

std::string EncodeControlRequest(const ControlRequest& request) {
  nlohmann::json j;
  switch (request.kind) {
    case ControlRequest::Kind::kAdd:
      j = {{"command", "silence.add"}, {"silence", SilenceToJson(request.silence)}};
      break;
    case ControlRequest::Kind::kList:
      j = {{"command", "silence.list"}};
      break;
    case ControlRequest::Kind::kExpire:
      j = {{"command", "silence.expire"}, {"id", request.id}};
      break;
  }
  return j.dump(-1, ' ', false, kReplace);
}

std::string ControlErrorReply(std::string_view message) {
  nlohmann::json j = {{"ok", false}, {"error", std::string(message)}};
  return j.dump(-1, ' ', false, kReplace);
}

std::string HandleControlRequest(Silencer& silencer, std::string_view text) {
  auto request = ParseControlRequest(text);
  if (!request.ok()) return ControlErrorReply(request.error().message());
  switch (request->kind) {
    case ControlRequest::Kind::kAdd: {
      auto id = silencer.Add(request->silence);
      if (!id.ok()) return ControlErrorReply(id.error().message());
      return nlohmann::json({{"ok", true}, {"id", *id}}).dump();
    }
    case ControlRequest::Kind::kList:
      return ListReply(silencer);
    case ControlRequest::Kind::kExpire:
      // An Error tests true when it holds a failure, so success goes on to the reply with the id.
      if (Error e = silencer.Expire(request->id)) return ControlErrorReply(e.message());
      return nlohmann::json({{"ok", true}, {"id", request->id}}).dump(-1, ' ', false, kReplace);
  }
  return ControlErrorReply("unknown command");
}

}  // namespace vantrel
