/*
 * Passes notifications through up to two gates and fans what is left out to the registered
 * outputs. Send copies the gate and log references under the read lock, asks the silences and then
 * the aggregator, and ends in SendDirect, which works on its own snapshot of the output table.
 * RegisterOutput and Close publish a new table instead of editing the current one, so a running
 * loop over a snapshot is undisturbed. Drain belongs before Close, which leaves an empty table.
 */
#include "output/manager.h"

#include <mutex>
#include <utility>

namespace vantrel {

Manager::Manager(std::shared_ptr<Logger> logger)
    : outputs_(std::make_shared<const OutputTable>()), logger_(std::move(logger)) {
  // Every later use of logger_ goes without a null check, so a null logger is replaced here.
  if (!logger_) logger_ = Logger::Discard();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Logger> logger) {
  return std::make_shared<Manager>(std::move(logger));
}

Error Manager::RegisterOutput(std::shared_ptr<Output> output) {
  if (!output) return Error::New("output is null");
  std::unique_lock lock(mu_);
  // Read before the pointer is moved into the table below; afterwards output is null.
  std::string id = output->ID();
  if (outputs_->count(id) > 0) return Error::New("output " + id + " already registered");
  // Copy on write: a send or drain still looping over the old table keeps it alive through its own
  // reference and does not see the new output.
  auto table = std::make_shared<OutputTable>(*outputs_);
  table->emplace(id, std::move(output));
  outputs_ = std::move(table);
  logger_->Info("Output registered", {{"output_id", id}});
  return Error::Ok();
}

std::shared_ptr<Output> Manager::GetOutput(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = outputs_->find(id);
  return it == outputs_->end() ? nullptr : it->second;
}

bool Manager::HasOutput(const std::string& id) const {
  std::shared_lock lock(mu_);
  return outputs_->count(id) > 0;
}

size_t Manager::OutputCount() const {
  std::shared_lock lock(mu_);
  return outputs_->size();
}

void Manager::SetAggregator(std::shared_ptr<NotificationGate> aggregator) {
  std::unique_lock lock(mu_);
  aggregator_ = std::move(aggregator);
}

void Manager::SetSilences(std::shared_ptr<NotificationGate> silences) {
  std::unique_lock lock(mu_);
  silences_ = std::move(silences);
}

void Manager::SetActivity(std::shared_ptr<Activity> activity) {
  std::unique_lock lock(mu_);
  activity_ = std::move(activity);
}

void Manager::SetAlertLog(std::shared_ptr<AlertLog> log) {
  std::unique_lock lock(mu_);
  alertLog_ = std::move(log);
}

Error Manager::Send(const CallContext& ctx, std::shared_ptr<const Notification> notification) {
  if (notification == nullptr) return Error::New("notification is null");
  std::shared_ptr<NotificationGate> gate;
  std::shared_ptr<NotificationGate> silences;
  std::shared_ptr<AlertLog> log;
  bool noOutputs = false;
  {
    std::shared_lock lock(mu_);
    gate = aggregator_;
    silences = silences_;
    log = alertLog_;
    // Sampled together with the gates, because the log entry has to be written before SendDirect
    // looks at the table.
    noOutputs = outputs_->empty();
  }
  // Held back by a silence: counted and logged there, never posted.
  if (silences != nullptr && !silences->Offer(notification)) {
    if (log) log->Record(notification, AlertLog::Outcome::kSilenced);
    return Error::Ok();
  }
  if (gate == nullptr || gate->Offer(notification)) {
    if (!log) return SendDirect(ctx, std::move(notification));
    // Recorded first, so that an output reporting its outcome finds it.
    log->Record(notification, noOutputs ? AlertLog::Outcome::kDropped : AlertLog::Outcome::kQueued);
    // The move on the next line leaves notification null, so the address is kept here to name the
    // record in Update.
    const Notification* id = notification.get();
    Error e = SendDirect(ctx, std::move(notification));
    if (e) log->Update(id, AlertLog::Outcome::kDropped);
    return e;
  }
  // Taken over by the gate: counted into a storm, or replaced by a storm notice
  // that the gate has already delivered.
  if (log) log->Record(notification, AlertLog::Outcome::kStorm);
  return Error::Ok();
}

// Works from a snapshot, so no Manager lock is held while outputs run. Activity is reported before
// the first output is tried and therefore counts what was offered, whatever the outputs return.
Error Manager::SendDirect(const CallContext& ctx, std::shared_ptr<const Notification> notification) {
  if (notification == nullptr) return Error::New("notification is null");
  std::shared_ptr<const OutputTable> outputs;
  std::shared_ptr<Activity> activity;
  {
    std::shared_lock lock(mu_);
    outputs = outputs_;
    activity = activity_;
  }
  if (outputs->empty()) {
    logger_->Warn("No outputs registered, notification dropped", {{"channel", notification->Channel}});
    return Error::Ok();
  }
  if (activity) {
    const Notification& n = *notification;
    // With Channels {"a", "b"} the activity gets two reports and Channel itself is not reported;
    // with an empty list it gets one, for Channel. Each output still receives a single Send either
    // way.
    if (n.Channels.empty()) {
      activity->Notified(n.PluginID, n.Channel, n.Severity);
    } else {
      for (const std::string& channel : n.Channels) activity->Notified(n.PluginID, channel, n.Severity);
    }
  }
  Error last;
  for (const auto& [key, output] : *outputs) {
    if (Error err = output->Send(ctx, notification)) {
      logger_->Error("Failed to send notification",
                     {{"output_id", output->ID()}, {"channel", notification->Channel}, {"error", err.message()}});
      // Later failures overwrite earlier ones: if the first and second of three outputs fail and
      // the third succeeds, the caller gets the second error.
      last = err;
    }
  }
  return last;
}

Error Manager::SendToOutput(const CallContext& ctx, const std::string& id,
                            std::shared_ptr<const Notification> notification) {
  if (notification == nullptr) return Error::New("notification is null");
  // GetOutput has released the lock when it returns; the shared pointer keeps the output alive
  // during Send even if Close empties the table meanwhile.
  std::shared_ptr<Output> output = GetOutput(id);
  if (output == nullptr) return Error::New("output " + id + " not found");
  return output->Send(ctx, std::move(notification));
}

void Manager::Drain(const CallContext& ctx) {
  std::shared_ptr<const OutputTable> outputs;
  {
    std::shared_lock lock(mu_);
    outputs = outputs_;
  }
  // Runs on a snapshot, so sends and registrations are not blocked while an output drains. All
  // outputs share one ctx, so time spent on the first is gone for the next.
  for (const auto& [id, output] : *outputs) output->Drain(ctx);
}

Error Manager::Close() {
  // The write lock is kept throughout, so a send that starts meanwhile waits
  // and then finds the table empty.
  std::unique_lock lock(mu_);
  Error last;
  for (const auto& [id, output] : *outputs_) {
    if (Error err = output->Close()) {
      logger_->Error("Failed to close output", {{"output_id", id}, {"error", err.message()}});
      last = err;
    }
  }
  // Drops the table's references even to outputs whose Close failed. A second Close finds nothing
  // to do and returns success.
  outputs_ = std::make_shared<const OutputTable>();
  return last;
}

}  // namespace vantrel
