/*
 * Keeps the firing alerts in a map by alert key and mirrors that map to a state file. Fire and
 * Resolve change the map under `mu` and count each change in `changes_`; WriteIfChanged compares
 * that count with `written_` and saves a snapshot from All only when they differ. Load reads the
 * same form back through DecodeFiringAlerts. Records are shared as pointers to const, so a caller
 * can go on using one after it has left the map.
 */
#include "output/alertmanager/firing_alerts.h"

#include <nlohmann/json.hpp>

#include <algorithm>


namespace vantrel {

namespace {
constexpr int kFileVersion = 1;
}  // namespace

FiringAlerts::FiringAlerts(std::string path, std::shared_ptr<Logger> logger)
    : logger_(logger ? std::move(logger) : Logger::Discard()),
      file_(std::move(path), "firing Alertmanager alerts", kMaxFileBytes, logger_) {}

void FiringAlerts::Load() {
  std::vector<Notification> alerts;
  if (file_.LoadInto(alerts, &DecodeFiringAlerts) != StateFile::Loaded::kLoaded) return;
  std::lock_guard lock(mu);
  for (Notification& n : alerts) {
    const std::string key = n.AlertKey;
    alerts_[key] = std::make_shared<const Notification>(std::move(n));
  }
  // What was just read is what the file holds, so it needs no write. Load belongs before the first
  // Fire or Resolve: a change made earlier would be marked as written here.
  written_ = changes_;
  logger_->Info("Firing Alertmanager alerts loaded",
                {{"file", file_.Path()}, {"count", static_cast<int64_t>(alerts_.size())}});
}

std::shared_ptr<const Notification> FiringAlerts::Fire(const Notification& n, int64_t nowNanos) {
  auto copy = std::make_shared<Notification>(n);
  std::string dropped;
  {
    std::lock_guard lock(mu);
    auto it = alerts_.find(n.AlertKey);
    // A repeat keeps the first start. Firing since 100 and fired again with Timestamp 500 gives
    // 100; a new alert with Timestamp 0 at `nowNanos` 700 gives 700.
    copy->Timestamp = it != alerts_.end() ? it->second->Timestamp : (n.Timestamp != 0 ? n.Timestamp : nowNanos);
    // Only a new key can push another alert out; refreshing a known one does not grow the map. A
    // later Resolve of the dropped key returns null.
    if (it == alerts_.end() && alerts_.size() >= kMaxAlerts) {
      auto oldest = std::min_element(alerts_.begin(), alerts_.end(), [](const auto& a, const auto& b) {
        return a.second->Timestamp < b.second->Timestamp;
      });
      dropped = oldest->first;
      alerts_.erase(oldest);
    }
    alerts_[n.AlertKey] = copy;
    ++changes_;
  }
  if (!dropped.empty()) {
    logger_->Warn("Too many firing Alertmanager alerts, oldest no longer resent",
                  {{"alert_key", dropped}, {"max", static_cast<int64_t>(kMaxAlerts)}});
  }
  return copy;
}

std::shared_ptr<const Notification> FiringAlerts::Resolve(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = alerts_.find(key);
  if (it == alerts_.end()) return nullptr;
  std::shared_ptr<const Notification> n = std::move(it->second);
  alerts_.erase(it);
  ++changes_;
  return n;
}

std::vector<std::shared_ptr<const Notification>> FiringAlerts::All() const {
  std::vector<std::shared_ptr<const Notification>> out;
  {
    std::lock_guard lock(mu);
    out.reserve(alerts_.size());
    for (const auto& [key, n] : alerts_) out.push_back(n);
  }
  // Sorts the copied pointers after the lock is released. Alerts with equal starts stay in key
  // order, the order of the map.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Timestamp < b->Timestamp; });
  return out;
}

size_t FiringAlerts::Size() const {
  std::lock_guard lock(mu);
  return alerts_.size();
}

void FiringAlerts::WriteIfChanged() {
  if (file_.Path().empty()) return;
  uint64_t changes = 0;
  {
    std::lock_guard lock(mu);
    if (changes_ == written_) return;
    // Taken before the snapshot: a change that slips in between may already be in the file but
    // leaves `changes_` above `written_`, so the next call writes again rather than missing it.
    changes = changes_;
  }
  if (file_.Save(EncodeFiringAlerts(All()))) return;
  std::lock_guard lock(mu);
  written_ = std::max(written_, changes);
}

std::string EncodeFiringAlerts(const std::vector<std::shared_ptr<const Notification>>& alerts) {
  std::string out = "{\"version\":" + std::to_string(kFileVersion) + ",\"alerts\":[";
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += alerts[i]->ToJson();
  }
  out += "]}\n";
  return out;
}

Result<std::vector<Notification>> DecodeFiringAlerts(std::string_view data) {
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != kFileVersion) {
    return Error::New("unknown version");
  }
  auto list = doc.find("alerts");
  if (list == doc.end() || !list->is_array()) return Error::New("\"alerts\" is not a list");
  std::vector<Notification> out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    if (!item.is_object()) return Error::New("alert " + std::to_string(i) + " is not an object");
    // FromJson reads text, so the entry is written out again; with `replace`, dump substitutes
    // invalid UTF-8 instead of throwing.
    Result<Notification> n = Notification::FromJson(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!n.ok()) return Error::Wrap("alert " + std::to_string(i), n.error());
    // A record marked as a resolution is refused too, as the store holds only alerts still firing.
    if (n->AlertKey.empty() || n->Timestamp <= 0 || n->Resolves) {
      return Error::New("alert " + std::to_string(i) + " has no alert key or start time");
    }
    out.push_back(std::move(n).value());
  }
  return out;
}

}  // namespace vantrel
