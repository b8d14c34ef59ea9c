#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

Duration saturatingSum(Duration a, Duration b) {
  Duration::rep sum;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

Duration saturatingDifference(TimePoint a, TimePoint b) {
  Duration::rep diff;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(diff);
}

enum TimerPhase : int { kTimerPending, kTimerStarted, kTimerCanceled };

}  // namespace

TimePoint saturatingAdd(TimePoint t, Duration d) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      saturatingSum(std::chrono::duration_cast<Duration>(t.time_since_epoch()), d)));
}

namespace internal {

// Timers ordered by due time on the owning clock's scale (the manual clock's
// time, or the monotonic clock for the real one), then by order of scheduling.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Key = std::pair<Duration, uint64_t>;

  // A timer taken off the queue because its time came.
  struct Due {
    Duration when;
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;

    // Runs the callback unless cancel() got there first.
    void run();
  };

  TimerHandle add(Duration when, std::function<void()> fn);
  void remove(const Key& key);
  std::optional<Due> popDue(Duration limit);
  size_t size() const;
  std::vector<Duration> dueTimes() const;
  bool waitForSize(size_t n, Duration realTimeout) const;
  // The real clock's timer thread: runs timers as the monotonic clock reaches them.
  [[noreturn]] void serveForever();

 private:
  struct Entry {
    std::shared_ptr<TimerHandle::State> state;
    std::function<void()> fn;
  };

  // Wakes whoever must see the change: a test waiting for a size, or the serving
  // thread when a new timer is due before it would wake anyway. Every other wake
  // would only cost the process two context switches per timer. Caller holds mu_.
  bool mustNotifyLocked(std::optional<Duration> added) const {
    return sizeWaiters_ > 0 || (added && *added < serverWakesAt_);
  }

  mutable std::mutex mu_;  // guards every member below; never held while a callback runs
  mutable std::condition_variable changed_;
  std::map<Key, Entry> entries_;
  uint64_t nextSeq_ = 0;
  mutable size_t sizeWaiters_ = 0;
  // When the serving thread wakes next; the lowest value while it is not waiting
  // (it looks at the queue again before it waits).
  Duration serverWakesAt_ = Duration::min();
};

}  // namespace internal

struct TimerHandle::State {
  // kTimerPending until either the clock starts the callback or cancel() wins; the
  // single compare-and-swap decides which, without any lock.
  std::atomic<int> phase{kTimerPending};
  std::weak_ptr<internal::TimerQueue> queue;
  internal::TimerQueue::Key key;
};

bool TimerHandle::cancel() {
  if (!state_) return false;
  int expected = kTimerPending;
  if (!state_->phase.compare_exchange_strong(expected, kTimerCanceled)) return false;
  // Drop the entry now so a cancelled timer holds no memory until its due time.
  if (auto queue = state_->queue.lock()) queue->remove(state_->key);
  return true;
}

namespace internal {

void TimerQueue::Due::run() {
  int expected = kTimerPending;
  if (state->phase.compare_exchange_strong(expected, kTimerStarted)) fn();
}

TimerHandle TimerQueue::add(Duration when, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>();
  state->queue = weak_from_this();
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    state->key = Key(when, nextSeq_++);
    entries_.emplace(state->key, Entry{state, std::move(fn)});
    notify = mustNotifyLocked(when);
  }
  if (notify) changed_.notify_all();
  return TimerHandle(std::move(state));
}

void TimerQueue::remove(const Key& key) {
  decltype(entries_)::node_type doomed;  // its callback is destroyed after the lock is let go
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    doomed = entries_.extract(key);
    // The serving thread may wake for nothing later; that costs less than waking it now.
    notify = mustNotifyLocked(std::nullopt);
  }
  if (notify) changed_.notify_all();
}

std::optional<TimerQueue::Due> TimerQueue::popDue(Duration limit) {
  std::lock_guard lock(mu_);
  if (entries_.empty() || entries_.begin()->first.first > limit) return std::nullopt;
  auto node = entries_.extract(entries_.begin());
  if (mustNotifyLocked(std::nullopt)) changed_.notify_all();
  return Due{node.key().first, std::move(node.mapped().state), std::move(node.mapped().fn)};
}

size_t TimerQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<Duration> TimerQueue::dueTimes() const {
  std::lock_guard lock(mu_);
  std::vector<Duration> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key.first);
  return out;
}

bool TimerQueue::waitForSize(size_t n, Duration realTimeout) const {
  std::unique_lock lock(mu_);
  ++sizeWaiters_;
  const bool reached = changed_.wait_for(lock, std::min(realTimeout, internal::kLongestRealWait),
                                         [&] { return entries_.size() >= n; });
  --sizeWaiters_;
  return reached;
}

void TimerQueue::serveForever() {
  using Steady = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      serverWakesAt_ = Duration::max();
      changed_.wait(lock);
      serverWakesAt_ = Duration::min();
      continue;
    }
    Duration due = entries_.begin()->first.first;
    if (due > Steady::now().time_since_epoch()) {
      serverWakesAt_ = due;
      changed_.wait_until(lock, Steady::time_point(due));
      serverWakesAt_ = Duration::min();
      continue;
    }
    lock.unlock();
    if (auto timer = popDue(due)) {
      // A throwing callback is a programming fault; it must not take every
      // other timer of the process down with this thread.
      try {
        timer->run();
      } catch (const std::exception& e) {
        logf("timer: uncaught exception: %s", e.what());
      } catch (...) {
        logf("timer: uncaught exception: unknown");
      }
    }
    lock.lock();
  }
}

}  // namespace internal

namespace {

class RealClock final : public Clock {
 public:
  RealClock()
      : queue_(std::make_shared<internal::TimerQueue>()),
        thread_([queue = queue_] { queue->serveForever(); }) {}

  TimePoint now() const override { return std::chrono::system_clock::now(); }

  TimerHandle schedule(TimePoint when, std::function<void()> fn) override {
    return scheduleAfter(saturatingDifference(when, now()), std::move(fn));
  }

  TimerHandle scheduleAfter(Duration delay, std::function<void()> fn) override {
    Duration steadyNow = std::chrono::steady_clock::now().time_since_epoch();
    return queue_->add(saturatingSum(steadyNow, delay), std::move(fn));
  }

 private:
  std::shared_ptr<internal::TimerQueue> queue_;
  std::thread thread_;
};

}  // namespace

Clock& Clock::real() {
  // Deliberately never destroyed: tasks that outlive main() may still read the
  // time or cancel timers while the process exits.
  static RealClock* const clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock(TimePoint start)
    : queue_(std::make_shared<internal::TimerQueue>()), now_(start) {}

ManualClock::~ManualClock() = default;

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimerHandle ManualClock::schedule(TimePoint when, std::function<void()> fn) {
  return queue_->add(std::chrono::duration_cast<Duration>(when.time_since_epoch()), std::move(fn));
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) return;
  set(saturatingAdd(now(), d));
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    if (t < now_) {
      now_ = t;
      return;
    }
  }
  const Duration limit = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  while (auto timer = queue_->popDue(limit)) {
    {
      std::lock_guard lock(mu_);
      now_ =
          std::max(now_, TimePoint(std::chrono::duration_cast<TimePoint::duration>(timer->when)));
    }
    timer->run();
  }
  std::lock_guard lock(mu_);
  now_ = std::max(now_, t);
}

size_t ManualClock::pendingTimers() const { return queue_->size(); }

std::vector<TimePoint> ManualClock::pendingDeadlines() const {
  std::vector<TimePoint> out;
  for (Duration when : queue_->dueTimes()) {
    out.emplace_back(std::chrono::duration_cast<TimePoint::duration>(when));
  }
  return out;
}

bool ManualClock::waitForTimers(size_t n, Duration realTimeout) const {
  return queue_->waitForSize(n, realTimeout);
}

}  // namespace base
