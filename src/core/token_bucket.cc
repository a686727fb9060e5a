/*
 * Credits tokens lazily: a call first adds what was earned since last_ through refill, then
 * decides on the new balance, all under the bucket's lock. KeyedTokenBuckets finds or makes the
 * key's bucket under its own lock and calls into it while still holding that lock.
 */
#include "core/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

TokenBucket::TokenBucket(double rate, double capacity)
    : rate_(rate), capacity_(capacity), tokens_(std::max(0.0, capacity)), last_(Clock::now()) {}

void TokenBucket::refill(Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (elapsed > 0 && rate_ > 0) tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
}

bool TokenBucket::AllowAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

TokenBucket::Clock::duration TokenBucket::WaitTime(Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  if (tokens_ >= 1) return Clock::duration::zero();
  // refill clamps tokens_ to capacity_, so with a capacity below 1 a whole token never gathers,
  // whatever the rate.
  if (rate_ <= 0 || capacity_ < 1) return Clock::duration::max();
  // With 0.25 tokens and a rate of 0.5 the wait is 0.75 / 0.5 = 1.5 s. Rounding down could wake
  // the caller a tick early.
  const std::chrono::duration<double> wait((1 - tokens_) / rate_);
  return std::chrono::ceil<Clock::duration>(wait);
}

bool TokenBucket::FullAt(Clock::time_point now) {
  std::lock_guard lock(mu_);
  refill(now);
  return tokens_ >= capacity_;
}

bool KeyedTokenBuckets::AllowAt(const std::string& key, TokenBucket::Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) {
      for (auto b = buckets_.begin(); b != buckets_.end();) b = b->second.FullAt(now) ? buckets_.erase(b) : std::next(b);
      if (buckets_.size() >= maxKeys_) buckets_.clear();
    }
    it = buckets_.try_emplace(key, rate_, capacity_).first;
  }
  return it->second.AllowAt(now);
}

size_t KeyedTokenBuckets::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace vantrel
