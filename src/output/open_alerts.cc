/*
 * Keeps alerts in a list ordered by last use, with a hash index of list iterators for lookup by
 * key. Raise, NoteChannel, RecordPost, Resolve and Answered follow an alert from opening to
 * removal, and they count their changes in changed_. The writer thread compares that count with
 * written_, saves a copy of the list without the lock, and moves attempted_ on, which is what Sync
 * waits for. With an empty path there is no writer, and the rest works in memory.
 */
#include "output/open_alerts.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/thread_entry.h"
#include "metrics/shared_metrics.h"

namespace vantrel {

namespace {
// How long Sync waits for the writer before it gives up.
constexpr std::chrono::seconds kSyncWait{5};
// A failed write is tried again after this long, or at the next change.
constexpr std::chrono::seconds kRetryWait{5};
}  // namespace

std::shared_ptr<OpenAlerts> OpenAlerts::Load(std::string path, std::shared_ptr<Logger> logger, size_t maxKeys) {
  // The constructor is private, so make_shared cannot be used. A limit of 0 becomes 1, because
  // insertLocked would otherwise evict from an empty list.
  std::shared_ptr<OpenAlerts> store(
      new OpenAlerts(std::move(path), logger ? std::move(logger) : Logger::Discard(), maxKeys > 0 ? maxKeys : 1));
  if (store->Path().empty()) return store;
  store->load();
  // The thread gets a plain pointer: a shared one would keep the store alive, and the destructor
  // that stops the thread would never run. The file is loaded before the thread starts, so the two
  // never use file_ at once.
  OpenAlerts* raw = store.get();
  store->writer_ = std::thread([raw] {
    RunGuarded([raw] { raw->run(); },
               [raw](std::string_view what) { raw->logger_->Error("Open-alert writer failed", {{"error", what}}); });
  });
  return store;
}

// The file_ initialiser reads the member logger_, since the parameter has been moved from. This
// needs logger_ to stay declared before file_.
OpenAlerts::OpenAlerts(std::string path, std::shared_ptr<Logger> logger, size_t maxKeys)
    : logger_(std::move(logger)), maxKeys_(maxKeys), file_(std::move(path), "open alerts", kMaxFileBytes, logger_) {}

OpenAlerts::~OpenAlerts() {
  {
    // Set under the lock so that the writer cannot miss the wake-up between testing stop_ and
    // going to sleep.
    std::lock_guard lock(mu);
    stop_ = true;
  }
  cv.notify_all();
  if (writer_.joinable()) writer_.join();
}

void OpenAlerts::load() {
  std::vector<OpenAlert> alerts;
  if (file_.LoadInto(alerts, &DecodeOpenAlerts) != StateFile::Loaded::kLoaded) return;
  std::lock_guard lock(mu);
  // The file lists the least recently used alert first, so inserting in file order restores the
  // order of use. With a limit of 2, a file with a, b, c leaves b and c.
  for (OpenAlert& a : alerts) {
    const std::string key = a.Key;
    insertLocked(key) = std::move(a);
  }
  logger_->Info("Open alerts loaded", {{"file", Path()}, {"count", static_cast<int64_t>(lru_.size())}});
}

OpenAlert* OpenAlerts::touchLocked(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator in index_ stays valid.
  lru_.splice(lru_.end(), lru_, it->second);
  return &*it->second;
}

OpenAlert& OpenAlerts::insertLocked(const std::string& key) {
  if (OpenAlert* a = touchLocked(key)) return *a;
  while (lru_.size() >= maxKeys_) {
    // The index entry goes first, because the key is read from the node that pop_front destroys.
    index_.erase(lru_.front().Key);
    lru_.pop_front();
    OpenAlertEvicted();
  }
  // Opened 0 marks an entry that Raise has not filled yet.
  lru_.push_back(OpenAlert{key, 0, {}, {}, false, 0});
  index_[key] = std::prev(lru_.end());
  return lru_.back();
}

void OpenAlerts::changedLocked() {
  ++changed_;
  if (!Path().empty()) cv.notify_all();
}

void OpenAlerts::Raise(const std::string& key, int64_t openedNanos, std::string summary) {
  std::lock_guard lock(mu);
  OpenAlert& a = insertLocked(key);
  // Raised at 100 and again at 200, the alert keeps 100; resolved and then raised at 300, it takes
  // 300. Pending is left alone, so answers still queued stay counted.
  if (a.Opened != 0 && !a.Resolved) return;  // still open: the first time counts
  a.Opened = openedNanos;
  a.Summary = std::move(summary);
  a.Resolved = false;
  changedLocked();
}

std::optional<OpenAlert> OpenAlerts::Resolve(const std::string& key) {
  std::lock_guard lock(mu);
  // Looked up without touching, so a key with no open alert returns before the order of use
  // changes.
  auto it = index_.find(key);
  if (it == index_.end() || it->second->Resolved) return std::nullopt;
  OpenAlert* a = touchLocked(key);
  a->Resolved = true;
  ++a->Pending;
  changedLocked();
  return *a;
}

void OpenAlerts::NoteChannel(const std::string& key, const std::string& channel) {
  std::lock_guard lock(mu);
  OpenAlert* a = touchLocked(key);
  if (a == nullptr || a->Posts.count(channel) > 0) return;
  // An empty id marks a post that is queued but not yet confirmed; RecordPost fills it in. The
  // check above keeps an id already recorded from being blanked.
  a->Posts[channel] = "";
  changedLocked();
}

std::optional<std::string> OpenAlerts::ChannelOf(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->Posts.empty()) return std::nullopt;
  return it->second->Posts.begin()->first;
}

void OpenAlerts::RecordPost(const std::string& key, const std::string& channel, const std::string& id) {
  std::lock_guard lock(mu);
  OpenAlert* a = touchLocked(key);
  // The alert may have been evicted or answered before the post was confirmed; it is not created
  // again.
  if (a == nullptr) return;
  a->Posts[channel] = id;
  changedLocked();
}

std::string OpenAlerts::PostID(const std::string& key, const std::string& channel) const {
  std::lock_guard lock(mu);
  auto it = index_.find(key);
  if (it == index_.end()) return "";
  auto post = it->second->Posts.find(channel);
  return post == it->second->Posts.end() ? "" : post->second;
}

void OpenAlerts::Answered(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  OpenAlert& a = *it->second;
  if (a.Pending > 0) --a.Pending;
  // Raised again meanwhile, or another answer still queued: the entry stays.
  if (a.Resolved && a.Pending == 0) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  changedLocked();
}

void OpenAlerts::Sync() {
  if (Path().empty()) return;
  std::unique_lock lock(mu);
  // Later changes do not prolong the wait. If the writer is saving change 5 while changed_ is 7,
  // that save is not enough and the next one is awaited.
  const uint64_t target = changed_;
  cv.wait_for(lock, kSyncWait, [&] { return attempted_ >= target || stop_; });
}

size_t OpenAlerts::Size() const {
  std::lock_guard lock(mu);
  return lru_.size();
}

std::vector<OpenAlert> OpenAlerts::Snapshot() const {
  std::lock_guard lock(mu);
  return {lru_.begin(), lru_.end()};
}

void OpenAlerts::run() {
  std::unique_lock lock(mu);
  bool failing = false;
  for (;;) {
    if (failing) {
      // After a failure changed_ still differs from written_, so the normal wait would return at
      // once and the loop would spin on a failing disk.
      cv.wait_for(lock, kRetryWait, [&] { return stop_; });
    } else {
      cv.wait(lock, [&] { return stop_ || changed_ != written_; });
    }
    if (changed_ == written_) {
      if (stop_) return;
      continue;
    }
    // Counter and copy are taken under one lock and so match. A change made during the save raises
    // changed_ above target and causes another round.
    const uint64_t target = changed_;
    const std::vector<OpenAlert> copy(lru_.begin(), lru_.end());
    // Read with the copy: if stop_ is set only during the save, the loop goes round again and
    // picks up what changed since. Once last is true, a failed write is not repeated.
    const bool last = stop_;
    lock.unlock();
    const Error err = file_.Save(EncodeOpenAlerts(copy));
    lock.lock();
    failing = static_cast<bool>(err);
    // A failed write releases the waiters too: they must not hang on a full disk.
    attempted_ = target;
    if (!failing) written_ = target;
    cv.notify_all();
    if (last) return;
  }
}

}  // namespace vantrel
