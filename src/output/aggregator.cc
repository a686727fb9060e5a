/*
 * Groups notifications by plugin, channel and text with its numbers blanked out, and once a group
 * reaches the threshold within the window, replaces its single posts with a notice and periodic
 * summaries. Offer decides on each arrival; Sweep, run by a periodic task, sends summaries and
 * drops idle groups; Shutdown stops that task and then flushes what is pending. The groups and the
 * storm count are guarded by mu_, which callers of the Locked helpers must hold. Messages are
 * gathered under the lock and emitted after its release, so a slow callback does not hold up other
 * arrivals.
 */
#include "output/aggregator.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vantrel {
namespace {

// Bounds the size of the map keys. Texts that differ only beyond this many bytes of shape share a
// group.
constexpr size_t kMaxShapeBytes = 200;

using Clock = Aggregator::Clock;

// True when `to - from` spans at least `seconds` whole seconds. The comparison
// is made in whole seconds, which is exact for an integer bound and cannot
// overflow the clock's ticks however large the configured value is.
bool ElapsedAtLeast(Clock::time_point from, Clock::time_point to, int64_t seconds) {
  // The cast drops fractions, so 59.9 s does not meet a bound of 60. If `to` is before `from`, the
  // count is zero or negative and no positive bound is met.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count() >= seconds;
}

// Clamps to the largest value, because signed overflow would be undefined; 60 gives 240.
int64_t SaturatingTimes4(int64_t v) {
  return v > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : v * 4;
}

// Elapsed time rounded to whole seconds, halves up; never negative.
int64_t RoundedSeconds(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  // 1.5 s becomes 2 and 1.499 s becomes 1.
  return (ns + 500'000'000) / 1'000'000'000;
}

}  // namespace

// Each run of digits becomes one N, so "disk 91% on db12" gives "disk N% on dbN". The limit
// applies to the output, so a long number uses up just one byte of it.
std::string NormalizeShape(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxShapeBytes));
  bool inDigits = false;
  for (char c : text) {
    if (out.size() >= kMaxShapeBytes) break;
    if (c >= '0' && c <= '9') {
      if (!inDigits) out.push_back('N');
      inDigits = true;
    } else {
      out.push_back(c);
      inDigits = false;
    }
  }
  return out;
}

// Units below the largest one are kept even when zero: 3725 gives "1h2m5s" and 3600 gives
// "1h0m0s".
std::string FormatStormDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// A missing logger or clock gets a default, so both are used without checks later. An empty emit
// callback is kept as it is and tested before each use.
Aggregator::Aggregator(const AggregatorConfig& cfg, std::shared_ptr<Logger> logger, EmitFn emit, ClockFn now,
                       Clock::duration sweepInterval)
    : cfg_(cfg),
      logger_(logger ? std::move(logger) : Logger::Discard()),
      emit_(std::move(emit)),
      now_(now ? std::move(now) : ClockFn([] { return Clock::now(); })),
      sweepInterval_(sweepInterval > Clock::duration::zero() ? sweepInterval : kSweepInterval) {
  if (cfg_.WindowSeconds <= 0) cfg_.WindowSeconds = 60;
  // A threshold of 1 is replaced too, since it would turn the first message of every group into a
  // storm.
  if (cfg_.Threshold <= 1) cfg_.Threshold = 5;
  if (cfg_.SummaryIntervalSeconds <= 0) cfg_.SummaryIntervalSeconds = 300;
  if (cfg_.QuietSeconds <= 0) cfg_.QuietSeconds = 600;
}

// Does not flush; pending summaries are sent only if Shutdown ran first.
Aggregator::~Aggregator() { task_.Stop(); }

void Aggregator::Start() {
  task_.Start(sweepInterval_, [this] { Sweep(); }, PeriodicTask::OnStop::kNoTick,
              [this](std::string_view what) { logger_->Error("Storm sweep failed", {{"error", what}}); });
}

void Aggregator::Shutdown(const CallContext& ctx) {
  task_.Stop();
  flushAll(ctx);
}

// Returns true when the caller should deliver the message itself and false when it was absorbed.
// With a threshold of 5, four quick arrivals return true; the fifth returns false and the notice
// goes out in its place.
bool Aggregator::Offer(std::shared_ptr<const Notification> notification) {
  if (!cfg_.Enabled || !notification) return true;
  const Notification& n = *notification;
  std::string shape = NormalizeShape(n.Text);
  std::string key;
  key.reserve(n.PluginID.size() + n.Channel.size() + shape.size() + 2);
  key.append(n.PluginID).append("|").append(n.Channel).append("|").append(shape);
  const auto now = now_();

  std::shared_ptr<Notification> notice;
  std::shared_ptr<const Notification> evicted;
  bool deliver = false;
  {
    std::lock_guard lock(mu_);
    // Only a key not yet in the map can cause an eviction. It has to happen before groups_[key]
    // inserts the new group, so that the newcomer cannot be the one evicted.
    if (groups_.size() >= kMaxShapes && groups_.find(key) == groups_.end()) evicted = evictOldestLocked();
    notice = offerLocked(groups_[key], notification, now, deliver);
    // Runs after both steps, so a storm evicted and another begun in the same call cancel out and
    // nothing is reported.
    reportStormsLocked();
  }
  if (evicted && emit_) emit_(CallContext::Background(), std::move(evicted));
  if (!notice) return deliver;
  if (activity_) activity_->StormStarted(shape);
  logger_->Info("Notification storm detected, aggregating",
                {{"plugin", n.PluginID}, {"channel", n.Channel}, {"shape", std::move(shape)}});
  if (emit_) emit_(CallContext::Background(), std::move(notice));
  return false;
}

std::shared_ptr<Notification> Aggregator::offerLocked(StormGroup& g, std::shared_ptr<const Notification> notification,
                                                      Clock::time_point now, bool& deliver) {
  const Notification& n = *notification;
  // Threads read the clock before they queue for the lock, so arrivals can
  // be a hair out of order; the latest arrival wins.
  g.lastSeen = std::max(g.lastSeen, now);

  if (g.storming) {
    if (activity_) activity_->StormSuppressed();
    // Marks the start of the time span that the next summary reports.
    if (g.pending == 0) g.firstPending = now;
    ++g.pending;
    ++g.total;
    g.hosts.insert(n.Hostname);
    // The newest message is kept, so a summary shows the latest text and numbers.
    g.sample = std::move(notification);
    return nullptr;
  }

  // With a window of 60 s and a threshold of 5, arrivals at 0, 10, 20, 30 and 59 s start a storm.
  // Had the last come at 60 s, the first would have been erased here, leaving four.
  std::erase_if(g.recent, [&](Clock::time_point t) { return ElapsedAtLeast(t, now, cfg_.WindowSeconds); });
  g.recent.push_back(now);
  if (static_cast<int64_t>(g.recent.size()) < cfg_.Threshold) {
    deliver = true;
    return nullptr;
  }

  g.storming = true;
  ++storms_;
  // Arrival times are not needed during a storm, so their memory is given back.
  g.recent.clear();
  g.recent.shrink_to_fit();
  // The message that sets off the storm is not posted on its own, so it counts as the first
  // pending one. Those delivered before it are not counted.
  g.pending = 1;
  g.total = 1;
  g.started = now;
  g.hosts = {n.Hostname};
  g.firstPending = now;
  // Makes the first summary wait a full interval from the start of the storm.
  g.lastSummary = now;
  g.sample = notification;

  auto notice = std::make_shared<Notification>(n);
  notice->Text = n.Text + " \u2014 message storm detected (\u2265" + std::to_string(cfg_.Threshold) +
                 " similar within " + std::to_string(cfg_.WindowSeconds) +
                 "s); suppressing individual posts, summaries every " +
                 std::to_string(cfg_.SummaryIntervalSeconds) + "s";
  return notice;
}

// Scans all groups for the one seen longest ago. A summary is returned only if that group was
// storming with messages not yet reported; otherwise the result is null.
std::shared_ptr<const Notification> Aggregator::evictOldestLocked() {
  auto oldest = groups_.begin();
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  }
  std::shared_ptr<const Notification> summary;
  if (oldest != groups_.end()) {
    if (oldest->second.storming && oldest->second.pending > 0) summary = summaryLocked(oldest->second, true);
    eraseLocked(oldest);
  }
  return summary;
}

// The duration runs from the first pending message to the last arrival, not to the present, so
// quiet time at the end of a storm is left out.
std::shared_ptr<const Notification> Aggregator::summaryLocked(const StormGroup& g, bool ended) const {
  const std::string duration = FormatStormDuration(RoundedSeconds(g.lastSeen - g.firstPending));
  const std::string hostText = g.hosts.size() == 1 ? *g.hosts.begin() : std::to_string(g.hosts.size()) + " hosts";
  auto summary = g.sample ? std::make_shared<Notification>(*g.sample) : std::make_shared<Notification>();
  summary->Hostname = hostText;
  summary->Text = (g.sample ? g.sample->Text : std::string()) + " \u2014 aggregated " + std::to_string(g.pending) +
                  " similar events from " + hostText + " over " + duration + " (" +
                  (ended ? "storm ended" : "storm ongoing") + ")";
  return summary;
}

void Aggregator::Sweep() {
  std::vector<std::shared_ptr<const Notification>> out;
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    for (auto it = groups_.begin(); it != groups_.end();) {
      StormGroup& g = it->second;
      // Tested before the periodic summary, so a storm that has gone quiet gets one closing
      // summary and not an ongoing one as well.
      if (g.storming && ElapsedAtLeast(g.lastSeen, now, cfg_.QuietSeconds)) {
        if (g.pending > 0) out.push_back(summaryLocked(g, true));
        it = eraseLocked(it);
        continue;
      }
      // With nothing pending, lastSummary stays as it is, so a message after a long lull can be
      // summarised at the next sweep.
      if (g.storming && g.pending > 0 && ElapsedAtLeast(g.lastSummary, now, cfg_.SummaryIntervalSeconds)) {
        out.push_back(summaryLocked(g, false));
        g.lastSummary = now;
        // Only the figures for the next summary start afresh; total and started run on for Storms.
        g.pending = 0;
        g.hosts.clear();
      } else if (!g.storming && ElapsedAtLeast(g.lastSeen, now, SaturatingTimes4(cfg_.WindowSeconds))) {
        // Four windows without a message leave no arrival that could still count, so nothing is
        // lost by dropping the group.
        it = eraseLocked(it);
        continue;
      }
      ++it;
    }
    reportStormsLocked();
  }
  emitAll(CallContext::Background(), out);
}

void Aggregator::flushAll(const CallContext& ctx) {
  std::vector<std::shared_ptr<const Notification>> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, g] : groups_) {
      if (g.storming && g.pending > 0) out.push_back(summaryLocked(g, true));
    }
    groups_.clear();
    // clear() bypasses eraseLocked, so the storm count has to be reset by hand.
    storms_ = 0;
    reportStormsLocked();
  }
  emitAll(ctx, out);
}

// Single groups are removed through here to keep storms_ equal to the number of storming groups.
Aggregator::GroupMap::iterator Aggregator::eraseLocked(GroupMap::iterator it) {
  if (it->second.storming) --storms_;
  return groups_.erase(it);
}

// Passes on the count only when it differs from the last one reported. The callback runs with mu_
// held, so it should be brief.
void Aggregator::reportStormsLocked() {
  if (storms_ == reportedStorms_) return;
  reportedStorms_ = storms_;
  if (activity_) activity_->StormsActive(storms_);
}

void Aggregator::emitAll(const CallContext& ctx, const std::vector<std::shared_ptr<const Notification>>& out) {
  if (!emit_) return;
  for (const auto& n : out) emit_(ctx, n);
}

// Copies the state under the lock. The count covers the whole storm, but the hosts are only those
// seen since the last periodic summary, because Sweep clears the set.
std::vector<StormView> Aggregator::Storms() const {
  std::vector<StormView> storms;
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  for (const auto& [key, g] : groups_) {
    if (!g.storming) continue;
    StormView v;
    if (g.sample) {
      v.text = g.sample->Text;
      v.plugin = g.sample->PluginID;
      v.channel = g.sample->Channel;
    }
    v.count = g.total;
    v.hosts.assign(g.hosts.begin(), g.hosts.end());
    v.seconds = RoundedSeconds(now - g.started);
    storms.push_back(std::move(v));
  }
  return storms;
}

size_t Aggregator::GroupCount() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

std::shared_ptr<Aggregator> NewAggregator(const AggregatorConfig& cfg, std::shared_ptr<Logger> logger,
                                          Aggregator::EmitFn emit) {
  return std::make_shared<Aggregator>(cfg, std::move(logger), std::move(emit));
}

}  // namespace vantrel
