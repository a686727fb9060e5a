// The link-state plugin (type "linkstates"): recognises link up/down reports
// (link_events.h), keeps a per-device, per-interface history of them
// (state.h), returns notifications of state changes and flapping, and keeps its state in a state file (core/state_file.h) that a snapshot
// task rewrites when the state changed and Shutdown writes a last time.
//
// Created by the plugin factory (descriptor.h), initialised once, then called
// from many connection threads at once; owns its records and its snapshot
// task. Locking: recognition is pure and runs before any lock, so a message
// that is no link report takes none. mutex_ is held for writing by
// Initialize, by ProcessMessage while it records and checks a report (not
// after it returns: the registry hands the notifications on with no lock of
// the plugin held), by the snapshot task for a whole save, and by Shutdown
// except while it waits for the task to end. It comes after the registry's
// locks and before the alert book's in the lock order. initialized_ is written under mutex_ and may
// be read without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity.h"
#include "core/periodic_task.h"
#include "core/state_file.h"
#include "plugins/alert_book.h"
#include "plugins/linkstates/link_events.h"
#include "plugins/linkstates/state.h"
#include "plugins/plugin.h"

namespace vantrel {

class LinkStatesPlugin : public Plugin {
 public:
  // The wall clock in nanoseconds since the Unix epoch; replaceable in tests.
  using WallClock = std::function<int64_t()>;
  static int64_t SystemNanos();

  // The largest state file that is read; a bigger one is set aside as corrupt.
  static constexpr size_t kMaxStateFileBytes = size_t{256} << 20;
  // The state file in the state directory when the settings name none.
  static constexpr char kDefaultStateFileName[] = "linkstates-state.json";

  // What the host of the plugin may change: the clock, who hears of link
  // events and flap alerts, and whether the state lives in a file at all.
  struct Options {
    WallClock clock;                    // null: the system clock
    std::shared_ptr<Activity> activity; // null: nothing is reported
    // The replay tool's mode: no state file is read or written and no
    // snapshot task runs; the state lives and dies with the plugin.
    bool ephemeral = false;
    // Where a "went down" alert stays open until the "went up" answers it
    // (key "<plugin id>/<host>/<interface>"); null: changes stand alone.
    std::shared_ptr<AlertBook> alerts;
    // The service's state directory, which holds the state file unless the
    // settings name one ("": the working directory).
    std::string stateDirectory;
  };

  // A plugin with the settings at their creation values and no state.
  explicit LinkStatesPlugin(std::string id, WallClock clock = SystemNanos);
  LinkStatesPlugin(std::string id, Options options);
  ~LinkStatesPlugin() override;

  std::string ID() const override { return id_; }
  // Applies the settings (an unusable value keeps its default), loads the
  // state file and starts the snapshot task. Never fails: a missing,
  // unreadable or corrupt state file leaves the state empty.
  Error Initialize(const CallContext& ctx, PluginConfig config, std::shared_ptr<Logger> logger) override;
  // Handled when the message is a link report; it is then recorded, with the
  // notifications it raised. Errors only when not initialised.
  ProcessResult ProcessMessage(const CallContext& ctx, MessageMap& message) override;
  // Stops the snapshot task, saves the state if it changed and empties it.
  // Always succeeds; a second call returns at once.
  Error Shutdown(const CallContext& ctx) override;

  // Saves the state if it changed since the last successful save, as the
  // snapshot task does at every tick.
  void FlushIfDirty();

  // Every known interface at `now` (seconds since the Unix epoch), in no
  // particular order. The flap window is the shortest configured flap
  // window, or one hour without any. Copies under the read lock.
  std::vector<LinkView> Links(int64_t now) const;
  // The state file and flap settings in one line, the state file, and Links(now).
  PluginStatus Status(int64_t now) const override;

  // Read-only views, for tests and diagnostics.
  DeviceMap Devices() const;
  bool Dirty() const;
  int64_t FlapThreshold() const;
  int64_t MaxEventsPerInterface() const;
  int64_t MaxAgeHours() const;
  std::chrono::seconds SnapshotInterval() const;
  bool NotifyUplinksOnly() const;
  bool FlapNotifications() const;
  std::vector<FlapWindow> FlapWindows() const;
  std::string StateFile() const;
  std::string NotificationService() const;
  std::string NotificationChannel() const;

 private:
  void applySettings(const ValueMap& settings);
  int64_t nowSeconds() const;

  // The notifications raised by one report.
  using Outbox = std::vector<PluginNotification>;

  // All below: caller holds mutex_ for writing.
  // A recognised link report, under mutex_: stamps, records and checks it.
  void handleEvent(MessageMap& message, std::string_view hostname, ParsedLinkEvent& parsed, Outbox& outbox);
  void recordEvent(const LinkEvent& event, std::string_view vendor, Outbox& outbox);
  void pruneInterfaceEvents(Interface& ifc) const;
  void checkRecentEvents(const LinkEvent& event, Interface& ifc, Outbox& outbox);
  void checkFlapWindows(const LinkEvent& event, Interface& ifc, Outbox& outbox);
  std::shared_ptr<Notification> windowAlert(const LinkEvent& event, const FlapWindow& window, int64_t transitions);
  std::shared_ptr<Notification> stateChangeNotification(const LinkEvent& event, std::string_view vendor) const;
  // Opens the alert of a "went down", or answers it with a "went up" that
  // says how long the link was down.
  void linkAlertLifecycle(const LinkEvent& event, Notification& n) const;
  // While a windowed flap alert of the interface stands (its window has not
  // passed since), the key of that alert, whose thread takes the interface's
  // changes; otherwise "" (and a flap alert left open is closed).
  std::string flapThreadOf(const LinkEvent& event, const Interface& ifc) const;
  std::string alertKeyOf(const LinkEvent& event) const;
  std::shared_ptr<Notification> flappingNotification(const std::string& hostname, const std::string& ifName,
                                                     const Interface& ifc);
  void loadState();
  Error saveStateLocked();

  const std::string id_;
  const WallClock clock_;
  const std::shared_ptr<Activity> activity_;  // may be null
  const std::shared_ptr<AlertBook> alerts_;  // may be null
  const bool ephemeral_;
  std::shared_ptr<Logger> logger_;
  DeviceMap devices_;
  // The vendor label of each interface's last report, by host and interface.
  std::map<std::pair<std::string, std::string>, std::string_view> vendors_;
  int64_t flapThreshold_ = 3;
  std::vector<FlapWindow> flapWindows_ = {{6, 10}, {24, 50}};
  int64_t maxEventsPerInterface_ = 200;  // never negative
  int64_t maxAgeHours_ = 720;
  bool notifyUplinksOnly_ = true;
  bool flapNotifications_ = false;
  std::string stateFile_;  // the settings' state_file, or the default in the state directory
  std::unique_ptr<vantrel::StateFile> store_;  // made by Initialize unless ephemeral
  std::chrono::seconds snapshotInterval_{60};
  std::string notificationService_ = "vantrel_linkstates";
  std::string notificationChannel_ = "#network-alerts";
  bool dirty_ = false;
  // Present while running; Shutdown takes it out and stops it without mutex_.
  std::unique_ptr<PeriodicTask> snapshotTask_;
  // Guards every field above except id_ and clock_; see the class comment.
  mutable std::shared_mutex mutex_;
  // Written under mutex_; read without it by ProcessMessage's first check.
  std::atomic<bool> initialized_{false};
};

}  // namespace vantrel
