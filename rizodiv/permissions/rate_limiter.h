// Two sliding windows that bound what agents can do through this computer whatever
// they are granted: shell commands started per minute and reply bytes sent per hour.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace rizodiv::permissions {

struct Allowance {
  bool ok = false;
  std::string message;  // the refusal sentence when !ok
};

class rateLimiter {
 public:
  rateLimiter(base::Clock& clock, base::Duration execWindow, int execLimit,
              base::Duration bytesWindow, int64_t bytesLimit);

  // One more shell command may start now (and is recorded), or the refusal.
  Allowance allowExec();
  // `n` more reply bytes may leave now (and are recorded), or the refusal.
  Allowance allowBytes(int64_t n);

  // The entries the byte window holds now (for tests: what the limiter keeps).
  size_t byteSlots();

  base::Duration execWindow() const { return execWindow_; }
  int execLimit() const { return execLimit_; }
  base::Duration bytesWindow() const { return bytesWindow_; }
  int64_t bytesLimit() const { return bytesLimit_; }

 private:
  // The replies recorded within one slot of time, counted as if all had left at
  // the last one's time: they leave the window together, when the last one does,
  // never before any of them would have. An agent at full speed sends thousands
  // of small replies a second, and an entry per reply would hold an hour of them;
  // slots hold at most kByteSlots (and one) entries, whatever the count.
  static constexpr int kByteSlots = 3600;
  struct byteEvent {
    base::TimePoint opened;  // the first reply's time
    base::TimePoint at;      // the last reply's time
    int64_t n;
  };

  base::Clock& clock_;
  const base::Duration execWindow_;
  const int execLimit_;
  const base::Duration bytesWindow_;
  const int64_t bytesLimit_;
  // The span of time one entry of bytesEvents_ gathers: a second of the hour.
  const base::Duration byteSlot_;
  // Guards both windows; pruning, the test and the recording happen under one hold
  // so two callers cannot both take the last place.
  std::mutex mu_;
  std::deque<base::TimePoint> execTimestamps_;
  std::deque<byteEvent> bytesEvents_;
  // The sum of bytesEvents_, kept as events come and go, so a reply costs the
  // events it prunes rather than a walk over the whole hour.
  int64_t bytesInWindow_ = 0;
};

}  // namespace rizodiv::permissions
