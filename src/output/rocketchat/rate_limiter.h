// The chat client's rate limiter: a TokenBucket (core/token_bucket.h) that
// holds at most `rate` tokens and gains `rate` tokens per second. The client
// asks it once per post: a refused token only delays that post, nothing is
// ever dropped. A rate of 0 or below never gives a token. Thread-safe.
#pragma once

#include <memory>

#include "core/token_bucket.h"

namespace vantrel {

class rateLimiter : public TokenBucket {
 public:
  explicit rateLimiter(double rate) : TokenBucket(rate, rate) {}
};

// A limiter that starts full: `rate` tokens, last update now.
inline std::unique_ptr<rateLimiter> newRateLimiter(double rate) { return std::make_unique<rateLimiter>(rate); }

}  // namespace vantrel
