#include "plugins/registry.h"

#include <thread>
#include <utility>

#include "core/duration.h"

namespace vantrel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr auto kRetryPauseStep = std::chrono::milliseconds(50);
constexpr auto kSlowPluginThreshold = std::chrono::milliseconds(100);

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
    metrics_[id] = std::make_shared<PluginStatsRecord>();
    refreshDispatchTableLocked();
  }
  logger_->Info("Plugin registered", {{"plugin_id", id}});
  return Error::Ok();
}

void Registry::refreshDispatchTableLocked() {
  auto table = std::make_shared<std::vector<DispatchEntry>>();
  table->reserve(plugins_.size());
  for (const auto& [id, plugin] : plugins_) {
    if (failed_.count(id) != 0) continue;
    auto stats = metrics_.find(id);
    table->push_back({id, plugin, stats != metrics_.end() ? stats->second : nullptr, replacing_.count(id) != 0});
  }
  dispatchTable_ = std::move(table);
}

Registry::Lookup Registry::lookUpForDispatch(const std::string& id, std::shared_ptr<Plugin>& out,
                                             std::shared_ptr<PluginStatsRecord>* stats) const {
  std::shared_lock lock(mutex_);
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

void PluginStatsRecord::Record(std::chrono::nanoseconds elapsed, const Error& error) {
  const int64_t n = elapsed.count();
  messageCount_.fetch_add(1, std::memory_order_relaxed);
  totalNanos_.fetch_add(n, std::memory_order_relaxed);
  lastNanos_.store(n, std::memory_order_relaxed);
  int64_t max = maxNanos_.load(std::memory_order_relaxed);
  while (n > max && !maxNanos_.compare_exchange_weak(max, n, std::memory_order_relaxed)) {
  }
  if (!error) return;
  std::lock_guard lock(errorMu_);
  ++errorCount_;
  lastErrorTime_ = Timestamp::Now();
  lastErrorMessage_ = error.message();
}

PluginMetrics PluginStatsRecord::Snapshot() const {
  PluginMetrics m;
  m.MessageCount = messageCount_.load(std::memory_order_relaxed);
  m.TotalProcessingTime = std::chrono::nanoseconds(totalNanos_.load(std::memory_order_relaxed));
  m.MaxProcessingTime = std::chrono::nanoseconds(maxNanos_.load(std::memory_order_relaxed));
  m.LastProcessingTime = std::chrono::nanoseconds(lastNanos_.load(std::memory_order_relaxed));
  if (m.MessageCount > 0) m.AvgProcessingTime = m.TotalProcessingTime / m.MessageCount;
  std::lock_guard lock(errorMu_);
  m.ErrorCount = errorCount_;
  m.LastErrorTime = lastErrorTime_;
  m.LastErrorMessage = lastErrorMessage_;
  return m;
}

Error Registry::ProcessMessage(const CallContext& ctx, const MessageMap& message) {
  std::shared_ptr<const std::vector<DispatchEntry>> table;
  {
    std::shared_lock lock(mutex_);
    table = dispatchTable_;
  }
  Error result;
  for (const DispatchEntry& e : *table) {
    Error err = e.replacing ? processWithPlugin(ctx, e.id, message) : dispatchTo(ctx, e.id, e.plugin, e.stats, message);
    if (err) {
      logger_->Error("Error processing message with plugin", {{"plugin_id", e.id}, {"error", err.message()}});
      result = std::move(err);
    }
  }
  return result;
}

Error Registry::processWithPlugin(const CallContext& ctx, const std::string& id, const MessageMap& message) {
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<PluginStatsRecord> stats;
  switch (lookUpForDispatch(id, plugin, &stats)) {
    case Lookup::kGone:
      return Error::New("plugin " + id + " not found");
    case Lookup::kNotRunning:
      return Error::Ok();  // a failed rebuild; reported by health, not per message
    case Lookup::kFound:
      break;
  }
  return dispatchTo(ctx, id, std::move(plugin), std::move(stats), message);
}

Error Registry::dispatchTo(const CallContext& ctx, const std::string& id, std::shared_ptr<Plugin> plugin,
                           std::shared_ptr<PluginStatsRecord> stats, const MessageMap& message) {
  MessageMap copy = message;  // shallow: values share their bytes
  // The plugin may change its copy, so keep the host name apart for logging
  // (a value copy shares the bytes; no allocation).
  const DynamicValue* host = copy.Find("hostname");
  const DynamicValue hostnameText = host != nullptr && host->is_string() ? *host : DynamicValue("");

  const auto start = SteadyClock::now();
  ProcessResult outcome;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      logger_->Warn("Retrying plugin message processing",
                    {{"plugin_id", id}, {"retry", attempt}, {"hostname", hostnameText}});
      std::this_thread::sleep_for(kRetryPauseStep * attempt);
      // A reload may have replaced the plugin since the last attempt: the
      // retry goes to the plugin registered now.
      const Lookup found = lookUpForDispatch(id, plugin);
      if (found == Lookup::kGone) {
        outcome = {false, Error::New("plugin " + id + " not found")};
        break;
      }
      if (found == Lookup::kNotRunning) break;  // keeps the last outcome
    }
    outcome = plugin->ProcessMessage(ctx, copy);
    if (!outcome.error) break;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);

  // Counted without the registry lock. A reload that removed the plugin
  // meanwhile dropped the record from the registry; counting into it is harmless.
  if (stats) stats->Record(elapsed, outcome.error);

  if (outcome.error) {
    logger_->Error("Plugin processing failed after retries", {{"plugin_id", id},
                                                              {"error", outcome.error.message()},
                                                              {"hostname", hostnameText},
                                                              {"processing_time", FormatDuration(elapsed)}});
    return outcome.error;
  }
  if (outcome.handled) {
    if (elapsed > kSlowPluginThreshold) {
      logger_->Warn("Slow plugin processing", {{"plugin_id", id},
                                               {"processing_time", FormatDuration(elapsed)},
                                               {"hostname", hostnameText},
                                               {"handled", true}});
    } else if (logger_->Enabled(LogLevel::kDebug)) {
      logger_->Debug("Plugin processed message",
                     {{"plugin_id", id}, {"processing_time", FormatDuration(elapsed)}, {"handled", true}});
    }
  }
  return Error::Ok();
}

ValueMap Registry::GetPluginStats() const {
  ValueMap stats;
  std::shared_lock lock(mutex_);
  stats.Reserve(metrics_.size());
  for (const auto& [id, record] : metrics_) {
    const PluginMetrics snapshot = record->Snapshot();
    const PluginMetrics* m = &snapshot;
    ValueMap entry;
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

PluginCreator* Registry::Factory() const {
  std::shared_lock lock(mutex_);
  return factory_;
}

std::vector<std::string> Registry::PluginIDs() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(dispatchTable_->size());
  for (const DispatchEntry& e : *dispatchTable_) ids.push_back(e.id);
  return ids;
}

std::map<std::string, std::string> Registry::FailedPlugins() const {
  std::shared_lock lock(mutex_);
  return failed_;
}

std::unique_ptr<PluginMetrics> Registry::MetricsFor(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = metrics_.find(id);
  if (it == metrics_.end()) return nullptr;
  return std::make_unique<PluginMetrics>(it->second->Snapshot());
}

}  // namespace vantrel
