// Reading and judging the replies of the REST method. Kept apart from the
// transport so that it can be exercised on its own (fuzz/chat_reply_fuzz.cc).
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "output/rocketchat/client.h"

namespace vantrel {

namespace {

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return Error::New("cannot unmarshal " + std::string(JsonTypeName(v)) + " into field " + std::string(field) +
                    " of type " + std::string(want));
}

// Reads a string field: null leaves it empty, another type is an error.
Error ReadString(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

}  // namespace

Result<PostMessageResponse> DecodePostMessageResponse(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  PostMessageResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return TypeError(doc, "PostMessageResponse", "object");
  for (const auto& [key, value] : doc.items()) {
    const std::string k = AsciiLower(key);
    Error err;
    if (k == "success") {
      if (value.is_boolean()) {
        r.Success = value.get<bool>();
        r.SuccessGiven = true;
      } else if (!value.is_null()) {
        err = TypeError(value, "success", "bool");
      }
    } else if (k == "channel") {
      err = ReadString(value, "channel", r.Channel);
    } else if (k == "message") {
      if (value.is_object()) {
        for (const auto& [mk, mv] : value.items()) {
          if (AsciiLower(mk) == "_id") {
            err = ReadString(mv, "message._id", r.MessageID);
            if (err) break;
          }
        }
      } else if (!value.is_null()) {
        err = TypeError(value, "message", "object");
      }
    } else if (k == "error") {
      err = ReadString(value, "error", r.Error);
    } else if (k == "errortype") {
      err = ReadString(value, "errorType", r.ErrorType);
    }
    if (err) return err;
  }
  return r;
}

RestReplyVerdict JudgeRestReply(long status, std::string_view body, bool complete) {
  RestReplyVerdict v;
  // A status that refuses the message decides whatever the body says, unless
  // the body reports success; otherwise only a clear "success": false in a
  // 2xx reply does. A reply that cannot be read proves nothing.
  const bool refusing = RefusesMessage(status);
  const PostFailure unclear = refusing ? PostFailure::kRefused : PostFailure::kTransient;
  if (!complete) {
    v.failure = unclear;
    v.error = Error::Wrap("failed to read API response",
                          Error::New("reply body larger than " + std::to_string(kRestReplyLimitBytes) + " bytes"));
    return v;
  }
  Result<PostMessageResponse> reply = DecodePostMessageResponse(body);
  if (!reply.ok()) {
    v.failure = unclear;
    v.error = Error::Wrap("failed to unmarshal API response", reply.error());
    return v;
  }
  if (reply->Success) {
    v.messageID = std::move(reply->MessageID);
    return v;
  }
  const bool saysRefused = reply->SuccessGiven && status >= 200 && status <= 299;
  v.failure = refusing || saysRefused ? PostFailure::kRefused : PostFailure::kTransient;
  v.error = Error::New("API error: " + reply->Error + " (type: " + reply->ErrorType + ")");
  return v;
}

}  // namespace vantrel
