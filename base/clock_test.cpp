#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

const TimePoint kStart = TimePoint{} + std::chrono::hours(24 * 365 * 50);

// Collects what timer callbacks record, from whichever thread runs them.
class Recorder {
 public:
  std::function<void()> note(std::string what) {
    return [this, what] {
      std::lock_guard lock(mu_);
      seen_.push_back(what);
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

TEST(ClockTest, SaturatingAddHoldsAtTheEndsOfTheRange) {
  EXPECT_EQ(saturatingAdd(kStart, Duration::max()), TimePoint::max());
  EXPECT_EQ(saturatingAdd(TimePoint::max() - 1s, 2s), TimePoint::max());
  EXPECT_EQ(saturatingAdd(TimePoint::min() + 1s, -2s), TimePoint::min());
  EXPECT_EQ(saturatingAdd(kStart, 5s), kStart + 5s);
}

TEST(ManualClockTest, StartsAtTheGivenTimeAndStandsStill) {
  ManualClock clock(kStart);
  EXPECT_EQ(clock.now(), kStart);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.now(), kStart);
  clock.advance(90s);
  EXPECT_EQ(clock.now(), kStart + 90s);
}

TEST(ManualClockTest, RunsDueTimersInTimeOrderThenSchedulingOrder) {
  ManualClock clock(kStart);
  Recorder rec;
  clock.scheduleAfter(3s, rec.note("3s"));
  clock.scheduleAfter(1s, rec.note("1s-a"));
  clock.scheduleAfter(2s, rec.note("2s"));
  clock.scheduleAfter(1s, rec.note("1s-b"));
  clock.scheduleAfter(10s, rec.note("10s"));
  clock.advance(3s);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"1s-a", "1s-b", "2s", "3s"}));
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(ManualClockTest, TimerAtTheEndOfTheWindowRunsAndOneJustAfterWaits) {
  ManualClock clock(kStart);
  Recorder rec;
  clock.scheduleAfter(5s, rec.note("at"));
  clock.scheduleAfter(5s + 1ns, rec.note("after"));
  clock.advance(5s);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"at"});
  clock.advance(1ns);
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"at", "after"}));
}

TEST(ManualClockTest, CallbackSeesItsOwnDueTime) {
  ManualClock clock(kStart);
  std::vector<TimePoint> seen;
  clock.scheduleAfter(2s, [&] { seen.push_back(clock.now()); });
  clock.scheduleAfter(7s, [&] { seen.push_back(clock.now()); });
  clock.advance(1min);
  EXPECT_EQ(seen, (std::vector<TimePoint>{kStart + 2s, kStart + 7s}));
  EXPECT_EQ(clock.now(), kStart + 1min);
}

TEST(ManualClockTest, TimersScheduledByCallbacksRunWhenInsideTheWindow) {
  ManualClock clock(kStart);
  Recorder rec;
  // A chain like a self-rearming timer: each link schedules the next 4 s later.
  std::function<void()> link = [&] {
    rec.note("link")();
    clock.scheduleAfter(4s, link);
  };
  clock.scheduleAfter(4s, link);
  clock.advance(10s);  // links at 4 s and 8 s; the one for 12 s waits
  EXPECT_EQ(rec.seen().size(), 2u);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(2s);
  EXPECT_EQ(rec.seen().size(), 3u);
}

TEST(ManualClockTest, PastTimerWaitsForTheNextAdvanceAndDoesNotMoveTimeBack) {
  ManualClock clock(kStart);
  Recorder rec;
  clock.schedule(kStart - 1h, rec.note("past"));
  EXPECT_TRUE(rec.seen().empty());
  clock.advance(0s);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"past"});
  EXPECT_EQ(clock.now(), kStart);
}

TEST(ManualClockTest, SetForwardRunsTimersAndSetBackwardRunsNothing) {
  ManualClock clock(kStart);
  Recorder rec;
  clock.scheduleAfter(1h, rec.note("1h"));
  clock.set(kStart - 1h);
  EXPECT_EQ(clock.now(), kStart - 1h);
  EXPECT_TRUE(rec.seen().empty());
  clock.set(kStart + 1h);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"1h"});
  EXPECT_EQ(clock.now(), kStart + 1h);
}

TEST(ManualClockTest, NegativeAdvanceDoesNothing) {
  ManualClock clock(kStart);
  clock.advance(-5s);
  EXPECT_EQ(clock.now(), kStart);
}

TEST(ManualClockTest, PendingDeadlinesListWhatIsArmedEarliestFirst) {
  ManualClock clock(kStart);
  Recorder rec;
  clock.scheduleAfter(3s, rec.note("late"));
  TimerHandle gone = clock.scheduleAfter(2s, rec.note("gone"));
  clock.scheduleAfter(1s, rec.note("early"));
  gone.cancel();
  EXPECT_EQ(clock.pendingDeadlines(), (std::vector<TimePoint>{kStart + 1s, kStart + 3s}));
  clock.advance(1s);
  EXPECT_EQ(clock.pendingDeadlines(), std::vector<TimePoint>{kStart + 3s});
}

TEST(ManualClockTest, CancelReportsWhetherItPreventedTheRun) {
  ManualClock clock(kStart);
  Recorder rec;
  TimerHandle cancelled = clock.scheduleAfter(1s, rec.note("cancelled"));
  TimerHandle ran = clock.scheduleAfter(1s, rec.note("ran"));
  EXPECT_EQ(clock.pendingTimers(), 2u);

  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  EXPECT_EQ(clock.pendingTimers(), 1u);

  clock.advance(1s);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"ran"});
  EXPECT_FALSE(ran.cancel());
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(ManualClockTest, DroppingTheHandleLeavesTheTimerArmed) {
  ManualClock clock(kStart);
  Recorder rec;
  { TimerHandle dropped = clock.scheduleAfter(1s, rec.note("fired")); }
  clock.advance(1s);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"fired"});
}

TEST(ManualClockTest, CopiesOfAHandleCancelTheSameTimer) {
  ManualClock clock(kStart);
  Recorder rec;
  TimerHandle a = clock.scheduleAfter(1s, rec.note("fired"));
  TimerHandle b = a;
  EXPECT_TRUE(b.cancel());
  EXPECT_FALSE(a.cancel());
  clock.advance(1s);
  EXPECT_TRUE(rec.seen().empty());
}

TEST(ManualClockTest, CallbackCanCancelALaterTimerOfTheSameClock) {
  ManualClock clock(kStart);
  Recorder rec;
  TimerHandle later = clock.scheduleAfter(2s, rec.note("later"));
  bool prevented = false;
  clock.scheduleAfter(1s, [&] { prevented = later.cancel(); });
  clock.advance(5s);
  EXPECT_TRUE(prevented);
  EXPECT_TRUE(rec.seen().empty());
}

TEST(ManualClockTest, CancellingReleasesWhatTheCallbackHolds) {
  ManualClock clock(kStart);
  auto held = std::make_shared<int>(0);
  TimerHandle timer = clock.scheduleAfter(1h, [held] {});
  EXPECT_EQ(held.use_count(), 2);
  timer.cancel();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ManualClockTest, HandleOutlivingItsClockCancelsSafely) {
  TimerHandle timer;
  {
    ManualClock clock(kStart);
    timer = clock.scheduleAfter(1s, [] {});
  }
  timer.cancel();  // must not touch the destroyed clock
}

TEST(ManualClockTest, WaitForTimersReturnsOnceAnotherThreadSchedules) {
  ManualClock clock(kStart);
  std::thread sleeper([&] {
    std::this_thread::sleep_for(5ms);
    clock.scheduleAfter(1s, [] {});
    clock.scheduleAfter(2s, [] {});
  });
  EXPECT_TRUE(clock.waitForTimers(2, 5s));
  sleeper.join();
  EXPECT_EQ(clock.pendingTimers(), 2u);
}

TEST(ManualClockTest, WaitForTimersGivesUpAfterTheRealTimeout) {
  ManualClock clock(kStart);
  clock.scheduleAfter(1s, [] {});
  EXPECT_FALSE(clock.waitForTimers(2, 5ms));
  EXPECT_TRUE(clock.waitForTimers(1, 0ms));
}

TEST(ManualClockTest, ConcurrentSchedulersAndCancellersKeepTheCountRight) {
  ManualClock clock(kStart);
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TimerHandle h = clock.scheduleAfter(std::chrono::seconds(i % 7 + 1), [&] { ++runs; });
        if (i % 2 == 0) {
          EXPECT_TRUE(h.cancel());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.pendingTimers(), 400u);
  clock.advance(10s);
  EXPECT_EQ(runs.load(), 400);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The real clock is shared by the whole process; these tests use short delays.

TEST(ClockTest, RealNowFollowsTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  auto now = Clock::real().now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ClockTest, RealRunsTimersInDueOrderOnItsOwnThread) {
  Recorder rec;
  std::promise<std::thread::id> lastRan;
  Clock::real().scheduleAfter(20ms, [&] {
    rec.note("20ms")();
    lastRan.set_value(std::this_thread::get_id());
  });
  Clock::real().scheduleAfter(2ms, rec.note("2ms"));
  Clock::real().schedule(Clock::real().now() + 10ms, rec.note("10ms"));
  auto ran = lastRan.get_future();
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"2ms", "10ms", "20ms"}));
}

TEST(ClockTest, RealCancelledTimerNeverRuns) {
  std::atomic<bool> ran{false};
  TimerHandle timer = Clock::real().scheduleAfter(5ms, [&] { ran = true; });
  EXPECT_TRUE(timer.cancel());
  std::promise<void> marker;
  Clock::real().scheduleAfter(15ms, [&] { marker.set_value(); });
  ASSERT_EQ(marker.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ran.load());
}

TEST(ClockTest, RealCancelFromInsideACallbackDoesNotDeadlock) {
  std::promise<bool> result;
  TimerHandle later = Clock::real().scheduleAfter(1h, [] {});
  Clock::real().scheduleAfter(0ms, [&] { result.set_value(later.cancel()); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ClockTest, RealCancelOfARunningCallbackReturnsFalseWithoutWaiting) {
  std::promise<void> started;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  TimerHandle timer = Clock::real().scheduleAfter(0ms, [&, releaseFuture] {
    started.set_value();
    releaseFuture.wait();
  });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(timer.cancel());  // returns although the callback is still blocked
  release.set_value();
  // Let the callback finish before the promises it uses go away.
  std::promise<void> after;
  Clock::real().scheduleAfter(0ms, [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ClockTest, RealThrowingCallbackDoesNotStopLaterTimers) {
  ::testing::internal::CaptureStderr();
  Clock::real().scheduleAfter(0ms, [] { throw std::runtime_error("boom"); });
  std::promise<void> next;
  Clock::real().scheduleAfter(2ms, [&] { next.set_value(); });
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("timer: uncaught exception: boom"),
            std::string::npos);
}

}  // namespace
}  // namespace base
