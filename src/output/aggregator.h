// The storm aggregator: keeps floods of near-identical alerts out of the chat.
// Notifications are grouped by shape (plugin id, channel, and text with every
// digit run made "N"); once a shape reaches `Threshold` arrivals within the
// sliding window, one storm notice replaces the notification, every further one
// of that shape is swallowed and counted, and summaries go out every summary
// interval and once more when the shape has been quiet for `QuietSeconds`.
//
// The Manager calls Offer from many connection threads at once. Notices and
// summaries go out through the `emit` callback (the runtime wires it to the
// Manager's SendDirect): a storm notice in the thread whose notification started
// the storm, before Offer returns; summaries in the sweep task, and the final
// ones in the thread that calls Shutdown. The aggregator owns its sweep task:
// Start launches it, Shutdown (or the destructor) stops and joins it.
//
// Locking: mu_ guards the group table and every group. It is held only for the
// table work, never while `emit` or the logger runs. In the global lock order it
// comes after a plugin's lock and the Manager's lock, and before anything the
// outputs take (those run inside `emit`, after mu_ is released).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "core/activity.h"
#include "core/call_context.h"
#include "core/periodic_task.h"
#include "logging/logger.h"
#include "output/notification.h"
#include "output/notification_gate.h"

namespace vantrel {

// The aggregation settings: the `rocketchat.aggregation` section as configured.
using AggregatorConfig = AggregationConfig;

// `text` with every maximal run of ASCII digits replaced by "N", cut to at most
// 200 bytes. "Port 12 down after 3 retries" -> "Port N down after N retries".
std::string NormalizeShape(std::string_view text);

// Whole seconds as hours, minutes and seconds, leading zero units left out:
// "0s", "45s", "5m0s", "1h0m5s".
std::string FormatStormDuration(int64_t seconds);

// One running storm as the status page shows it.
struct StormView {
  std::string text;     // the latest swallowed notification's text
  std::string plugin;
  std::string channel;
  int64_t count = 0;    // notifications counted since the storm began, the starter included
  std::vector<std::string> hosts;  // hosts seen since the last summary, sorted
  int64_t seconds = 0;  // how long ago the storm began
};

class Aggregator : public NotificationGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the monotonic time; tests inject a hand-driven clock.
  using ClockFn = std::function<Clock::time_point()>;
  // Delivers a storm notice or summary within `ctx` (the shutdown's deadline
  // for the final summaries, otherwise a context that never ends); runs with
  // no aggregator lock held.
  using EmitFn = std::function<void(const CallContext& ctx, std::shared_ptr<const Notification>)>;
  // Shapes tracked at most; a new shape beyond it ends the one seen least
  // recently (with its summary, if it was storming).
  static constexpr size_t kMaxShapes = 10000;

  static constexpr std::chrono::seconds kSweepInterval{5};

  // Applies the defaults (window <= 0 -> 60, threshold <= 1 -> 5, summary
  // interval <= 0 -> 300, quiet time <= 0 -> 600). `now` defaults to the steady
  // clock; `sweepInterval` is the period of the sweep task. Not started.
  Aggregator(const AggregatorConfig& cfg, std::shared_ptr<Logger> logger, EmitFn emit, ClockFn now = nullptr,
             Clock::duration sweepInterval = kSweepInterval);
  // Stops and joins the sweep task if Shutdown was not called; emits nothing.
  ~Aggregator() override;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Starts the sweep task, which runs Sweep every sweep interval until
  // Shutdown. A second call does nothing.
  void Start();

  // True: the caller delivers `notification` itself. False: it was swallowed
  // into a running storm, or it started a storm and its storm notice has been
  // emitted (emit has returned) before Offer returns. With aggregation
  // disabled, always true. Thread-safe.
  bool Offer(std::shared_ptr<const Notification> notification) override;

  // Stops the sweep task and waits for it, then emits a "storm ended" summary
  // for every storm with suppressed notifications within `ctx`, and drops all
  // groups. Safe to call more than once and without Start; later calls find
  // nothing to flush.
  void Shutdown(const CallContext& ctx = CallContext::Background());

  // One check of all groups: ends storms that have been quiet for
  // `QuietSeconds` (with a final summary when something is pending), emits the
  // periodic summaries that are due, and drops idle counting groups. The sweep
  // task calls it; tests call it directly with an injected clock.
  void Sweep();

  // Where storms are reported (started, suppressed, how many run); nothing
  // until set. Set before the first Offer.
  void SetActivity(std::shared_ptr<Activity> activity) { activity_ = std::move(activity); }

  // The settings after defaults.
  const AggregatorConfig& config() const { return cfg_; }
  // The number of live shapes.
  size_t GroupCount() const;
  // The storms running now, in no particular order; copied under mu_.
  std::vector<StormView> Storms() const;

 private:
  struct StormGroup {
    // Arrivals within the window, oldest first; only while counting. A vector:
    // it holds at most Threshold entries, and an empty deque alone would
    // cost more than half a kilobyte for each of the many shapes tracked.
    std::vector<Clock::time_point> recent;
    bool storming = false;
    int64_t pending = 0;          // swallowed since the last summary, the starter included
    int64_t total = 0;            // swallowed since the storm began, the starter included
    Clock::time_point started{};  // when the storm began
    std::set<std::string> hosts;  // distinct Hostname values of those
    Clock::time_point firstPending{};
    Clock::time_point lastSeen{};
    Clock::time_point lastSummary{};
    std::shared_ptr<const Notification> sample;  // latest swallowed notification
  };
  using GroupMap = std::unordered_map<std::string, StormGroup>;

  // The summary of `group`; called with mu_ held.
  std::shared_ptr<const Notification> summaryLocked(const StormGroup& group, bool ended) const;
  // Final summaries of all storms, then every group dropped.
  void flushAll(const CallContext& ctx);
  void emitAll(const CallContext& ctx, const std::vector<std::shared_ptr<const Notification>>& out);
  // Makes room for a new shape when kMaxShapes are tracked: ends the group
  // seen least recently and returns its summary (null when it had none).
  std::shared_ptr<const Notification> evictOldestLocked();
  // Counts `notification` in its group `g`. Returns the storm notice when it
  // starts a storm; sets `deliver` when it should go out as it is.
  std::shared_ptr<Notification> offerLocked(StormGroup& g, std::shared_ptr<const Notification> notification,
                                            Clock::time_point now, bool& deliver);

  AggregatorConfig cfg_;
  std::shared_ptr<Logger> logger_;
  EmitFn emit_;
  ClockFn now_;
  const Clock::duration sweepInterval_;

  // Reports the storm count when it changed since the last report; called
  // with mu_ held (Activity calls are cheap and take no lock of ours).
  void reportStormsLocked();
  // Ends group `it`, keeping the storm count; returns the next group.
  GroupMap::iterator eraseLocked(GroupMap::iterator it);

  std::shared_ptr<Activity> activity_;  // null: nothing is reported

  // mu_ guards groups_, every group's fields and the storm counts; never held
  // while emitting.
  mutable std::mutex mu_;
  GroupMap groups_;
  int64_t storms_ = 0;          // groups storming
  int64_t reportedStorms_ = 0;  // the count last reported

  // Runs Sweep every sweep interval; stopped before the final summaries.
  PeriodicTask task_;
};

// A new aggregator with the defaults applied, reading the steady clock and
// sweeping every 5 seconds; not started.
std::shared_ptr<Aggregator> NewAggregator(const AggregatorConfig& cfg, std::shared_ptr<Logger> logger,
                                          Aggregator::EmitFn emit);

}  // namespace vantrel
