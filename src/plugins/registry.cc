/*
 * Sends each message to the registered plugins in turn and keeps their statistics. A change to the
 * plugin set is made under the exclusive lock and publishes a new immutable dispatch table with a
 * new generation number. A Batch works from its own reference to such a table, so plugins process
 * messages without a registry lock, and it swaps tables when the generation differs. Each plugin
 * is run through dispatchTo, which retries and delivers notifications; one marked as being
 * replaced goes through processWithPlugin, which first waits for the successor. Counts gather in
 * the batch and reach the shared records on flush.
 */
#include "plugins/registry.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/duration.h"

namespace vantrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One first try and two retries. The pause is the step times the retry number, so 50 ms and then
// 100 ms, at most 150 ms of requested sleep per plugin and message.
constexpr int kAttempts = 3;
constexpr auto kRetryPauseStep = std::chrono::milliseconds(50);
constexpr auto kSlowPluginThreshold = std::chrono::milliseconds(100);

// Truncates, so 1,999,999 ns is reported as 1 ms and anything shorter than a millisecond as 0.
int64_t WholeMillis(std::chrono::nanoseconds d) { return d.count() / 1000000; }

}  // namespace

Registry::Registry(std::shared_ptr<Logger> logger)
    : dispatchTable_(std::make_shared<const std::vector<DispatchEntry>>()), logger_(std::move(logger)) {
  if (!logger_) logger_ = Logger::Discard();
}

Error Registry::RegisterPlugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return Error::New("cannot register a null plugin");
  std::string id = plugin->ID();
  {
    std::unique_lock lock(mutex_);
    if (plugins_.count(id) != 0) return PluginError(id, "plugin already registered");
    plugins_.emplace(id, std::move(plugin));
    // The record must exist before the table is rebuilt, because the table copies the pointer to
    // it and dispatches count through that copy.
    metrics_[id] = newStatsLocked(id);
    refreshDispatchTableLocked();
  }
  logger_->Info("Plugin registered", {{"plugin_id", id}});
  return Error::Ok();
}

void Registry::refreshDispatchTableLocked() {
  // Builds a new vector instead of changing the old one, since running batches may still be
  // reading that without a lock. They keep it alive through their own reference.
  auto table = std::make_shared<std::vector<DispatchEntry>>();
  table->reserve(plugins_.size());
  for (const auto& [id, plugin] : plugins_) {
    if (failed_.count(id) != 0) continue;
    auto stats = metrics_.find(id);
    table->push_back({id, plugin, stats != metrics_.end() ? stats->second : nullptr, replacing_.count(id) != 0});
  }
  dispatchTable_ = std::move(table);
  // Bumped with the write lock held, so a Batch that reads table and generation under the shared
  // lock gets a matching pair. The release order pairs with the acquire load in Batch::Process.
  tableGeneration_.fetch_add(1, std::memory_order_release);
}

Registry::Lookup Registry::lookUpForDispatch(const std::string& id, std::shared_ptr<Plugin>& out,
                                             std::shared_ptr<PluginStatsRecord>* stats) const {
  std::shared_lock lock(mutex_);
  // The wait gives up the shared lock while it sleeps, which lets a writer take the lock and
  // finish the replacement. The condition tests this id alone, so replacements of other plugins do
  // not hold the caller back.
  if (!replacing_.empty()) swapCv_.wait(lock, [&] { return replacing_.count(id) == 0; });
  if (failed_.count(id) != 0) return Lookup::kNotRunning;
  auto it = plugins_.find(id);
  if (it == plugins_.end()) return Lookup::kGone;
  out = it->second;
  if (stats != nullptr) {
    auto record = metrics_.find(id);
    if (record != metrics_.end()) *stats = record->second;
  }
  return Lookup::kFound;
}

void Registry::SetObserver(Observer observer) {
  std::unique_lock lock(mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<PluginStatsRecord> Registry::newStatsLocked(const std::string& id) {
  if (observer_.added) observer_.added(id);
  std::function<void()> onError;
  // The callback holds its own copies of the function and the id, so it needs no registry lock
  // when it runs. A record made before SetObserver has no callback and gains none later.
  if (observer_.failed) onError = [failed = observer_.failed, id] { failed(id); };
  return std::make_shared<PluginStatsRecord>(std::move(onError));
}

void PluginStatsRecord::Record(std::chrono::nanoseconds elapsed, const Error& error) {
  const int64_t n = elapsed.count();
  Add(1, n, n, n);
  if (error) RecordError(error);
}

void PluginStatsRecord::Add(int64_t count, int64_t totalNanos, int64_t maxNanos, int64_t lastNanos) {
  // An idle tally must not reach the store below, which would reset the last time to 0.
  if (count == 0) return;
  messageCount_.fetch_add(count, std::memory_order_relaxed);
  totalNanos_.fetch_add(totalNanos, std::memory_order_relaxed);
  lastNanos_.store(lastNanos, std::memory_order_relaxed);
  int64_t max = maxNanos_.load(std::memory_order_relaxed);
  // A failed exchange reloads `max` with the current value, so the loop ends once another thread
  // has stored a larger one. With 5 stored and 8 to record, a concurrent 9 makes the exchange
  // fail, and 8 > 9 then stops the loop.
  while (maxNanos > max && !maxNanos_.compare_exchange_weak(max, maxNanos, std::memory_order_relaxed)) {
  }
}

void PluginStatsRecord::RecordError(const Error& error) {
  {
    std::lock_guard lock(errorMu_);
    ++errorCount_;
    lastErrorTime_ = Timestamp::Now();
    lastErrorMessage_ = error.message();
  }
  if (onError_) onError_();
}

PluginMetrics PluginStatsRecord::Snapshot() const {
  PluginMetrics m;
  m.MessageCount = messageCount_.load(std::memory_order_relaxed);
  m.TotalProcessingTime = std::chrono::nanoseconds(totalNanos_.load(std::memory_order_relaxed));
  m.MaxProcessingTime = std::chrono::nanoseconds(maxNanos_.load(std::memory_order_relaxed));
  m.LastProcessingTime = std::chrono::nanoseconds(lastNanos_.load(std::memory_order_relaxed));
  // Guards against dividing by zero before the first message. Integer division truncates: 10 ns
  // over 3 messages gives 3 ns.
  if (m.MessageCount > 0) m.AvgProcessingTime = m.TotalProcessingTime / m.MessageCount;
  std::lock_guard lock(errorMu_);
  m.ErrorCount = errorCount_;
  m.LastErrorTime = lastErrorTime_;
  m.LastErrorMessage = lastErrorMessage_;
  return m;
}

Error Registry::ProcessMessage(const CallContext& ctx, const MessageMap& message) {
  Batch batch(*this);
  MessageMap own = message;  // shallow: values share their bytes
  return batch.Process(ctx, std::move(own), SteadyClock::now());
}

Registry::Batch::Batch(Registry& registry) : registry_(registry) { takeTable(); }

Registry::Batch::~Batch() { flush(); }

void Registry::Batch::takeTable() {
  {
    std::shared_lock lock(registry_.mutex_);
    table_ = registry_.dispatchTable_;
    generation_ = registry_.tableGeneration_.load(std::memory_order_relaxed);
  }
  // Tallies match table entries by index, so they start afresh with each table; flush() must have
  // run first or earlier counts would be lost.
  tallies_.assign(table_->size(), Tally{});
}

void Registry::Batch::flush() {
  for (size_t i = 0; i < tallies_.size(); ++i) {
    Tally& t = tallies_[i];
    const auto& stats = (*table_)[i].stats;
    // A reload that removed the plugin meanwhile dropped the record from
    // the registry; counting into it is harmless.
    if (stats) stats->Add(t.count, t.totalNanos, t.maxNanos, t.lastNanos);
    t = Tally{};
  }
}

Error Registry::Batch::Process(const CallContext& ctx, MessageMap&& message, SteadyClock::time_point start,
                               SteadyClock::time_point* end) {
  // The order matters: flush() adds the tallies to the records of the old table, which takeTable()
  // then lets go. The check is made once per message, so a message that has begun finishes with
  // its table.
  if (registry_.tableGeneration_.load(std::memory_order_acquire) != generation_) {
    flush();
    takeTable();
  }
  // The host name for records, taken before any plugin may change its copy
  // (a value copy shares the bytes; no allocation).
  const DynamicValue* host = message.Find("hostname");
  const DynamicValue hostname = host != nullptr && host->is_string() ? *host : DynamicValue("");

  Error result;
  SteadyClock::time_point at = start;
  const size_t count = table_->size();
  for (size_t i = 0; i < count; ++i) {
    const DispatchEntry& e = (*table_)[i];
    // Every plugin gets its own copy; the last one takes the message itself.
    MessageMap copy;
    MessageMap& own = i + 1 == count ? message : (copy = message);
    Dispatched done;
    if (e.replacing) {
      // The wait may end with a different plugin and record than this entry holds, so
      // processWithPlugin looks both up and counts there; a tally here would count the message
      // twice.
      done = registry_.processWithPlugin(ctx, e.id, own, hostname, at);
    } else {
      done = registry_.dispatchTo(ctx, e.id, e.plugin, own, hostname, at);
      const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(done.end - at).count();
      Tally& t = tallies_[i];
      ++t.count;
      t.totalNanos += nanos;
      t.maxNanos = std::max(t.maxNanos, nanos);
      t.lastNanos = nanos;
      // Errors go to the record at once while counts wait for flush(), so a report made in between
      // can show the error before its message.
      if (done.error && e.stats) e.stats->RecordError(done.error);
    }
    // One plugin's end is the next one's start. With the start at 0 ms and ends at 3 and 10 ms,
    // the plugins are charged 3 and 7 ms.
    at = done.end;
    if (done.error) {
      registry_.logger_->Error("Error processing message with plugin",
                               {{"plugin_id", e.id}, {"error", done.error.message()}});
      result = std::move(done.error);
    }
  }
  if (end != nullptr) *end = at;
  return result;
}

Registry::Dispatched Registry::processWithPlugin(const CallContext& ctx, const std::string& id, MessageMap& message,
                                                 const DynamicValue& hostname, SteadyClock::time_point start) {
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<PluginStatsRecord> stats;
  switch (lookUpForDispatch(id, plugin, &stats)) {
    case Lookup::kGone:
      return {Error::New("plugin " + id + " not found"), SteadyClock::now()};
    case Lookup::kNotRunning:
      return {Error::Ok(), SteadyClock::now()};  // a failed rebuild; reported by health, not per message
    case Lookup::kFound:
      break;
  }
  Dispatched done = dispatchTo(ctx, id, std::move(plugin), message, hostname, start);
  if (stats) stats->Record(std::chrono::duration_cast<std::chrono::nanoseconds>(done.end - start), done.error);
  return done;
}

Registry::Dispatched Registry::dispatchTo(const CallContext& ctx, const std::string& id,
                                          std::shared_ptr<Plugin> plugin, MessageMap& message,
                                          const DynamicValue& hostname, SteadyClock::time_point start) {
  ProcessResult outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      logger_->Warn("Retrying plugin message processing",
                    {{"plugin_id", id}, {"retry", attempt}, {"hostname", hostname}});
      std::this_thread::sleep_for(kRetryPauseStep * attempt);
      // A reload may have replaced the plugin since the last attempt: the
      // retry goes to the plugin registered now.
      const Lookup found = lookUpForDispatch(id, plugin);
      // The id is no longer registered, so the not-found error replaces the one from the last
      // attempt. For kNotRunning the earlier error stays and is reported below.
      if (found == Lookup::kGone) {
        outcome = {false, Error::New("plugin " + id + " not found")};
        break;
      }
      if (found == Lookup::kNotRunning) break;  // keeps the last outcome
    }
    outcome = plugin->ProcessMessage(ctx, message);
    // No lock of ours or of the plugin is held here.
    if (!outcome.notifications.empty()) deliver(ctx, id, outcome.notifications);
    if (!outcome.error) break;
  }
  const auto end = SteadyClock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);

  if (outcome.error) {
    logger_->Error("Plugin processing failed after retries", {{"plugin_id", id},
                                                              {"error", outcome.error.message()},
                                                              {"hostname", hostname},
                                                              {"processing_time", FormatDuration(elapsed)}});
    return {outcome.error, end};
  }
  if (outcome.handled) {
    // Elapsed time includes retries and their pauses, so a message that needed both retries
    // exceeds the 100 ms limit even when the plugin itself is quick.
    if (elapsed > kSlowPluginThreshold) {
      logger_->Warn("Slow plugin processing", {{"plugin_id", id},
                                               {"processing_time", FormatDuration(elapsed)},
                                               {"hostname", hostname},
                                               {"handled", true}});
    } else if (logger_->Enabled(LogLevel::kDebug)) {
      logger_->Debug("Plugin processed message",
                     {{"plugin_id", id}, {"processing_time", FormatDuration(elapsed)}, {"handled", true}});
    }
  }
  return {Error::Ok(), end};
}

void Registry::deliver(const CallContext& ctx, const std::string& id, std::vector<PluginNotification>& found) const {
  for (PluginNotification& n : found) {
    // Gives the notification away; it cannot be relied on after this, so the refusal record is
    // built from `failure` and `fields` alone.
    Error err = manager_ ? manager_->Send(ctx, std::move(n.notification)) : Error::New("output manager not initialized");
    if (!err) continue;
    LogFields fields;
    fields.reserve(n.fields.size() + 2);
    fields.push_back({"plugin_id", id});
    for (LogField& f : n.fields) fields.push_back(std::move(f));
    fields.push_back({"error", err.message()});
    logger_->Error(n.failure, std::move(fields));
  }
  found.clear();
}

ValueMap Registry::GetPluginStats() const {
  ValueMap stats;
  std::shared_lock lock(mutex_);
  stats.Reserve(metrics_.size());
  for (const auto& [id, record] : metrics_) {
    const PluginMetrics snapshot = record->Snapshot();
    const PluginMetrics* m = &snapshot;
    ValueMap entry;
    // Keys are appended in byte order, so a new one has to go in at its sorted place.
    entry.AppendSorted("avg_processing_time", FormatDuration(m->AvgProcessingTime));
    entry.AppendSorted("error_count", m->ErrorCount);
    if (!m->LastErrorTime.IsZero()) {
      entry.AppendSorted("last_error", m->LastErrorMessage);
      entry.AppendSorted("last_error_time", m->LastErrorTime);
    }
    entry.AppendSorted("max_processing_time", FormatDuration(m->MaxProcessingTime));
    entry.AppendSorted("message_count", m->MessageCount);
    stats.AppendSorted(id, DynamicValue(std::move(entry)));  // std::map iterates in byte order
  }
  return stats;
}

void Registry::LogPluginMetrics() const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, record] : metrics_) {
    const PluginMetrics m = record->Snapshot();
    logger_->Info("Plugin metrics", {{"plugin_id", id},
                                     {"message_count", m.MessageCount},
                                     {"error_count", m.ErrorCount},
                                     {"avg_processing_ms", WholeMillis(m.AvgProcessingTime)},
                                     {"max_processing_ms", WholeMillis(m.MaxProcessingTime)}});
  }
}

Error Registry::ShutdownAllPlugins(const CallContext& ctx) {
  // The exclusive lock is held across all Shutdown calls, so a plugin that called back into a
  // locking registry method from there would deadlock.
  std::unique_lock lock(mutex_);
  Error result;
  for (const auto& [id, plugin] : plugins_) {
    Error err = plugin->Shutdown(ctx);
    if (err) {
      logger_->Error("Error shutting down plugin", {{"plugin_id", id}, {"error", err.message()}});
      result = std::move(err);
    } else {
      logger_->Info("Plugin shutdown successfully", {{"plugin_id", id}});
    }
  }
  return result;
}

void Registry::StorePluginConfig(const std::string& id, const PluginConfig& config) {
  std::unique_lock lock(mutex_);
  configs_[id] = config;
}

void Registry::SetFactory(PluginCreator* factory) {
  std::unique_lock lock(mutex_);
  factory_ = factory;
}

void Registry::SetOutput(std::shared_ptr<Manager> manager) { manager_ = std::move(manager); }

PluginCreator* Registry::Factory() const {
  std::shared_lock lock(mutex_);
  return factory_;
}

std::vector<std::string> Registry::PluginIDs() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(dispatchTable_->size());
  // Reads the dispatch table, not plugins_, so ids listed as failed are left out while those being
  // replaced are included.
  for (const DispatchEntry& e : *dispatchTable_) ids.push_back(e.id);
  return ids;
}

std::vector<std::shared_ptr<Plugin>> Registry::Plugins() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Plugin>> plugins;
  plugins.reserve(dispatchTable_->size());
  for (const DispatchEntry& e : *dispatchTable_) {
    if (e.plugin) plugins.push_back(e.plugin);
  }
  return plugins;
}

std::map<std::string, std::string> Registry::FailedPlugins() const {
  std::shared_lock lock(mutex_);
  return failed_;
}

std::unique_ptr<PluginMetrics> Registry::MetricsFor(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = metrics_.find(id);
  if (it == metrics_.end()) return nullptr;
  // The snapshot is detached from the live record and does not change with later messages.
  return std::make_unique<PluginMetrics>(it->second->Snapshot());
}

}  // namespace vantrel
