/*
 * Each Allow call refills the bucket from elapsed time, caps it, then spends: at rate 5, ten idle
 * seconds leave 5 tokens, not 50, so bursts stay bounded.
 */
#include "chat/rate_limiter.h"

namespace vantrel {

rateLimiter::rateLimiter(double rate) : rate_(rate), tokens(rate), lastTime(Clock::now()) {}

bool rateLimiter::Allow() {
  std::lock_guard<std::mutex> lock(mu);
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - lastTime).count();
  tokens += elapsed * rate_;
  lastTime = now;
  if (tokens > rate_) tokens = rate_;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

std::unique_ptr<rateLimiter> newRateLimiter(double rate) { return std::make_unique<rateLimiter>(rate); }

}  // namespace vantrel
