#include "rizodiv/permissions/rate_limiter.h"

#include "base/go_format.h"

namespace rizodiv::permissions {

rateLimiter::rateLimiter(base::Clock& clock, base::Duration execWindow, int execLimit,
                         base::Duration bytesWindow, int64_t bytesLimit)
    : clock_(clock),
      execWindow_(execWindow),
      execLimit_(execLimit),
      bytesWindow_(bytesWindow),
      bytesLimit_(bytesLimit),
      byteSlot_(bytesWindow / kByteSlots) {}

Allowance rateLimiter::allowExec() {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  auto cutoff = now - execWindow_;
  while (!execTimestamps_.empty() && !(execTimestamps_.front() > cutoff)) {
    execTimestamps_.pop_front();
  }
  if (static_cast<int64_t>(execTimestamps_.size()) < execLimit_) {
    execTimestamps_.push_back(now);
    return {true, {}};
  }
  return {false,
          base::sprintf("Rate limit: %d execs/min reached. Try again in a minute.", execLimit_)};
}

Allowance rateLimiter::allowBytes(int64_t n) {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  auto cutoff = now - bytesWindow_;
  while (!bytesEvents_.empty() && !(bytesEvents_.front().at > cutoff)) {
    bytesInWindow_ -= bytesEvents_.front().n;
    bytesEvents_.pop_front();
  }
  // Written as a difference so that no reply size can overflow the sum.
  if (n > bytesLimit_ - bytesInWindow_) {
    return {false, base::sprintf("Outbound rate limit: ~%d MB/h reached. Try again later.",
                                 bytesLimit_ / 1048576)};
  }
  // Within the open slot the reply joins it, which makes the slot's earlier
  // bytes leave later, by less than a slot: a refusal may last up to a slot
  // longer than the exact hour would hold it, never less.
  if (!bytesEvents_.empty() && now - bytesEvents_.back().opened < byteSlot_) {
    bytesEvents_.back().at = now;
    bytesEvents_.back().n += n;
  } else {
    bytesEvents_.push_back({now, now, n});
  }
  bytesInWindow_ += n;
  return {true, {}};
}

size_t rateLimiter::byteSlots() {
  std::lock_guard lock(mu_);
  return bytesEvents_.size();
}

}  // namespace rizodiv::permissions
