// Time as the rest of the program sees it. Every "now", delay and timer goes through
// a Clock so that the real program runs on wall time while tests drive a ManualClock
// and never wait for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// `t + d`, held at the ends of TimePoint's range instead of overflowing, so that
// "never" can be written as Duration::max().
TimePoint saturatingAdd(TimePoint t, Duration d);

namespace internal {
class TimerQueue;

// Longest real-time wait handed to the standard library, which adds it to the
// current time without guarding against overflow.
inline constexpr Duration kLongestRealWait = std::chrono::hours(24 * 365 * 100);
}  // namespace internal

// Refers to one scheduled run. Dropping the handle leaves the timer armed, so a
// timer can be fire-and-forget; copies refer to the same timer.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Prevents the run if it has not started. True only when this call prevented
  // it; false when the callback already ran or is running, when the timer was
  // cancelled before, or for an empty handle. Never waits for a running
  // callback, so it may be called from any thread, including from inside a
  // timer callback of the same clock.
  bool cancel();

 private:
  friend class internal::TimerQueue;
  struct State;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // Runs `fn` once at or after `when` (at once when `when` has passed). Callbacks
  // run on the clock's own thread (or the thread that advances a ManualClock) and
  // must be short: they post work elsewhere rather than do it.
  virtual TimerHandle schedule(TimePoint when, std::function<void()> fn) = 0;
  virtual TimerHandle scheduleAfter(Duration delay, std::function<void()> fn) {
    return schedule(saturatingAdd(now(), delay), std::move(fn));
  }

  // The process-wide real clock: wall time for now(), while timers are ordered
  // and waited for on the monotonic clock, so setting the system time neither
  // fires nor holds back a pending timer. It lives until the process ends.
  static Clock& real();
};

// A clock for tests. Time stands still until the test moves it; timers run on the
// thread that moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  // A time already reached runs at the next advance() or set(), never inside
  // schedule() itself, so a caller may schedule while holding its own locks.
  TimerHandle schedule(TimePoint when, std::function<void()> fn) override;

  // Moves time forward by `d` (a negative `d` does nothing) and runs, in time
  // order, every timer due by then, including timers that those callbacks
  // schedule inside the window. While a callback runs, now() reads its due time.
  void advance(Duration d);
  // Moves to `t`: forward as advance() does; backward without running anything.
  void set(TimePoint t);

  // Timers scheduled and neither run nor cancelled.
  size_t pendingTimers() const;
  // Their due times, earliest first: lets a test check how long a task chose to
  // wait without moving time.
  std::vector<TimePoint> pendingDeadlines() const;
  // Blocks on real time until at least `n` timers are pending; false when
  // `realTimeout` passes first. A test calls it to know that a task it started
  // is now sleeping on this clock before it advances time.
  bool waitForTimers(size_t n, Duration realTimeout) const;

 private:
  std::shared_ptr<internal::TimerQueue> queue_;
  mutable std::mutex mu_;  // guards now_
  TimePoint now_;
};

}  // namespace base
