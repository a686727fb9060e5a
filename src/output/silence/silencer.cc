/*
 * Decides for each notification whether a silence holds it back, counts what was held, and posts
 * summaries when a silence ends. Check looks through the silences and the remembered alert keys;
 * Tick collects ended silences, stores the state and posts. mu_ guards the state in memory;
 * writeMu_, taken before mu_ where both are needed, lets one thread at a time store it. mu_ is
 * free while the file is saved, so Check does not wait for the disk. After Load, SetConfigured has
 * to run before the next Tick, which drops counts of silences it does not know.
 */
#include "output/silence/silencer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>


namespace vantrel {
namespace {

constexpr size_t kMaxSilenceFileBytes = 16 << 20;
constexpr size_t kNamedHosts = 10;

int64_t Total(const HeldCounts& held) {
  int64_t n = 0;
  for (const auto& [channel, hosts] : held) {
    for (const auto& [host, count] : hosts) n += count;
  }
  return n;
}

// The result may refer to `single`, so the caller has to keep that alive while it uses the list.
const std::vector<std::string>& ChannelsOf(const Notification& n, std::vector<std::string>& single) {
  if (!n.Channels.empty()) return n.Channels;
  single = {n.Channel};
  return single;
}

}  // namespace

Result<std::vector<std::shared_ptr<const Silence>>> CompileConfiguredSilences(
    const std::vector<SilenceConfig>& entries) {
  std::vector<std::shared_ptr<const Silence>> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    SilenceConfig def = entries[i];
    // Set before Compile, which copies the definition. An id given in the entry is overwritten and
    // does not influence the hash.
    def.ID = ConfigSilenceID(def);
    auto s = Silence::Compile(def, "silences[" + std::to_string(i) + "]");
    if (!s.ok()) return s.error();
    out.push_back(std::move(s).value());
  }
  return out;
}

std::vector<std::shared_ptr<Notification>> SilenceSummaries(const Silence& silence, const HeldCounts& held) {
  std::vector<std::shared_ptr<Notification>> out;
  const std::string name = silence.Comment().empty() ? silence.ID() : silence.Comment();
  for (const auto& [channel, hosts] : held) {
    std::vector<std::pair<std::string, int64_t>> sorted(hosts.begin(), hosts.end());
    // Largest count first, ties by host name: web1 with 2, db1 with 5 and app1 with 2 give "db1:
    // 5, app1: 2, web1: 2". Of 12 hosts, ten are named and ", 2 more hosts" follows.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    int64_t total = 0;
    for (const auto& [host, count] : sorted) total += count;
    if (total == 0) continue;
    std::string text = "Silence '" + name + "' ended: " + std::to_string(total) +
                       (total == 1 ? " notification" : " notifications") + " held back (";
    for (size_t i = 0; i < sorted.size() && i < kNamedHosts; ++i) {
      if (i > 0) text += ", ";
      text += (sorted[i].first.empty() ? "-" : sorted[i].first) + ": " + std::to_string(sorted[i].second);
    }
    if (sorted.size() > kNamedHosts) text += ", " + std::to_string(sorted.size() - kNamedHosts) + " more hosts";
    text += ")";
    auto n = NewNotification(channel, std::move(text));
    n->WithSeverity("info").WithPluginID("silences");
    out.push_back(std::move(n));
  }
  return out;
}

// file_ is given logger_, so logger_ has to be declared before it in the class.
Silencer::Silencer(std::shared_ptr<Logger> logger, NowFn now, EmitFn emit, std::string path)
    : logger_(logger ? std::move(logger) : Logger::Discard()),
      now_(std::move(now)),
      emit_(std::move(emit)),
      file_(std::move(path), "silences", kMaxSilenceFileBytes, logger_) {}

// Ticks use this object, so they have to stop before its members go. Nothing is written here; Stop
// does that.
Silencer::~Silencer() { task_.Stop(); }

// Neither this setter nor the next takes a lock, so both have to be called before other threads
// use the object.
void Silencer::SetActivity(std::shared_ptr<Activity> activity) { activity_ = std::move(activity); }

void Silencer::SetRouting(std::function<std::string(const Notification&)> routed) { routed_ = std::move(routed); }

void Silencer::Load() {
  SilenceState state;
  if (file_.LoadInto(state, &DecodeSilenceState) != StateFile::Loaded::kLoaded) return;
  std::lock_guard lock(mu_);
  for (const SilenceConfig& def : state.silences) {
    auto s = Silence::Compile(def, def.ID);
    if (s.ok()) runtime_.push_back(std::move(s).value());
  }
  held_ = std::move(state.held);
  for (const auto& [key, id] : state.alerts) rememberKey(key, id);
  empty_ = configured_.empty() && runtime_.empty() && alerts_.empty();
  logger_->Info("Silences loaded", {{"path", file_.Path()}, {"silences", static_cast<int64_t>(runtime_.size())}});
}

void Silencer::SetConfigured(std::vector<std::shared_ptr<const Silence>> silences) {
  std::lock_guard lock(mu_);
  for (const auto& old : configured_) {
    const bool kept = std::any_of(silences.begin(), silences.end(), [&](const auto& s) { return s->ID() == old->ID(); });
    // The id of a configured silence is a hash of its definition, so an unchanged entry keeps its
    // counts, while an edited one looks like a removal. The old silence is then set aside, and the
    // next tick posts its summary.
    if (!kept && held_.count(old->ID()) > 0) retired_.push_back(old);
  }
  configured_ = std::move(silences);
  empty_ = configured_.empty() && runtime_.empty() && alerts_.empty();
}

bool Silencer::Offer(std::shared_ptr<const Notification> n) { return n == nullptr || Check(*n).empty(); }

std::string Silencer::Check(const Notification& n) {
  // Avoids the lock when there is nothing to check. Remembered alert keys count as something,
  // since a recovery may still have to be held after its silence is gone.
  if (empty_.load(std::memory_order_relaxed)) return "";
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = checkLocked(n, now_());
  }
  if (id.empty()) return id;
  std::vector<std::string> single;
  for (const std::string& channel : ChannelsOf(n, single)) {
    if (activity_) activity_->Silenced(n.PluginID, channel);
  }
  logger_->Info("Notification silenced", {{"silence_id", id},
                                          {"plugin_id", n.PluginID},
                                          {"channel", n.Channel},
                                          {"host", n.Hostname},
                                          {"alert_key", n.AlertKey}});
  return id;
}

std::string Silencer::checkLocked(const Notification& n, int64_t now) {
  // A recovery shares the fate of its alert: if the alert was held, so is the recovery, even when
  // the silence has ended by then. The key is used up by this. A recovery whose key is not
  // remembered goes through the ordinary matching below.
  if (n.Resolves && !n.AlertKey.empty()) {
    auto it = alertIndex_.find(n.AlertKey);
    if (it != alertIndex_.end()) {
      std::string id = it->second->second;
      alerts_.erase(it->second);
      alertIndex_.erase(it);
      record(id, n);
      return id;
    }
  }
  std::optional<std::string> routed;  // resolved once, and only for a channel matcher
  // Configured silences come first and the first match ends the search, so a notification covered
  // by two silences is counted for only one.
  for (const auto* list : {&configured_, &runtime_}) {
    for (const auto& s : *list) {
      if (!s->ActiveAt(now)) continue;
      // routed_ runs with mu_ held, so it must not call back into this class.
      if (s->HasChannelMatcher() && routed_ && !routed) routed = routed_(n);
      if (!s->Matches(n, routed ? std::string_view(*routed) : std::string_view())) continue;
      record(s->ID(), n);
      if (!n.AlertKey.empty() && !n.Resolves) rememberKey(n.AlertKey, s->ID());
      return s->ID();
    }
  }
  return "";
}

void Silencer::record(const std::string& id, const Notification& n) {
  HeldCounts& held = held_[id];
  std::vector<std::string> single;
  // Counts are per channel: a notification that names two channels adds 2 to the total.
  for (const std::string& channel : ChannelsOf(n, single)) ++held[channel][n.Hostname];
  dirty_ = true;
}

void Silencer::rememberKey(const std::string& key, const std::string& id) {
  // Removing the old entry first moves a repeated key to the newest end and keeps it in the list
  // only once.
  if (auto it = alertIndex_.find(key); it != alertIndex_.end()) {
    alerts_.erase(it->second);
    alertIndex_.erase(it);
  }
  alerts_.emplace_back(key, id);
  alertIndex_[key] = std::prev(alerts_.end());
  // Over the limit, the oldest keys go. The index entry is erased first because its key is read
  // from the front element.
  while (alerts_.size() > kMaxAlertKeys) {
    alertIndex_.erase(alerts_.front().first);
    alerts_.pop_front();
  }
  dirty_ = true;
  empty_ = false;
}

std::string Silencer::newIdLocked() const {
  std::random_device rd;
  for (;;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    std::string id = buf;
    // Comparing with run-time ids is enough: configured ones begin with "cfg-", which eight hex
    // digits cannot equal.
    const bool taken = std::any_of(runtime_.begin(), runtime_.end(), [&](const auto& s) { return s->ID() == id; });
    if (!taken) return id;
  }
}

Result<std::string> Silencer::Add(SilenceConfig def) {
  std::lock_guard writeLock(writeMu_);
  std::shared_ptr<const Silence> silence;
  {
    std::lock_guard lock(mu_);
    def.ID = newIdLocked();
    // A silence without a start begins now. Compile then refuses an end that has already passed,
    // as it is not after the start.
    if (def.Start.empty() && def.Days.empty()) {
      def.Start = absl::FormatTime(absl::RFC3339_full, absl::FromUnixNanos(now_()), absl::UTCTimeZone());
    }
    if (!def.Days.empty() || !def.From.empty() || !def.To.empty() || !def.TimeZone.empty()) {
      return Error::New("run-time silences take a start and an end, not a weekly window");
    }
    auto compiled = Silence::Compile(def, "");
    if (!compiled.ok()) return compiled.error();
    silence = std::move(compiled).value();
    runtime_.push_back(silence);
    empty_ = false;
  }
  // The silence is already in force here and is taken out again if it cannot be stored. writeMu_
  // is still held, so neither Expire nor Tick can have removed it meanwhile, and find succeeds.
  if (Error e = write()) {
    std::lock_guard lock(mu_);
    runtime_.erase(std::find(runtime_.begin(), runtime_.end(), silence));
    return Error::Wrap("silence not stored", e);
  }
  logger_->Info("Silence added", {{"silence_id", silence->ID()},
                                  {"comment", silence->Comment()},
                                  {"end", silence->Definition().End}});
  return silence->ID();
}

Error Silencer::Expire(const std::string& id) {
  std::vector<Ended> ended;
  {
    std::lock_guard writeLock(writeMu_);
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(runtime_.begin(), runtime_.end(), [&](const auto& s) { return s->ID() == id; });
      if (it == runtime_.end()) {
        const bool configured =
            std::any_of(configured_.begin(), configured_.end(), [&](const auto& s) { return s->ID() == id; });
        if (configured) return Error::New("silence " + id + " comes from the configuration; remove it there");
        return Error::New("no silence " + id);
      }
      ended.push_back({*it, std::move(held_[id])});
      held_.erase(id);
      runtime_.erase(it);
      dirty_ = true;
    }
    if (Error e = write()) return Error::Wrap("silence expired but not stored", e);
  }
  logger_->Info("Silence expired", {{"silence_id", id}});
  post(ended);
  return Error();
}

std::vector<Silencer::Entry> Silencer::List() const {
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  std::vector<Entry> out;
  for (const auto* list : {&configured_, &runtime_}) {
    for (const auto& s : *list) {
      auto held = held_.find(s->ID());
      out.push_back({s, list == &configured_, s->ActiveAt(now), held == held_.end() ? 0 : Total(held->second)});
    }
  }
  return out;
}

std::vector<Silencer::Ended> Silencer::takeEndedLocked(int64_t now) {
  std::vector<Ended> ended;
  auto take = [&](const std::shared_ptr<const Silence>& s) {
    auto h = held_.find(s->ID());
    ended.push_back({s, h == held_.end() ? HeldCounts{} : std::move(h->second)});
    if (h != held_.end()) held_.erase(h);
    dirty_ = true;
  };
  for (auto it = runtime_.begin(); it != runtime_.end();) {
    if (!(*it)->EndedAt(now)) {
      ++it;
      continue;
    }
    take(*it);
    it = runtime_.erase(it);
  }
  for (const auto& s : configured_) {
    const bool over = s->Weekly() ? !s->ActiveAt(now) : s->EndedAt(now);
    // A configured silence stays in its list after its window, so without the check for counts it
    // would be reported as ended at every tick.
    if (over && held_.count(s->ID()) > 0) take(s);
  }
  // Has to come before the loop below: these silences are no longer in configured_, so their
  // counts would be dropped there without a summary.
  for (const auto& s : retired_) take(s);
  retired_.clear();
  // Counts of a silence that no longer exists (a configured one removed
  // while the service was down) cannot be summarised: forget them.
  for (auto it = held_.begin(); it != held_.end();) {
    auto same = [&](const auto& s) { return s->ID() == it->first; };
    const bool known = std::any_of(configured_.begin(), configured_.end(), same) ||
                       std::any_of(runtime_.begin(), runtime_.end(), same);
    if (known) {
      ++it;
    } else {
      it = held_.erase(it);
      dirty_ = true;
    }
  }
  empty_ = configured_.empty() && runtime_.empty() && alerts_.empty();
  return ended;
}

void Silencer::post(const std::vector<Ended>& ended) {
  for (const Ended& e : ended) {
    logger_->Info("Silence ended", {{"silence_id", e.silence->ID()},
                                    {"comment", e.silence->Comment()},
                                    {"held_back", Total(e.held)}});
    if (!emit_) continue;
    for (auto& n : SilenceSummaries(*e.silence, e.held)) emit_(std::move(n));
  }
}

void Silencer::Tick() {
  std::vector<Ended> ended;
  bool dirty;
  {
    std::lock_guard writeLock(writeMu_);
    {
      std::lock_guard lock(mu_);
      ended = takeEndedLocked(now_());
      dirty = dirty_;
    }
    // A failure is logged by the file and tried again at the next tick.
    if (dirty) (void)write();
  }
  // Both locks are released by now, so emit_ may lead back into Check without a deadlock.
  post(ended);
}

void Silencer::Start(std::chrono::milliseconds period) {
  task_.Start(period, [this] { Tick(); }, PeriodicTask::OnStop::kNoTick, [this](std::string_view what) {
    logger_->Error("Silence task failed", {{"error", what}});
  });
}

void Silencer::Stop() {
  // Silences still running are not ended here; what they have held so far is stored for the next
  // Load.
  task_.Stop();
  std::lock_guard writeLock(writeMu_);
  bool dirty;
  {
    std::lock_guard lock(mu_);
    dirty = dirty_;
  }
  if (dirty) (void)write();  // a failure is logged by the file
}

// Called with writeMu_ held.
Error Silencer::write() {
  if (file_.Path().empty()) return Error();
  SilenceState state;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : runtime_) state.silences.push_back(s->Definition());
    state.held = held_;
    state.alerts.assign(alerts_.begin(), alerts_.end());
    // Cleared under the same lock as the copy, so a notification held during Save sets it again
    // and is stored by a later write.
    dirty_ = false;
  }
  Error e = file_.Save(EncodeSilenceState(state));
  if (e) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return e;
}

}  // namespace vantrel
