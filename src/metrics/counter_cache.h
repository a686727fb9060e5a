// CounterCache: the counters of one labelled Prometheus family, found by
// their label values without building a label map. Family::Add builds a
// std::map of the labels, hashes it and takes the family's lock on every
// call; the activity counters (rule matches, notifications, link events) are
// bumped for every alert on the connection threads, so they look their
// counter up here instead: a shared lock and one string hash, no allocation
// once the series exists. A series is created through Family::Add on first
// use and never removed (label values come from the configuration or fixed
// sets, so the map stays small).
//
// Thread-safe; owned by Metrics::Impl next to the family, which must outlive it.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

template <size_t N>
class CounterCache {
 public:
  CounterCache(prometheus::Family<prometheus::Counter>* family, std::array<std::string, N> labelNames)
      : family_(family), names_(std::move(labelNames)) {}

  // The counter of these label values (in the order of the names).
  prometheus::Counter& Get(const std::array<std::string_view, N>& values) {
    thread_local std::string key;
    key.clear();
    for (std::string_view v : values) {
      key.append(v);
      key.push_back('\x1f');  // a separator no configured value holds
    }
    {
      std::shared_lock lock(mu_);
      if (auto it = counters_.find(key); it != counters_.end()) return *it->second;
    }
    prometheus::Labels labels;
    for (size_t i = 0; i < N; ++i) labels.emplace(names_[i], std::string(values[i]));
    std::unique_lock lock(mu_);
    prometheus::Counter& counter = family_->Add(labels);
    counters_.emplace(key, &counter);
    return counter;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  prometheus::Family<prometheus::Counter>* family_;
  const std::array<std::string, N> names_;
  std::shared_mutex mu_;  // guards counters_; a leaf lock
  std::unordered_map<std::string, prometheus::Counter*, Hash, std::equal_to<>> counters_;
};

}  // namespace vantrel
