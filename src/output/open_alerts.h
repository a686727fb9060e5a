// The open alerts: every alert that was sent and can be answered (a link that
// went down, a rule's alert with a resolve expression), by alert key, until
// its recovery has been posted. Producers raise and resolve alerts here; the
// chat output notes where each alert's post went and its chat message id, so
// that the recovery goes to the same channel, into the alert's thread.
//
// Bounded: past `maxKeys` the least recently used key is dropped and counted
// ("vantrel_open_alerts_evicted_total"). Kept in a state file
// (core/state_file.h; format in open_alerts_file.h) that a writer thread of
// this object rewrites durably after each change; Sync waits for it. A
// missing, unreadable or corrupt file leaves the store empty; it never stops
// the service. Without a file (the replay tool) the store lives in memory only.
//
// Thread-safe. `mu` guards the records and is a leaf lock: no callback, I/O
// or other lock is taken under it. The file is written by the writer thread
// alone, from a copy taken under `mu`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/state_file.h"
#include "logging/logger.h"
#include "output/open_alerts_file.h"

namespace vantrel {

class OpenAlerts {
 public:
  static constexpr size_t kDefaultMaxKeys = 100000;
  static constexpr size_t kMaxFileBytes = size_t{256} << 20;
  static constexpr char kFileName[] = "open-alerts.json";

  // Loads `path` ("" keeps no file) and starts the writer. A missing,
  // unreadable or corrupt file is an empty store (core/state_file.h).
  static std::shared_ptr<OpenAlerts> Load(std::string path, std::shared_ptr<Logger> logger,
                                          size_t maxKeys = kDefaultMaxKeys);
  // Stops the writer after a last write of what changed.
  ~OpenAlerts();
  OpenAlerts(const OpenAlerts&) = delete;
  OpenAlerts& operator=(const OpenAlerts&) = delete;

  // A producer raised the alert `key` at `openedNanos` (Unix ns). An alert
  // already open keeps its first time; an answered one opens again.
  void Raise(const std::string& key, int64_t openedNanos, std::string summary);
  // A producer answers `key`: the open alert as it was (its time, its posts),
  // now marked resolved; nullopt when no alert is open under `key`.
  std::optional<OpenAlert> Resolve(const std::string& key);

  // The chat output queued the alert `key` for `channel`.
  void NoteChannel(const std::string& key, const std::string& channel);
  // The first channel the alert `key` was queued for; nullopt when unknown.
  std::optional<std::string> ChannelOf(const std::string& key) const;
  // The chat server took the alert's post in `channel` as message `id`.
  void RecordPost(const std::string& key, const std::string& channel, const std::string& id);
  // The message id of the alert's post in `channel`; "" when unknown.
  std::string PostID(const std::string& key, const std::string& channel) const;
  // A recovery of `key` was posted (or refused): once every answer sent is
  // posted, a resolved alert is forgotten; one raised again stays.
  void Answered(const std::string& key);

  // Waits until every change made before the call is in the file (or the
  // write failed, or 5 s passed). Returns at once without a file.
  void Sync();

  size_t Size() const;
  std::vector<OpenAlert> Snapshot() const;  // least recently used first
  const std::string& Path() const { return file_.Path(); }

 private:
  OpenAlerts(std::string path, std::shared_ptr<Logger> logger, size_t maxKeys);
  void load();
  void run();  // the writer thread
  // Requires mu: moves `key` to the most recently used end; may evict.
  OpenAlert* touchLocked(const std::string& key);
  OpenAlert& insertLocked(const std::string& key);
  void changedLocked();

  const std::shared_ptr<Logger> logger_;
  const size_t maxKeys_;
  StateFile file_;  // used by the constructor's thread, then by the writer alone

  mutable std::mutex mu;
  std::condition_variable cv;  // changes for the writer, writes for Sync
  std::list<OpenAlert> lru_;   // least recently used first; guarded by mu
  std::unordered_map<std::string, std::list<OpenAlert>::iterator> index_;  // guarded by mu
  uint64_t changed_ = 0;  // guarded by mu: change count
  uint64_t written_ = 0;    // guarded by mu: changes in the file
  uint64_t attempted_ = 0;  // guarded by mu: changes a write was tried for
  bool stop_ = false;     // guarded by mu
  std::thread writer_;
};

}  // namespace vantrel
