// TokenBucket: the one rate limiter of the service. It holds at most
// `capacity` tokens, gains `rate` tokens per second, and is brought up to date
// from the monotonic clock on each call; there is no background task. Used by
// the intake (new connections) and the chat client (posts); KeyedTokenBuckets
// keeps one per key (the metrics port's log of turned-away clients).
// Thread-safe: the lock is held only for the arithmetic and is a leaf lock.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vantrel {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A full bucket. A rate or capacity of 0 or below never gives a token.
  TokenBucket(double rate, double capacity);

  // Takes one token and returns true, or returns false (leaving the bucket as
  // it is) when less than one token is available.
  bool Allow() { return AllowAt(Clock::now()); }
  // As Allow, at a given time (tests).
  bool AllowAt(Clock::time_point now);
  // Time until one token is available at `now`; zero when one is there now,
  // Clock::duration::max() when none will ever come.
  Clock::duration WaitTime(Clock::time_point now);
  // True when the bucket has refilled to its capacity at `now`.
  bool FullAt(Clock::time_point now);

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }

 private:
  void refill(Clock::time_point now);  // caller holds mu_

  const double rate_;
  const double capacity_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;
  Clock::time_point last_;
};

// One TokenBucket per key, made full on the key's first use: "at most once a
// minute per client" is KeyedTokenBuckets(1.0 / 60, 1, 1024). At most
// `maxKeys` buckets are kept: past that, the ones that are full again (their
// keys are as good as new) are dropped, and when that frees none, all are.
// Thread-safe; the lock is a leaf lock, held for the look-up and arithmetic.
class KeyedTokenBuckets {
 public:
  KeyedTokenBuckets(double rate, double capacity, size_t maxKeys)
      : rate_(rate), capacity_(capacity), maxKeys_(maxKeys) {}
  bool Allow(const std::string& key) { return AllowAt(key, TokenBucket::Clock::now()); }
  bool AllowAt(const std::string& key, TokenBucket::Clock::time_point now);
  size_t size() const;

 private:
  const double rate_;
  const double capacity_;
  const size_t maxKeys_;
  mutable std::mutex mu_;  // guards buckets_; taken before a bucket's own lock
  std::map<std::string, TokenBucket> buckets_;
};

}  // namespace vantrel
