// Reads arbitrary bytes as the reply of the chat server's REST method, under
// each status that means something different, read whole and cut at the read
// limit, and checks the verdict: a success only when the body says so, never
// "unreachable" (the server did answer), a refusal exactly when the status
// refuses the message or a 2xx body says "success": false, and an error text
// for every failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "output/rocketchat/client.h"

namespace {

using vantrel::PostFailure;

void Check(long status, std::string_view body, bool complete) {
  const vantrel::RestReplyVerdict v = vantrel::JudgeRestReply(status, body, complete);
  if (v.error.ok() != (v.failure == PostFailure::kNone)) std::abort();
  if (!v.error.ok() && v.error.message().empty()) std::abort();
  if (v.failure == PostFailure::kUnreachable) std::abort();
  if (!complete && v.failure == PostFailure::kNone) std::abort();

  auto reply = vantrel::DecodePostMessageResponse(body);
  if (reply.ok() && reply->Success && !reply->SuccessGiven) std::abort();
  if (!complete) return;
  const bool delivered = reply.ok() && reply->Success;
  if ((v.failure == PostFailure::kNone) != delivered) std::abort();
  if (delivered && v.messageID != reply->MessageID) std::abort();
  if (delivered) return;
  const bool says_refused = reply.ok() && reply->SuccessGiven && status >= 200 && status <= 299;
  const bool refused = vantrel::RefusesMessage(status) || says_refused;
  if ((v.failure == PostFailure::kRefused) != refused) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (long status : {200L, 201L, 400L, 401L, 404L, 413L, 422L, 429L, 500L}) {
    Check(status, body, true);
    Check(status, body, false);
  }
  return 0;
}
