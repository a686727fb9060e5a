// For plugin unit tests: hands what a plugin returned to `manager`, as the
// registry does (without its records of refusals), and returns the result
// unchanged.
#pragma once

#include <memory>

#include "output/manager.h"
#include "plugins/plugin.h"

namespace vantrel::testing {

inline ProcessResult Delivered(const std::shared_ptr<Manager>& manager, const CallContext& ctx, ProcessResult result) {
  for (const PluginNotification& n : result.notifications) (void)manager->Send(ctx, n.notification);
  return result;
}

}  // namespace vantrel::testing
