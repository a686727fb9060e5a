// The plugin Registry: holds the live plugins by id with per-plugin statistics
// and the configuration entry each plugin was built from, and hands every parsed
// message to every plugin (a shallow copy each), retrying a failing plugin twice,
// and hands the notifications each plugin returns to the output Manager.
// Created once by the runtime with the "plugin" logger; the factory fills it at
// start-up and a reload changes it while messages flow. All operations are
// thread-safe; ProcessMessage runs on many connection threads at once and never
// holds a registry lock while a plugin runs (ShutdownAllPlugins excepted) nor
// while the Manager takes a plugin's notifications.
//
// Lock order: reloadLock, then mutex, then a plugin's own lock. No plugin takes
// a registry lock, and none is held while the Manager runs: a plugin has
// released its lock when ProcessMessage returns. Statistics are counted outside all of them (atomics, and a
// per-plugin leaf lock for the last error).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/call_context.h"
#include "core/dynamic_value.h"
#include "core/error.h"
#include "core/timestamp.h"
#include "logging/logger.h"
#include "output/manager.h"
#include "plugins/plugin.h"

namespace vantrel {

// Per-plugin statistics, owned by the registry; read and written only under the
// registry's mutex.
struct PluginMetrics {
  int64_t MessageCount = 0;  // messages dispatched (one per message, whatever the attempts)
  int64_t ErrorCount = 0;    // messages whose last attempt failed
  Timestamp LastErrorTime;   // zero: never failed
  std::string LastErrorMessage;
  std::chrono::nanoseconds LastProcessingTime{0};  // retries and pauses included
  std::chrono::nanoseconds MaxProcessingTime{0};
  std::chrono::nanoseconds AvgProcessingTime{0};  // Total / MessageCount, truncated
  std::chrono::nanoseconds TotalProcessingTime{0};
};

// The live statistics of one plugin. Every dispatching thread records into
// it without the registry lock: the counters are atomics, the error fields
// sit behind their own leaf lock (taken only when a plugin failed). Shared
// with the dispatches under way, so a reload may drop it from the registry
// while they finish.
class PluginStatsRecord {
 public:
  // `onError`, when set, is called once for every recorded error, on the
  // recording thread, with no lock of the record held.
  explicit PluginStatsRecord(std::function<void()> onError = nullptr) : onError_(std::move(onError)) {}

  // One dispatch that took `elapsed`; `error` when its last attempt failed.
  void Record(std::chrono::nanoseconds elapsed, const Error& error);
  // `count` dispatches that took `totalNanos` together, the longest `maxNanos`
  // and the last `lastNanos` (a batch's counts; errors are recorded at once).
  void Add(int64_t count, int64_t totalNanos, int64_t maxNanos, int64_t lastNanos);
  void RecordError(const Error& error);
  // A consistent-enough copy for reports (counters read one by one).
  PluginMetrics Snapshot() const;

 private:
  std::atomic<int64_t> messageCount_{0};
  std::atomic<int64_t> totalNanos_{0};
  std::atomic<int64_t> maxNanos_{0};
  std::atomic<int64_t> lastNanos_{0};
  const std::function<void()> onError_;
  mutable std::mutex errorMu_;  // guards the three below; a leaf lock
  int64_t errorCount_ = 0;
  Timestamp lastErrorTime_;
  std::string lastErrorMessage_;
};

// What the registry needs of the plugin factory: building one plugin (not yet
// initialised) from a configuration entry, and checking an entry before a
// reload. The factory sets itself on the registry with SetFactory at start-up;
// a reload creates plugins through it.
class PluginCreator {
 public:
  virtual ~PluginCreator() = default;
  virtual Result<std::shared_ptr<Plugin>> CreatePlugin(const PluginConfig& config) = 0;
  // The check of one enabled entry, without side effects; the default accepts all.
  virtual Error ValidateConfig(const PluginConfig& /*config*/) const { return Error::Ok(); }
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<Logger> logger);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `plugin` under its ID with zeroed statistics and logs "Plugin registered".
  // An id already present is refused with "plugin <id>: plugin already registered"
  // and changes nothing.
  Error RegisterPlugin(std::shared_ptr<Plugin> plugin);

  // Hands a copy of `message` to every plugin in turn on the calling thread
  // (no defined order). A failing plugin is retried twice after 50 and 100 ms.
  // Returns the error of the last plugin that failed, or no error; every plugin
  // sees every message whatever the others answered. `message` is not changed.
  Error ProcessMessage(const CallContext& ctx, const MessageMap& message);

  class Batch;

  // One entry per plugin id: "message_count", "error_count" (integers),
  // "avg_processing_time", "max_processing_time" (duration text) and, once the
  // plugin has failed, "last_error_time" (timestamp) and "last_error".
  ValueMap GetPluginStats() const;

  // Logs "Plugin metrics" at info once per plugin.
  void LogPluginMetrics() const;

  // Calls Shutdown of every plugin with `ctx`, holding the write lock so that no
  // message is dispatched meanwhile. Plugins stay registered. Returns the last
  // shutdown error, after every plugin was asked.
  Error ShutdownAllPlugins(const CallContext& ctx);

  // What the registry tells outside about its plugins (the metrics page):
  // `added(id)` when a plugin gets its statistics (registered, or added by a
  // reload), `failed(id)` for every message whose last attempt at that plugin
  // failed. Called on the registering or dispatching thread; `added` with the
  // registry's lock held, so both must be quick and take only leaf locks.
  struct Observer {
    std::function<void(const std::string& id)> added;
    std::function<void(const std::string& id)> failed;
  };
  // Set once at start-up, before the first plugin is registered.
  void SetObserver(Observer observer);

  // Stores the entry `config` was built from under `id` (compared on reload).
  void StorePluginConfig(const std::string& id, const PluginConfig& config);

  // Links the factory that builds plugins during a reload. Not owned; it must
  // outlive the registry's use of it. Set once at start-up.
  void SetFactory(PluginCreator* factory);
  PluginCreator* Factory() const;

  // Where the plugins' notifications go, in the order each plugin returned
  // them, on the dispatching thread; a refused one is logged with the record
  // the plugin named. Null (the default): each is logged as refused with
  // "output manager not initialized". Set once at start-up, before the first
  // message.
  void SetOutput(std::shared_ptr<Manager> manager);

  // Checks a list of entries before a reload without touching the registry:
  // unique ids, then each enabled entry through the factory
  // ("plugin <id>: <why>"). Defined in plugins/reload.cc.
  Error ValidatePluginConfigs(const std::vector<PluginConfig>& configs) const;
  // Brings the live plugins in line with `configs` while messages keep flowing.
  // Defined in plugins/reload.cc.
  Error ReloadPluginConfigurations(const CallContext& ctx, const std::vector<PluginConfig>& configs);

  // Ids of the live plugins, in map order (tests, health).
  std::vector<std::string> PluginIDs() const;
  // The live plugins, in map order, for read-only views (the status page);
  // the caller may keep them past a reload.
  std::vector<std::shared_ptr<Plugin>> Plugins() const;
  // Plugins whose rebuild or addition failed in the last reload, by id, with
  // the error. Such a plugin is not running: messages skip it (without
  // retries) until a later reload builds it again.
  std::map<std::string, std::string> FailedPlugins() const;
  // A copy of the statistics of `id`, or nullptr (tests).
  std::unique_ptr<PluginMetrics> MetricsFor(const std::string& id) const;

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  // Dispatch to `plugin` with its own copy `message`: up to three attempts
  // (a retry looks the id up again). Returns the outcome and how long it
  // took, measured from `start`.
  struct Dispatched {
    Error error;
    std::chrono::steady_clock::time_point end;
  };
  Dispatched dispatchTo(const CallContext& ctx, const std::string& id, std::shared_ptr<Plugin> plugin,
                        MessageMap& message, const DynamicValue& hostname,
                        std::chrono::steady_clock::time_point start);
  // Dispatch to one plugin by id (look-up, waiting for a replacement, then
  // dispatchTo), recorded in its statistics at once.
  Dispatched processWithPlugin(const CallContext& ctx, const std::string& id, MessageMap& message,
                               const DynamicValue& hostname, std::chrono::steady_clock::time_point start);
  // Hands what plugin `id` found to the manager, logging each refusal.
  void deliver(const CallContext& ctx, const std::string& id, std::vector<PluginNotification>& found) const;

  enum class Lookup { kFound, kGone, kNotRunning };
  // The plugin under `id` for one dispatch attempt. While a reload replaces it
  // the caller waits for the replacement, so no message reaches a plugin that
  // was shut down for its successor.
  Lookup lookUpForDispatch(const std::string& id, std::shared_ptr<Plugin>& out,
                           std::shared_ptr<PluginStatsRecord>* stats = nullptr) const;
  // Reload steps (plugins/reload.cc).
  struct ReloadPlan;
  struct ReloadTally;
  // Compares `configs` with the stored entries; forgets failed additions no longer wanted.
  ReloadPlan planReload(const std::vector<PluginConfig>& configs);
  void removePlugins(const CallContext& ctx, const ReloadPlan& plan);
  void updatePlugins(const CallContext& ctx, const ReloadPlan& plan, ReloadTally& tally);
  void addPlugins(const CallContext& ctx, const ReloadPlan& plan, ReloadTally& tally);
  Error reportReload(const ReloadPlan& plan, const ReloadTally& tally) const;
  // Builds and initialises one plugin through `factory`; the failure is
  // logged with `createFailed` or `initFailed` and counted in `tally`.
  Result<std::shared_ptr<Plugin>> buildPlugin(const CallContext& ctx, PluginCreator* factory, const std::string& id,
                                              const PluginConfig& config, const char* createFailed,
                                              const char* initFailed, ReloadTally& tally);
  std::shared_ptr<Plugin> livePlugin(const std::string& id) const;
  void erasePlugin(const std::string& id);
  // Under the write lock.
  void beginReplaceLocked(const std::string& id);
  void endReplace(const std::string& id, std::shared_ptr<Plugin> replacement, const PluginConfig* config,
                  const Error& failure);
  // Rebuilds dispatchTable_ and bumps tableGeneration_; called with mutex_
  // held for writing after every change of plugins_, failed_ or replacing_
  // (also by the reload code).
  void refreshDispatchTableLocked();

  // mutex_ guards plugins_, metrics_ (the map; the records count on their
  // own), configs_, dispatchTable_, failed_, replacing_ and factory_.
  // manager_ is set once before the first message and read without a lock. Second in the lock
  // order, after reloadLock_. swapCv_ (waited on with mutex_ held for reading)
  // wakes dispatches that wait for a replacement.
  mutable std::shared_mutex mutex_;
  mutable std::condition_variable_any swapCv_;
  std::map<std::string, std::string> failed_;  // not running: id -> why
  std::set<std::string> replacing_;            // shut down, successor being built
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::map<std::string, std::shared_ptr<PluginStatsRecord>> metrics_;  // same keys as plugins_
  Observer observer_;  // set once at start-up
  // A statistics record for `id`, reported to the observer. Called with
  // mutex_ held for writing.
  std::shared_ptr<PluginStatsRecord> newStatsLocked(const std::string& id);
  std::map<std::string, PluginConfig> configs_;
  // What a dispatch needs of each running plugin, rebuilt on every change so
  // that a message costs one shared lock and one reference-count increment,
  // not a lock and a map look-up per plugin. A plugin being replaced is marked;
  // its dispatches take the slow path, which waits for the successor.
  struct DispatchEntry {
    std::string id;
    std::shared_ptr<Plugin> plugin;
    std::shared_ptr<PluginStatsRecord> stats;
    bool replacing = false;
  };
  std::shared_ptr<const std::vector<DispatchEntry>> dispatchTable_;
  // Changes with every new dispatchTable_, so a Batch sees a reload without
  // taking the lock for each message.
  std::atomic<uint64_t> tableGeneration_{0};

  PluginCreator* factory_ = nullptr;  // guarded by mutex_; set once at start-up
  std::shared_ptr<Manager> manager_;  // set once at start-up; see SetOutput
  std::shared_ptr<Logger> logger_;

  // reloadLock_ guards reloading_; first in the lock order.
  std::mutex reloadLock_;
  bool reloading_ = false;
};

// A run of dispatches on one thread, typically the messages of one read: it
// takes the dispatch table once, not for every message, notices a change of
// the table (a reload) before each message, and counts the plugins'
// statistics locally, adding them to the shared records when the table
// changes and when it ends. Messages behave exactly as with ProcessMessage.
// Not thread-safe; lives on the stack of the dispatching thread, shorter
// than the registry.
class Registry::Batch {
 public:
  explicit Batch(Registry& registry);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  // As Registry::ProcessMessage; the message is handed over, so the last
  // plugin gets it without a copy. `start` is when the message's processing
  // began (the clock is read once per plugin, not twice); the end of the last
  // plugin's processing goes to `end` when it is not null.
  Error Process(const CallContext& ctx, MessageMap&& message, std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point* end = nullptr);

 private:
  void takeTable();
  void flush();

  struct Tally {
    int64_t count = 0;
    int64_t totalNanos = 0;
    int64_t maxNanos = 0;
    int64_t lastNanos = 0;
  };
  Registry& registry_;
  uint64_t generation_ = 0;
  std::shared_ptr<const std::vector<DispatchEntry>> table_;
  std::vector<Tally> tallies_;  // one per entry of table_
};

}  // namespace vantrel
