// Budgets for shell executions per minute and outbound bytes per hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace rizodiv::permissions {

class rateLimiter {
 public:
  rateLimiter(base::Clock& clock, base::Duration execWindow, int execLimit,
              base::Duration bytesWindow, int64_t bytesLimit);

  base::Duration execWindow() const { return execWindow_; }
  int execLimit() const { return execLimit_; }
  base::Duration bytesWindow() const { return bytesWindow_; }
  int64_t bytesLimit() const { return bytesLimit_; }

 private:
  base::Clock& clock_;
  base::Duration execWindow_;
  int execLimit_;
  base::Duration bytesWindow_;
  int64_t bytesLimit_;
  // Guards the two sliding windows.
  std::mutex mu_;
  std::deque<base::TimePoint> execs_;
  std::deque<std::pair<base::TimePoint, int64_t>> bytes_;
};

}  // namespace rizodiv::permissions
