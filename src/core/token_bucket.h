// TokenBucket: the one rate limiter of the service. It holds at most
// `capacity` tokens, gains `rate` tokens per second, and is brought up to date
// from the monotonic clock on each call; there is no background task. Used by
// the intake (new connections) and the chat client (posts).
// Thread-safe: the lock is held only for the arithmetic and is a leaf lock.
#pragma once

#include <chrono>
#include <mutex>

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

}  // namespace vantrel
