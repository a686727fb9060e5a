/*
 * Supplies one shared Activity whose methods do nothing, so callers without counters need no null
 * checks.
 */
#include "core/activity.h"

namespace vantrel {
namespace {

class Nothing final : public Activity {
 public:
  void RuleMatched(std::string_view, std::string_view) override {}
  void RuleNotified(std::string_view, std::string_view) override {}
  void Notified(std::string_view, std::string_view, std::string_view) override {}
  void LinkEvent(std::string_view, std::string_view, std::string_view) override {}
  void FlapAlert(std::string_view) override {}
  void StormStarted(std::string_view) override {}
  void StormSuppressed() override {}
  void StormsActive(int64_t) override {}
};

}  // namespace

// The object is never deleted, so the reference stays valid even while other statics are destroyed
// at exit.
Activity& NoActivity() {
  static Nothing* const kNothing = new Nothing();
  return *kNothing;
}

}  // namespace vantrel
