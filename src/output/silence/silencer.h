// Silencer: the silence gate of the output Manager. Every notification a
// producer sends is offered here before the storm gate; one that an active
// silence matches is held back: not posted, not fed to storms, counted in
// Activity::Silenced, logged at Info "Notification silenced" with the
// silence id, and tallied per channel and host for the summary that the
// silence posts when it ends ("Silence 'x' ended: 37 notifications held back
// (sw7: 35, sw8: 2)", one post per channel, through `emit`, which must not
// come back through the gate). A recovery (Resolves) whose alert (AlertKey)
// was held back is held back too, under the same silence.
//
// Silences come from the configuration (SetConfigured, at start and on each
// reload) and at run time (Add, Expire, from the control socket). Run-time
// silences, the tallies and the remembered alert keys live in the silence
// file: Add and Expire write it durably before they return; tallies and keys
// are written by the tick when they changed. The tick (Start, or Tick from
// the replay) ends silences and posts their summaries.
//
// Time comes from `now` (nanoseconds since the epoch): the wall clock in the
// service, the log's clock in `vantrel --test`.
//
// Thread-safe. Locking: mu_ guards the silences, tallies and keys and is held
// only for in-memory work; writeMu_ serialises writes of the file and is taken
// before mu_, only by Add, Expire, the tick and Stop, never by Offer. `emit`,
// the logger and the activity are called with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/activity.h"
#include "core/error.h"
#include "core/periodic_task.h"
#include "core/state_file.h"
#include "logging/logger.h"
#include "output/notification.h"
#include "output/notification_gate.h"
#include "output/silence/silence.h"
#include "output/silence/silence_file.h"

namespace vantrel {

// Compiles the configured silences, each with its ConfigSilenceID; the first
// error names the entry ("silence silences[1] ('x'): ...").
Result<std::vector<std::shared_ptr<const Silence>>> CompileConfiguredSilences(
    const std::vector<SilenceConfig>& entries);

// The summary posts of a silence that ended: one per channel in `held`, each
// with that channel's count and hosts (most first, at most ten named).
std::vector<std::shared_ptr<Notification>> SilenceSummaries(const Silence& silence, const HeldCounts& held);

class Silencer final : public NotificationGate {
 public:
  using NowFn = std::function<int64_t()>;
  using EmitFn = std::function<void(std::shared_ptr<const Notification>)>;

  // Remembered alert keys of held-back alerts, oldest dropped first.
  static constexpr size_t kMaxAlertKeys = 10000;

  // `path` "": nothing is read or written (the replay).
  Silencer(std::shared_ptr<Logger> logger, NowFn now, EmitFn emit, std::string path);
  ~Silencer() override;
  Silencer(const Silencer&) = delete;
  Silencer& operator=(const Silencer&) = delete;

  // Reads the silence file, a state file (core/state_file.h): a missing,
  // unreadable or corrupt one is a fresh start. Never fatal.
  void Load();
  // Replaces the configured silences. One that is gone and held something
  // back posts its summary at the next tick.
  void SetConfigured(std::vector<std::shared_ptr<const Silence>> silences);
  void SetActivity(std::shared_ptr<Activity> activity);
  // The channel the chat output posts a notification to (after its channel
  // mappings), for the channel matcher; unset: only the notification's own
  // channels. Set before the first Offer; called with mu_ held, so it must
  // not call back into the Silencer.
  void SetRouting(std::function<std::string(const Notification&)> routed);

  // NotificationGate: false when `n` is held back (see above).
  bool Offer(std::shared_ptr<const Notification> n) override;
  // The id of the silence that holds `n` back (and records it), or "".
  std::string Check(const Notification& n);

  // Adds a run-time silence: `def` without ID; an empty Start is now. The
  // file is written durably before this returns the new id; nothing changes
  // when the silence is refused or the file cannot be written.
  Result<std::string> Add(SilenceConfig def);
  // Ends the run-time silence `id` now and posts its summary. A configured
  // silence cannot be expired here.
  Error Expire(const std::string& id);

  struct Entry {
    std::shared_ptr<const Silence> silence;
    bool configured = false;
    bool active = false;
    int64_t held = 0;
  };
  // Every silence, configured first, then run-time ones oldest first.
  std::vector<Entry> List() const;

  // Ends what is over at now(), posts the summaries, writes the file when
  // something changed.
  void Tick();
  // Ticks every `period` on a task of its own until Stop.
  void Start(std::chrono::milliseconds period);
  // Stops the task and writes the file once more when something changed.
  void Stop();

 private:
  struct Ended {
    std::shared_ptr<const Silence> silence;
    HeldCounts held;
  };
  std::string checkLocked(const Notification& n, int64_t now);
  void record(const std::string& id, const Notification& n);
  void rememberKey(const std::string& key, const std::string& id);
  std::vector<Ended> takeEndedLocked(int64_t now);
  void post(const std::vector<Ended>& ended);
  Error write();
  std::string newIdLocked() const;

  std::shared_ptr<Logger> logger_;
  const NowFn now_;
  const EmitFn emit_;
  StateFile file_;
  std::shared_ptr<Activity> activity_;  // set before the first Offer
  std::function<std::string(const Notification&)> routed_;  // set before the first Offer
  PeriodicTask task_;

  std::mutex writeMu_;  // serialises file writes; before mu_
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::shared_ptr<const Silence>> configured_;
  std::vector<std::shared_ptr<const Silence>> runtime_;
  std::vector<std::shared_ptr<const Silence>> retired_;  // configured ones removed by a reload, until summarised
  std::map<std::string, HeldCounts> held_;
  std::list<std::pair<std::string, std::string>> alerts_;  // key, silence id; oldest first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> alertIndex_;
  bool dirty_ = false;
  std::atomic<bool> empty_{true};  // no silence and no remembered key: Offer returns at once
};

}  // namespace vantrel
