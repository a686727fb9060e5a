// The chat client's token bucket. It holds at most `rate` tokens and gains
// `rate` tokens per second, brought up to date from the monotonic clock on
// every call; there is no background task. The client asks it once per post:
// a refused token only delays that post, nothing is ever dropped.
// Thread-safe: `mu` guards the bucket and is held only for the arithmetic.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace vantrel {

class rateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit rateLimiter(double rate);

  // Takes one token and returns true, or returns false (leaving the bucket as
  // it is) when less than one token is available. A rate of 0 or below never
  // gives a token.
  bool Allow();

  double rate() const { return rate_; }

 private:
  const double rate_;
  std::mutex mu;  // guards tokens and lastTime; a leaf lock (nothing is taken under it)
  double tokens;
  Clock::time_point lastTime;
};

// A limiter that starts full: `rate` tokens, last update now.
std::unique_ptr<rateLimiter> newRateLimiter(double rate);

}  // namespace vantrel
