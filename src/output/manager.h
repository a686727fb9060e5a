// The output Manager: the one entry point through which producers (the plugins)
// deliver notifications. Send offers each notification to the silence gate,
// then to the storm gate, when they are set, and fans what passes out to every
// registered Output. Created once
// by the runtime with the "output" logger; owns its outputs and closes them in
// Close. All operations are thread-safe: Send, SendDirect and SendToOutput run
// on many connection threads at once and on the aggregator's sweep task.
//
// Outputs' Send only hands the notification to the output's own delivery
// queue, so Send never waits for a chat server. The plugins call it with no
// lock of theirs held.
//
// Locking: mu_ is held only to read or replace the output table and the gate
// reference; outputs' Send and the gate's Offer run with no Manager lock held.
// Close keeps the write lock while it closes the outputs. In the global lock
// order mu_ comes before the aggregator's mutex and the outputs' locks.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/activity.h"
#include "core/call_context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "output/alert_log.h"
#include "output/notification.h"
#include "output/notification_gate.h"
#include "output/output.h"

namespace vantrel {

class Manager {
 public:
  explicit Manager(std::shared_ptr<Logger> logger);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stores `output` under its ID and logs "Output registered". An id already
  // taken fails with "output <id> already registered" and changes nothing.
  Error RegisterOutput(std::shared_ptr<Output> output);
  // The output registered under `id`, or nullptr.
  std::shared_ptr<Output> GetOutput(const std::string& id) const;
  bool HasOutput(const std::string& id) const;
  size_t OutputCount() const;

  // Replaces the gate that Send consults; nullptr removes it.
  void SetAggregator(std::shared_ptr<NotificationGate> aggregator);
  // Replaces the gate that Send consults first, before the storm gate: what
  // it takes over (a silenced notification) neither posts nor feeds storms.
  void SetSilences(std::shared_ptr<NotificationGate> silences);
  // Where SendDirect reports each notification it fans out (once per channel
  // it names); NoActivity until set. Set before the first Send.
  void SetActivity(std::shared_ptr<Activity> activity);
  // Where Send records each notification it is offered and what became of
  // it (silenced, folded into a storm, queued, dropped); null: nothing is
  // recorded. Set before the first Send.
  void SetAlertLog(std::shared_ptr<AlertLog> log);

  // The producers' entry point: when the silence gate or the storm gate takes
  // the notification over, returns success without delivering it; otherwise
  // SendDirect.
  Error Send(const CallContext& ctx, std::shared_ptr<const Notification> notification);
  // Hands `notification` to every registered output, bypassing the gate. A
  // failing output is logged ("Failed to send notification") and the others are
  // still tried; returns the last failure. With no outputs, logs "No outputs
  // registered, notification dropped" and succeeds.
  Error SendDirect(const CallContext& ctx, std::shared_ptr<const Notification> notification);
  // Hands `notification` to the one output `id`, bypassing the gate, without
  // logging; "output <id> not found" when there is none.
  Error SendToOutput(const CallContext& ctx, const std::string& id,
                     std::shared_ptr<const Notification> notification);

  // Lets every output deliver what it has accepted, within `ctx` (at
  // shutdown, before Close); the outputs drain one after the other.
  void Drain(const CallContext& ctx);
  // Closes every output (failures logged as "Failed to close output"), then
  // empties the table. Returns the last close failure. Later sends find no
  // outputs.
  Error Close();

 private:
  using OutputTable = std::map<std::string, std::shared_ptr<Output>>;

  // The table is replaced, never changed in place, so that a send copies one
  // reference under the read lock instead of the whole table.
  std::shared_ptr<const OutputTable> outputs_;  // guarded by mu_
  std::shared_ptr<Logger> logger_;
  // mu_ guards outputs_, the gates, activity_ and alertLog_ (the references,
  // not what they point to).
  mutable std::shared_mutex mu_;
  std::shared_ptr<NotificationGate> aggregator_;  // guarded by mu_; null: no aggregation
  std::shared_ptr<NotificationGate> silences_;  // guarded by mu_; null: nothing is silenced
  std::shared_ptr<Activity> activity_;  // guarded by mu_; null: nothing is reported
  std::shared_ptr<AlertLog> alertLog_;  // guarded by mu_; null: nothing is recorded
};

// An empty manager with no outputs and no gate.
std::shared_ptr<Manager> NewManager(std::shared_ptr<Logger> logger);

}  // namespace vantrel
