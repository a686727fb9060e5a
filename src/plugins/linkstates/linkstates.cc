/*
 * Turns recognised link reports into per-interface history, notifications and a saved state. A
 * message is parsed without a lock; a match is then stamped, appended to its interface's events,
 * pruned and tested for flapping under mutex_, and the resulting notifications go back to the
 * caller in the result. Initialize must run before messages are accepted: it applies the settings,
 * loads the saved history and starts the task that calls FlushIfDirty. recordEvent marks the state
 * dirty, and a successful save clears the mark. Shutdown refuses new reports first, then stops the
 * task, saves and empties the records. The views at the end take the lock shared and return
 * copies.
 */
#include "plugins/linkstates/linkstates.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "core/duration.h"
#include "core/file.h"
#include "core/text.h"
#include "plugins/settings.h"

namespace vantrel {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerHour = 3600;
// The recent-events test looks at this many of the latest events.
constexpr size_t kRecentEvents = 10;
// A longer snapshot period would overflow the task's clock arithmetic.
constexpr int64_t kMaxSnapshotSeconds = int64_t{10} * 365 * 24 * kSecondsPerHour;
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Whole seconds since the epoch, rounded toward the past.
int64_t FloorSeconds(int64_t nanos) {
  // Integer division rounds toward zero, which is upward for times before the epoch, so a negative
  // remainder takes one more second off. For -1,500,000,000 ns the quotient is -1 and the
  // remainder -500,000,000, which gives -2.
  int64_t s = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --s;
  return s;
}

// Not handled, with an error. A message that is simply no link report is also not handled but
// carries an empty error, so callers can tell the two apart.
ProcessResult NotInitialized() { return {false, Error::New("plugin not initialized")}; }

// Transitions among the events at or after `from`, in history order (the
// history need not be sorted by time).
int64_t TransitionsSince(const std::vector<StateEvent>& events, __int128 from) {
  // Counts changes between neighbours, not events: up, down, down, up gives 2.
  int64_t transitions = 0;
  const StateEvent* prev = nullptr;
  for (const StateEvent& e : events) {
    // Skipped events never become prev, so the change from the last event before `from` to the
    // first one after it is not counted. A single event in range therefore gives 0.
    if (e.TS < from) continue;
    if (prev != nullptr && prev->Status != e.Status) ++transitions;
    prev = &e;
  }
  return transitions;
}

}  // namespace

// Wall time rather than a steady clock, because the stamps are saved and compared again after a
// restart.
int64_t LinkStatesPlugin::SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Without Options there is no activity sink and no alert book, and the state file gets its default
// name relative to the working directory.
LinkStatesPlugin::LinkStatesPlugin(std::string id, WallClock clock)
    : LinkStatesPlugin(std::move(id), Options{std::move(clock), nullptr, false, nullptr, ""}) {}

// An empty clock function is replaced by the system clock, so clock_ can be called without a
// check. The discarding logger does the same for logger_ until Initialize sets one. The state file
// path set here is a default that applySettings may replace.
LinkStatesPlugin::LinkStatesPlugin(std::string id, Options options)
    : id_(std::move(id)),
      clock_(options.clock ? std::move(options.clock) : WallClock(SystemNanos)),
      activity_(std::move(options.activity)),
      alerts_(std::move(options.alerts)),
      ephemeral_(options.ephemeral),
      logger_(Logger::Discard()),
      stateFile_(JoinPath(options.stateDirectory, kDefaultStateFileName)) {}

LinkStatesPlugin::~LinkStatesPlugin() {
  // The task's tick uses this object; it must end first.
  if (snapshotTask_) snapshotTask_->Stop();
}

// The current time by the injected clock, in the same rounded seconds as the stored events, so the
// two can be compared directly.
int64_t LinkStatesPlugin::nowSeconds() const { return FloorSeconds(clock_()); }

// ---- Lifecycle ----

Error LinkStatesPlugin::Initialize(const CallContext& /*ctx*/, PluginConfig config, std::shared_ptr<Logger> logger) {
  // Held to the end, so a first tick of the snapshot task waits in FlushIfDirty until the setup is
  // complete.
  std::unique_lock lock(mutex_);
  logger_ = logger ? std::move(logger) : Logger::Discard();
  logger_->Info("Initializing link states plugin", {{"plugin_id", id_}});
  // Comes before the state file is opened and loaded: the settings may name another path, and
  // loadState prunes with the configured limits.
  applySettings(config.Config);
  PrepareLinkPatterns();
  if (!ephemeral_) {
    // Must exist before loadState, which reads through it, and before the first tick, which saves
    // through it. An ephemeral plugin leaves it null.
    store_ = std::make_unique<vantrel::StateFile>(stateFile_, "link states", kMaxStateFileBytes, logger_,
                                                  LogFields{{"plugin_id", id_}});
    loadState();
  }
  if (!snapshotTask_ && !ephemeral_) {
    // Started after loading, so no save can replace the file before its contents have been read.
    // The handler captures copies of the logger, id and path and so reads no member guarded by
    // mutex_.
    snapshotTask_ = std::make_unique<PeriodicTask>();
    // A tick that throws (only memory exhaustion can) is logged like a failed save.
    auto onError = [logger = logger_, id = id_, file = stateFile_](std::string_view what) {
      logger->Error("Failed to save state snapshot", {{"plugin_id", id}, {"state_file", file}, {"error", what}});
    };
    snapshotTask_->Start(snapshotInterval_, [this] { FlushIfDirty(); }, PeriodicTask::OnStop::kNoTick, onError);
  }
  // The release store pairs with the acquire load in ProcessMessage: a thread that sees true also
  // sees the finished setup.
  initialized_.store(true, std::memory_order_release);
  logger_->Info("Link states plugin initialized",
                {{"plugin_id", id_}, {"state_file", stateFile_}, {"devices", devices_.size()}});
  return Error::Ok();
}

// A setting that is absent or of the wrong kind leaves the current value in place. The caller
// holds mutex_ for writing.
void LinkStatesPlugin::applySettings(const ValueMap& settings) {
  const SettingsReader s(settings);
  // Taken as given. A threshold of 1 or less makes every kept event pass checkRecentEvents, as one
  // event with no transition already counts as 1.
  if (auto v = s.Number("flap_threshold")) flapThreshold_ = *v;
  // A negative bound would keep a negative number of events: none.
  if (auto v = s.Number("max_events_per_interface")) maxEventsPerInterface_ = std::max<int64_t>(0, *v);
  if (auto v = s.Number("max_age_hours")) maxAgeHours_ = *v;
  // Zero and negative periods are ignored, and longer ones are cut to ten years of 365 days,
  // 315,360,000 seconds.
  if (auto v = s.Number("snapshot_interval_seconds"); v && *v > 0) {
    snapshotInterval_ = std::chrono::seconds(std::min(*v, kMaxSnapshotSeconds));
  }
  if (auto v = s.Boolean("notify_uplinks_only")) notifyUplinksOnly_ = *v;
  if (auto v = s.Boolean("flap_notifications")) flapNotifications_ = *v;
  // A list that is present replaces the built-in windows as a whole. If it is empty or has no
  // usable entry, no window is left, and checkRecentEvents takes over the flap notifications.
  if (auto entries = s.ListOfMaps("flap_windows")) {
    flapWindows_.clear();
    for (const ValueMap* entry : *entries) {
      auto hours = SettingsReader::NumberOf(entry->Find("hours"));
      auto threshold = SettingsReader::NumberOf(entry->Find("threshold"));
      // An entry needs at least one hour and a threshold of at least 2; others are dropped without
      // touching the rest of the list.
      if (hours && threshold && *hours >= 1 && *threshold >= 2) flapWindows_.push_back({*hours, *threshold});
    }
  }
  if (auto v = s.NonEmptyString("state_file")) stateFile_ = std::move(*v);
  if (auto v = s.NonEmptyString("notification_service")) notificationService_ = std::move(*v);
  if (auto v = s.NonEmptyString("notification_channel")) notificationChannel_ = std::move(*v);
}

Error LinkStatesPlugin::Shutdown(const CallContext& /*ctx*/) {
  std::unique_ptr<PeriodicTask> task;
  {
    std::unique_lock lock(mutex_);
    if (!initialized_.load(std::memory_order_relaxed)) return Error::Ok();
    // Cleared in the same locked section that takes the task out. A ProcessMessage call still
    // waiting for the lock then fails its second check, so no report is added between here and the
    // final save.
    initialized_.store(false, std::memory_order_release);
    task = std::move(snapshotTask_);
  }
  // Without the lock: a tick under way may still need it to finish its save.
  if (task) task->Stop();

  std::unique_lock lock(mutex_);
  logger_->Info("Shutting down link states plugin", {{"plugin_id", id_}});
  // A failure is logged by the state file.
  if (dirty_ && !ephemeral_ && !saveStateLocked()) dirty_ = false;
  devices_.clear();
  vendors_.clear();
  return Error::Ok();
}

// ---- Messages ----

ProcessResult LinkStatesPlugin::ProcessMessage(const CallContext& /*ctx*/, MessageMap& message) {
  // A cheap early refusal without the lock. It decides nothing for good, so the flag is read again
  // once the lock is held.
  if (!initialized_.load(std::memory_order_acquire)) return NotInitialized();
  const std::string_view hostname = message.StringAt("hostname");
  // Matching runs outside the lock, so messages that are no link reports do not hold up threads
  // that are recording.
  auto parsed = parseMessage(message, hostname, message.StringAt("message"));
  if (!parsed) return {false, Error()};

  ProcessResult result{true, Error(), {}};
  std::unique_lock lock(mutex_);
  // Shutdown may have run since the first check.
  if (!initialized_.load(std::memory_order_relaxed)) return NotInitialized();
  handleEvent(message, hostname, *parsed, result.notifications);
  return result;
}

void LinkStatesPlugin::handleEvent(MessageMap& message, std::string_view hostname, ParsedLinkEvent& parsed,
                                   Outbox& outbox) {
  // The parser leaves the time unset, so it is filled here, before recordEvent derives the stored
  // seconds and the alert times from it.
  LinkEvent& event = parsed.event;
  const DynamicValue* ts = message.Find("timestamp");
  auto given = ts == nullptr ? std::nullopt : ts->AsTimestamp();
  // The message's own time wins. A missing field, a value that is no timestamp and a zero
  // timestamp all fall back to the plugin's clock.
  event.Timestamp = given && !given->IsZero() ? *given : Timestamp{clock_(), 0};
  if (logger_->Enabled(LogLevel::kDebug)) {
    logger_->Debug("Link state message matched", {{"plugin_id", id_},
                                                  {"hostname", hostname},
                                                  {"interface", event.IfName},
                                                  {"status", event.OperStatus},
                                                  {"vendor", parsed.vendor}});
  }
  if (activity_) activity_->LinkEvent(id_, parsed.vendor, event.OperStatus);
  recordEvent(event, parsed.vendor, outbox);
}

// Record first, then test, then notify: the flap checks must see the new event, and the thread
// lookup must see a window alert raised by this same report.
void LinkStatesPlugin::recordEvent(const LinkEvent& event, std::string_view vendor, Outbox& outbox) {
  // Creates the device only on its first report; a later one finds the existing entry with its
  // history. The interface below works the same way.
  auto [deviceIt, newDevice] = devices_.try_emplace(event.Hostname);
  Device& device = deviceIt->second;
  if (newDevice) device.Hostname = event.Hostname;
  auto [ifcIt, newInterface] = device.Interfaces.try_emplace(event.IfName);
  Interface& ifc = ifcIt->second;
  if (newInterface) ifc.Name = event.IfName;
  // The first description that arrives is kept; later ones do not replace it.
  if (!event.Description.empty() && ifc.Description.empty()) ifc.Description = event.Description;
  // Kept apart from devices_, which is all that gets saved, so after a restart the vendor is
  // unknown until the interface reports again. Storing a view is fine because the labels are
  // constants that live as long as the process.
  vendors_[{event.Hostname, event.IfName}] = vendor;

  const int64_t ts = FloorSeconds(event.Timestamp.unix_nanos);
  // Appended in order of arrival, whatever its time says, so the list may be out of time order and
  // readers must not rely on sorting.
  ifc.StateEvents.push_back({ts, event.OperStatus == "up" ? kStatusUp : kStatusDown, {}});
  ifc.LastStatus = event.OperStatus;
  ifc.LastUpdated = ts;
  device.LastUpdated = ts;
  // After the append, so the new event counts toward the limit and the list never stays above it.
  // With a limit of 0 the list is empty again here, and the checks below find nothing.
  pruneInterfaceEvents(ifc);
  dirty_ = true;

  // Runs even when flap notifications are off, because it also maintains FlapCount.
  checkRecentEvents(event, ifc, outbox);
  if (flapNotifications_) checkFlapWindows(event, ifc, outbox);
  // Under uplinks only, other interfaces are still recorded but get no state notification, and
  // their alerts are neither opened nor resolved.
  if (!notifyUplinksOnly_ || IsUplink(event.IfName)) {
    std::shared_ptr<Notification> n = stateChangeNotification(event, vendor);
    if (alerts_) {
      linkAlertLifecycle(event, *n);
      // Must follow checkFlapWindows, which stamps the alert time read here. The change that sets
      // off a flap alert thus already joins that alert's thread.
      if (std::string thread = flapThreadOf(event, ifc); !thread.empty()) n->InThreadOf(std::move(thread));
    }
    outbox.push_back({std::move(n),
                      "Failed to send state change notification",
                      {{"hostname", event.Hostname}, {"interface", event.IfName}}});
  }
}

// Applies the count limit first and the age limit second. The caller holds mutex_ for writing,
// except that the list may belong to a map still being loaded.
void LinkStatesPlugin::pruneInterfaceEvents(Interface& ifc) const {
  auto& events = ifc.StateEvents;
  if (static_cast<int64_t>(events.size()) > maxEventsPerInterface_) {
    // Drops from the front, the earliest arrivals: with a limit of 200 and 201 events, one goes.
    events.erase(events.begin(), events.end() - maxEventsPerInterface_);
  }
  // Zero or a negative age turns the age limit off; the count limit has already been applied.
  if (maxAgeHours_ <= 0) return;
  // 128 bits: any setting and any stored time compare without overflow.
  const __int128 cutoff = static_cast<__int128>(nowSeconds()) - static_cast<__int128>(maxAgeHours_) * kSecondsPerHour;
  auto old = [cutoff](const StateEvent& e) { return e.TS < cutoff; };
  // Counted before anything is erased, because the result decides which of the two ways of erasing
  // applies. An event exactly at the cutoff is kept.
  const auto kept = std::count_if(events.begin(), events.end(), [&](const StateEvent& e) { return !old(e); });
  if (kept == static_cast<std::ptrdiff_t>(events.size())) return;
  if (kept < 2 && events.size() >= 2) {
    // An interface that went quiet keeps its last two events.
    events.erase(events.begin(), events.end() - 2);
    return;
  }
  // Removes old events wherever they stand, since the list need not be in time order, and keeps
  // the order of the rest.
  events.erase(std::remove_if(events.begin(), events.end(), old), events.end());
}

// Tests the latest events by number, regardless of how much time lies between them. FlapCount
// rises once for each report that passes, not once per period of flapping.
void LinkStatesPlugin::checkRecentEvents(const LinkEvent& event, Interface& ifc, Outbox& outbox) {
  const auto& events = ifc.StateEvents;
  const int64_t n = static_cast<int64_t>(events.size());
  // The zero test matters when the threshold is 0 or negative, as an empty list would otherwise
  // pass.
  if (n == 0 || n < flapThreshold_) return;
  // The smaller of the list size and the limit keeps the start iterator inside a short list.
  const int64_t transitions = CountTransitions(events.end() - std::min(events.size(), kRecentEvents), events.end());
  // With a threshold of 3, down, up, down has 2 transitions and passes; down, down, up has 1 and
  // does not.
  if (transitions + 1 < flapThreshold_) return;  // transitions >= threshold - 1, without overflow

  ifc.FlapCount = static_cast<int64_t>(static_cast<uint64_t>(ifc.FlapCount) + 1);  // a loaded maximum wraps, no UB
  if (logger_->Enabled(LogLevel::kDebug)) {
    logger_->Debug("Link flapping detected", {{"plugin_id", id_},
                                              {"hostname", event.Hostname},
                                              {"interface", event.IfName},
                                              {"flap_count", ifc.FlapCount}});
  }
  // Configured windows take over notifying, so this path sends only without them, and then only at
  // counts 5, 10, 15 and so on, to keep a flapping link from sending one per report.
  if (!flapNotifications_ || !flapWindows_.empty() || ifc.FlapCount % 5 != 0) return;
  outbox.push_back({flappingNotification(event.Hostname, event.IfName, ifc),
                    "Failed to send flapping notification",
                    {{"hostname", event.Hostname}, {"interface", event.IfName}}});
}

// Tests each window on its own, so one report can raise several alerts, for example for the 6 hour
// and the 24 hour window together.
void LinkStatesPlugin::checkFlapWindows(const LinkEvent& event, Interface& ifc, Outbox& outbox) {
  if (flapWindows_.empty()) return;
  if (notifyUplinksOnly_ && !IsUplink(event.IfName)) return;
  // Windows are measured back from the report's own time, not from the clock, so delayed messages
  // are judged by when they happened.
  const int64_t t = FloorSeconds(event.Timestamp.unix_nanos);
  for (const FlapWindow& window : flapWindows_) {
    // 128 bits: any window length and any stored time compare without overflow.
    const __int128 span = static_cast<__int128>(window.Hours) * kSecondsPerHour;
    const int64_t transitions = TransitionsSince(ifc.StateEvents, t - span);
    // N transitions need at least N + 1 kept events, so a threshold of 50 can only be met if
    // max_events_per_interface is 51 or more.
    if (transitions < window.Threshold) continue;
    const std::string label = window.label();
    // One alert per window length: for 6 hours, an alert at second 1000 silences this window until
    // second 22600. A report stamped earlier than the last alert gives a negative difference and
    // also counts as cooling down.
    if (auto last = ifc.LastFlapAlerts.find(label);
        last != ifc.LastFlapAlerts.end() && t - static_cast<__int128>(last->second) < span) {
      continue;  // cooling down
    }
    // Stored with the interface and keyed by label, so each window cools down separately.
    // flapThreadOf reads the same entry to decide whether the alert still stands.
    ifc.LastFlapAlerts[label] = t;
    dirty_ = true;
    outbox.push_back({windowAlert(event, window, transitions),
                      "Failed to send windowed flap alert",
                      {{"hostname", event.Hostname}, {"interface", event.IfName}, {"window", label}}});
  }
}

// Builds the notification and, with an alert book, opens the flap alert too. The caller must
// already have decided that the alert is due, since nothing is checked here.
std::shared_ptr<Notification> LinkStatesPlugin::windowAlert(const LinkEvent& event, const FlapWindow& window,
                                                            int64_t transitions) {
  const std::string label = window.label();
  auto n = NewNotification(notificationChannel_, "LINK FLAPPING: interface " + event.IfName + " has changed state " +
                                                     std::to_string(transitions) + " times in the last " + label +
                                                     " (threshold " + std::to_string(window.Threshold) + ") " +
                                                     std::string(kEmDash) + " check optics/cabling");
  n->WithSeverity("warning").WithHostname(event.Hostname).WithPluginID(id_);
  n->WithMetadata("interface", event.IfName).WithMetadata("status", "flapping");
  n->WithMetadata("window", label).WithMetadata("transitions", std::to_string(transitions));
  if (alerts_) {
    // The interface's changes go into this alert's thread while its window lasts.
    const std::string key = alertKeyOf(event) + "/flapping";
    // The notification carries the host in its own field, but the alert text must name it itself,
    // so the host goes in front, with mentions disarmed because it comes from a message.
    alerts_->Raise(key, event.Timestamp.unix_nanos, NeutralizeMentions(event.Hostname) + ": " + n->Text);
    n->WithAlertKey(key);
  }
  if (activity_) activity_->FlapAlert(id_);
  return n;
}

// Builds text and metadata only and touches no alert. A JunOS report may read "Interface
// (ge-0/0/1) went down (AdminState: up)"; for families without an admin status the bracket at the
// end is left out.
std::shared_ptr<Notification> LinkStatesPlugin::stateChangeNotification(const LinkEvent& event,
                                                                        std::string_view vendor) const {
  std::string text = std::string(IsUplink(event.IfName) ? "Uplink interface" : "Interface") + " (" + event.IfName +
                     ") went " + event.OperStatus;
  if (!event.AdminStatus.empty()) text += " (AdminState: " + event.AdminStatus + ")";
  auto n = NewNotification(notificationChannel_, std::move(text));
  n->WithSeverity(event.OperStatus == "down" ? "error" : "info").WithHostname(event.Hostname).WithPluginID(id_);
  n->WithMetadata("interface", event.IfName).WithMetadata("status", event.OperStatus);
  n->WithMetadata("vendor", std::string(vendor));
  return n;
}

// Identifies one interface within one plugin, for example "p1/sw1/12". The flap alert adds
// "/flapping" and so has a life of its own beside the down alert. windowAlert and flapThreadOf
// must build that suffix alike, or the thread is not found.
std::string LinkStatesPlugin::alertKeyOf(const LinkEvent& event) const {
  return id_ + "/" + event.Hostname + "/" + event.IfName;
}

// Needs alerts_ to be set, which recordEvent checks before calling.
std::string LinkStatesPlugin::flapThreadOf(const LinkEvent& event, const Interface& ifc) const {
  const std::string key = alertKeyOf(event) + "/flapping";
  const int64_t t = FloorSeconds(event.Timestamp.unix_nanos);
  for (const FlapWindow& window : flapWindows_) {
    auto last = ifc.LastFlapAlerts.find(window.label());
    const __int128 span = static_cast<__int128>(window.Hours) * kSecondsPerHour;
    // The same comparison as the cooldown in checkFlapWindows, so an alert takes changes for
    // exactly as long as its window may not alert again. One window still running is enough.
    if (last != ifc.LastFlapAlerts.end() && t - static_cast<__int128>(last->second) < span) return key;
  }
  // Calm again: the flap alert no longer takes anything.
  alerts_->Close(key);
  return "";
}

// Needs alerts_ to be set. Changes the notification in place, so it must run before the
// notification is put in the outbox.
void LinkStatesPlugin::linkAlertLifecycle(const LinkEvent& event, Notification& n) const {
  const std::string key = alertKeyOf(event);
  const int64_t at = event.Timestamp.unix_nanos;
  if (event.OperStatus == "down") {
    // Raised under the plain interface key, which the later "up" report has to reproduce to find
    // the alert.
    alerts_->Raise(key, at, NeutralizeMentions(event.Hostname) + ": " + n.Text);
    n.WithAlertKey(key);
    return;
  }
  // Without an open alert, as when the link was never reported down, the notification stays as it
  // was built.
  std::optional<AlertBook::Answered> alert = alerts_->Resolve(key);
  if (!alert) return;
  // Whole seconds, as people read it: "down for 4m12s".
  const auto down = std::chrono::seconds(std::max<int64_t>(0, FloorSeconds(at) - FloorSeconds(alert->openedNanos)));
  n.Text += " " + std::string(kEmDash) + " down for " + FormatDuration(down);
  n.WithAlertKey(key, /*resolves=*/true);
}

// The notification for when no windows are configured. It opens no alert and shows the running
// FlapCount, not a number of changes within a period.
std::shared_ptr<Notification> LinkStatesPlugin::flappingNotification(const std::string& hostname,
                                                                     const std::string& ifName, const Interface& ifc) {
  // Host name and description come from devices' messages: no mention in
  // them may notify anyone.
  auto n = NewNotification(notificationChannel_, "LINK FLAPPING: " + NeutralizeMentions(hostname) + " interface " +
                                                     ifName + " (" + NeutralizeMentions(ifc.Description) + ") - " +
                                                     std::to_string(ifc.FlapCount) + " flaps detected");
  n->WithSeverity("warning").WithHostname(hostname).WithPluginID(id_);
  n->WithMetadata("interface", ifName).WithMetadata("status", "flapping");
  n->WithMetadata("flap_count", std::to_string(ifc.FlapCount));
  if (activity_) activity_->FlapAlert(id_);
  return n;
}

// ---- State file ----

void LinkStatesPlugin::loadState() {
  // Decoded into a separate map, so a failed load leaves devices_ untouched.
  std::optional<DeviceMap> loaded;
  if (store_->LoadInto(loaded, &DecodeStateFile) != vantrel::StateFile::Loaded::kLoaded || !loaded) return;
  for (auto& [host, device] : *loaded) {
    // The file may hold more or older events than the current settings allow, or may have aged
    // while the plugin was stopped, so the limits are applied before the history is used.
    for (auto& [name, ifc] : device.Interfaces) pruneInterfaceEvents(ifc);
  }
  devices_ = std::move(*loaded);
  logger_->Info("State loaded from file", {{"plugin_id", id_}, {"state_file", stateFile_}, {"devices", devices_.size()}});
}

// The caller holds mutex_ for writing and has made sure that store_ exists.
Error LinkStatesPlugin::saveStateLocked() { return store_->Save(EncodeStateFile(nowSeconds(), devices_)); }

void LinkStatesPlugin::FlushIfDirty() {
  // Held through the whole save, so no report can arrive between encoding the state and clearing
  // dirty_ and be left out of the next save. Reports wait meanwhile.
  std::unique_lock lock(mutex_);
  // A failure is logged by the state file; dirty_ stays set for the next tick.
  if (dirty_ && store_ && !saveStateLocked()) dirty_ = false;
}

// ---- Views ----

namespace {

// The time of the last change of status: the first report of the trailing
// run of equal ones.
int64_t LastChange(const Interface& ifc) {
  const auto& events = ifc.StateEvents;
  // A limit of 0 events leaves no history, so the time of the last report has to serve.
  if (events.empty()) return ifc.LastUpdated;
  // Walks back from the newest event while the status stays equal: up at 10, down at 20, down at
  // 30 gives 20. If pruning has cut into the run, the result is the earliest report still kept.
  size_t i = events.size() - 1;
  while (i > 0 && events[i - 1].Status == events.back().Status) --i;
  return events[i].TS;
}

}  // namespace

std::vector<LinkView> LinkStatesPlugin::Links(int64_t now) const {
  std::shared_lock lock(mutex_);
  int64_t hours = 1;
  if (!flapWindows_.empty()) {
    // Starts from a real window, not from the one hour default, which would otherwise always be
    // the smallest. The built-in windows of 6 and 24 hours give 6.
    hours = flapWindows_.front().Hours;
    for (const FlapWindow& w : flapWindows_) hours = std::min(hours, w.Hours);
  }
  // The cap of 1,048,576 hours keeps the multiplication in range for any configured window length.
  const int64_t from = now - std::min<int64_t>(hours, int64_t{1} << 20) * kSecondsPerHour;
  std::vector<LinkView> links;
  for (const auto& [host, device] : devices_) {
    for (const auto& [name, ifc] : device.Interfaces) {
      LinkView v;
      v.host = host;
      v.interface = name;
      // Looked up with find rather than the index operator, which would insert and so write under
      // a shared lock. A missing label leaves the field at its default.
      if (auto it = vendors_.find({host, name}); it != vendors_.end()) v.vendor = it->second;
      v.status = ifc.LastStatus;
      v.since = LastChange(ifc);
      v.uplink = IsUplink(name);
      v.changes = TransitionsSince(ifc.StateEvents, from);
      // Compares the changes themselves, so a threshold of 3 needs 3 changes here, while
      // checkRecentEvents is content with 2. The floor of 1 keeps a quiet link from showing as
      // flapping when the threshold is 0 or negative.
      v.flapping = v.changes >= std::max<int64_t>(flapThreshold_, 1);
      links.push_back(std::move(v));
    }
  }
  return links;
}

// Copies the whole history under the lock, so the caller can read it at leisure while reports keep
// coming in.
DeviceMap LinkStatesPlugin::Devices() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

bool LinkStatesPlugin::Dirty() const {
  std::shared_lock lock(mutex_);
  return dirty_;
}

int64_t LinkStatesPlugin::FlapThreshold() const {
  std::shared_lock lock(mutex_);
  return flapThreshold_;
}

int64_t LinkStatesPlugin::MaxEventsPerInterface() const {
  std::shared_lock lock(mutex_);
  return maxEventsPerInterface_;
}

int64_t LinkStatesPlugin::MaxAgeHours() const {
  std::shared_lock lock(mutex_);
  return maxAgeHours_;
}

std::chrono::seconds LinkStatesPlugin::SnapshotInterval() const {
  std::shared_lock lock(mutex_);
  return snapshotInterval_;
}

bool LinkStatesPlugin::NotifyUplinksOnly() const {
  std::shared_lock lock(mutex_);
  return notifyUplinksOnly_;
}

bool LinkStatesPlugin::FlapNotifications() const {
  std::shared_lock lock(mutex_);
  return flapNotifications_;
}

std::vector<FlapWindow> LinkStatesPlugin::FlapWindows() const {
  std::shared_lock lock(mutex_);
  return flapWindows_;
}

PluginStatus LinkStatesPlugin::Status(int64_t now) const {
  PluginStatus status;
  {
    // Released before Links is called, which takes the lock itself: locking a shared_mutex twice
    // in one thread is undefined. A report may therefore be recorded between the summary and the
    // links.
    std::shared_lock lock(mutex_);
    status.summary = "state file " + stateFile_ + ", flap threshold " + std::to_string(flapThreshold_);
    for (const FlapWindow& w : flapWindows_) {
      status.summary += ", " + w.label() + " window " + std::to_string(w.Threshold);
    }
    status.summary += ", channel " + notificationChannel_;
    if (notifyUplinksOnly_) status.summary += ", uplinks only";
    status.stateFiles.push_back(stateFile_);
  }
  status.links = Links(now);
  return status;
}

// Returned by value, as are the strings below, because a reference would be read after the lock is
// gone.
std::string LinkStatesPlugin::StateFile() const {
  std::shared_lock lock(mutex_);
  return stateFile_;
}

std::string LinkStatesPlugin::NotificationService() const {
  std::shared_lock lock(mutex_);
  return notificationService_;
}

std::string LinkStatesPlugin::NotificationChannel() const {
  std::shared_lock lock(mutex_);
  return notificationChannel_;
}

}  // namespace vantrel
