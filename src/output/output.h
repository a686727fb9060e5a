// The output contract: where the Manager delivers notifications. The service
// has two kinds, the chat output (output/rocketchat/) and the Alertmanager
// output (output/alertmanager/); tests use recording fakes.
// Send is called from many threads at once, including intake threads: it
// hands the notification to the output's own delivery and returns without
// waiting for the network. It must not change the notification.
#pragma once

#include <memory>
#include <string>

#include "core/call_context.h"
#include "core/error.h"
#include "output/notification.h"

namespace vantrel {

class Output {
 public:
  virtual ~Output() = default;
  virtual std::string ID() const = 0;
  virtual Error Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) = 0;
  // At shutdown, before Close: waits until what was accepted is delivered,
  // or until `ctx` ends. Outputs that deliver in Send need not wait.
  virtual void Drain(const CallContext& /*ctx*/) {}
  virtual Error Close() = 0;
};

}  // namespace vantrel
