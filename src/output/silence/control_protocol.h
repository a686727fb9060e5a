// The control protocol of `vantrel silence`: one JSON request per connection
// to the control socket, one JSON reply. Requests:
//   {"command": "silence.add", "silence": {<silence, see silence_json.h>}}
//   {"command": "silence.list"}
//   {"command": "silence.expire", "id": "<id>"}
// Replies: {"ok": true, ...} ("id" for add; "silences" for list, each a
// silence with "configured", "active" and "held"), or
// {"ok": false, "error": "<text>"}.
// HandleControlRequest answers a request against a Silencer; it runs on the
// control socket's thread. Pure functions otherwise; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"

namespace vantrel {

class Silencer;

struct ControlRequest {
  enum class Kind { kAdd, kList, kExpire };
  Kind kind = Kind::kList;
  SilenceConfig silence;  // kAdd
  std::string id;         // kExpire
};

// Strict: anything but one of the three request objects is an error.
Result<ControlRequest> ParseControlRequest(std::string_view text);
std::string EncodeControlRequest(const ControlRequest& request);
// {"ok":false,"error":<message>}
std::string ControlErrorReply(std::string_view message);
// The reply to `text` (garbage gets an error reply).
std::string HandleControlRequest(Silencer& silencer, std::string_view text);

}  // namespace vantrel
