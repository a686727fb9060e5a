// ConfigHolder publishes the configuration currently in force: created at
// start-up with the start-up Config and replaced only by a successful reload.
// Written by the reload task, read by the serving and reload tasks; Get hands
// out a shared, immutable record, so a reader keeps a consistent Config even
// while a reload replaces it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.h"

namespace vantrel {

class ConfigHolder {
 public:
  explicit ConfigHolder(Config cfg) : cfg_(std::make_shared<const Config>(std::move(cfg))) {}

  std::shared_ptr<const Config> Get() const {
    std::shared_lock lock(mu_);
    return cfg_;
  }
  void Set(Config cfg) {
    auto next = std::make_shared<const Config>(std::move(cfg));
    std::unique_lock lock(mu_);
    cfg_.swap(next);
  }

 private:
  mutable std::shared_mutex mu_;  // guards cfg_ (the reference); a leaf lock
  std::shared_ptr<const Config> cfg_;
};

}  // namespace vantrel
