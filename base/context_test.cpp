#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/wake_signal.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const TimePoint kContextStart = TimePoint{} + std::chrono::hours(24 * 365 * 50);

// Runs `fn` on another thread; the future's destructor joins it.
template <class Fn>
auto onThread(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

template <class T>
bool readyWithin(std::future<T>& f, Duration realTimeout = 5s) {
  return f.wait_for(realTimeout) == std::future_status::ready;
}

// ---- Context ----

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = background();
  EXPECT_FALSE(bg->done());
  EXPECT_FALSE(bg->err());
  EXPECT_FALSE(bg->cause());
  EXPECT_FALSE(bg->deadline());
  EXPECT_FALSE(bg->waitFor(2ms));
  bool ran = false;
  DoneRegistration reg = bg->onDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(background(), bg);
}

TEST(ContextTest, CancelSetsErrorAndCause) {
  const Error custom = Error::sentinel("lane closed");
  struct Case {
    const char* name;
    std::optional<Error> cause;
    const Error& wantCause;
  };
  const Case cases[] = {
      {"without cause", std::nullopt, kCanceled},
      {"with cause", custom, custom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = withCancel(background());
    EXPECT_FALSE(ctx->done());
    EXPECT_FALSE(ctx->err());
    EXPECT_FALSE(ctx->cause());
    if (c.cause) {
      cancel(*c.cause);
    } else {
      cancel();
    }
    EXPECT_TRUE(ctx->done());
    ASSERT_TRUE(ctx->err());
    EXPECT_TRUE(ctx->err()->is(kCanceled));
    EXPECT_EQ(ctx->err()->message(), "context canceled");
    ASSERT_TRUE(ctx->cause());
    EXPECT_TRUE(ctx->cause()->is(c.wantCause));

    // Only the first cancel counts.
    cancel(Error::sentinel("later"));
    EXPECT_TRUE(ctx->cause()->is(c.wantCause));
  }
}

TEST(ContextTest, ParentEndReachesEveryDescendantWithItsCause) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  auto [sibling, cancelSibling] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);

  cancelSibling();
  EXPECT_TRUE(sibling->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done());

  const Error shutdown = Error::sentinel("app quit");
  cancelParent(shutdown);
  for (const ContextPtr& c : {child, grandchild}) {
    EXPECT_TRUE(c->done());
    EXPECT_TRUE(c->err()->is(kCanceled));
    EXPECT_TRUE(c->cause()->is(shutdown));
  }
  EXPECT_FALSE(sibling->cause()->is(shutdown));
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = withCancel(background());
  const Error why = Error::sentinel("why");
  cancel(why);
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->cause()->is(why));
}

TEST(ContextTest, NullParentIsAProgrammingFault) {
  EXPECT_THROW(withCancel(nullptr), std::invalid_argument);
}

TEST(ContextTest, DeadlineEndsAtTheEarlierOfOwnAndParent) {
  struct Case {
    const char* name;
    std::optional<Duration> parentTimeout;
    Duration childTimeout;
    Duration wantEnd;
  };
  const Case cases[] = {
      {"own only", std::nullopt, 10s, 10s},
      {"parent earlier", 4s, 10s, 4s},
      {"parent later", 20s, 10s, 10s},
      {"same time", 10s, 10s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kContextStart);
    ContextPtr parent = background();
    CancelFn cancelParent;
    if (c.parentTimeout) {
      auto made = withTimeout(parent, *c.parentTimeout, clock);
      parent = made.context;
      cancelParent = made.cancel;
    }
    auto [child, cancel] = withTimeout(parent, c.childTimeout, clock);
    EXPECT_EQ(child->deadline(), kContextStart + c.wantEnd);

    clock.advance(c.wantEnd - 1ns);
    EXPECT_FALSE(child->done());
    clock.advance(1ns);
    EXPECT_TRUE(child->done());
    EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
    EXPECT_EQ(child->err()->message(), "context deadline exceeded");
    EXPECT_TRUE(child->cause()->is(kDeadlineExceeded));
  }
}

TEST(ContextTest, DeadlineAlreadyPassedEndsAtOnce) {
  ManualClock clock(kContextStart);
  auto [ctx, cancel] = withDeadline(background(), kContextStart - 1s, clock);
  EXPECT_TRUE(ctx->done());
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ContextTest, CancelBeforeTheDeadlineDropsTheTimer) {
  ManualClock clock(kContextStart);
  auto [ctx, cancel] = withTimeout(background(), 10min, clock);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  cancel();
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(1h);
  EXPECT_TRUE(ctx->err()->is(kCanceled));
}

TEST(ContextTest, UnreferencedTimeoutStillEndsItsChildAtTheDeadline) {
  ManualClock clock(kContextStart);
  // Nothing keeps the middle context but its pending deadline and its child.
  auto [child, cancel] = withCancel(withTimeout(background(), 5s, clock).context);
  clock.advance(5s);
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
}

TEST(ContextTest, EndedChildLetsGoOfItsParent) {
  auto [parent, cancelParent] = withCancel(background());
  std::vector<CancelableContext> children;
  for (int i = 0; i < 100; ++i) children.push_back(withCancel(parent));
  EXPECT_GT(parent.use_count(), 100);
  for (auto& child : children) child.cancel();
  // The parent is referred to only by the test's own handles again: the ended
  // children keep no registration with it.
  EXPECT_EQ(parent.use_count(), 2);  // `parent` and `cancelParent`
}

TEST(ContextTest, WaitReturnsWhenAnotherThreadCancels) {
  auto [ctx, cancel] = withCancel(background());
  EXPECT_FALSE(ctx->waitFor(2ms));
  auto waiter = onThread([ctx = ctx] {
    ctx->wait();
    return ctx->done();
  });
  cancel();
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(ctx->waitFor(0ms));
}

// ---- onDone ----

TEST(ContextTest, OnDoneRunsOnceOnTheThreadThatEnds) {
  auto [ctx, cancel] = withCancel(background());
  int runs = 0;
  std::thread::id ranOn;
  DoneRegistration reg = ctx->onDone([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  auto canceller = onThread([cancel = cancel] {
    cancel();
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(readyWithin(canceller));
  EXPECT_EQ(ranOn, canceller.get());
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(reg.release());
}

TEST(ContextTest, OnDoneAfterTheEndRunsAtOnce) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  bool ran = false;
  DoneRegistration reg = ctx->onDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg.release());
}

TEST(ContextTest, ReleasedOrDestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = withCancel(background());
  auto held = std::make_shared<int>(0);
  int runs = 0;
  DoneRegistration released = ctx->onDone([&, held] { ++runs; });
  {
    DoneRegistration dropped = ctx->onDone([&, held] { ++runs; });
  }
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_TRUE(released.release());
  EXPECT_FALSE(released.release());
  EXPECT_EQ(held.use_count(), 1);  // the callbacks themselves are gone
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, MovedRegistrationKeepsTheCallback) {
  auto [ctx, cancel] = withCancel(background());
  int runs = 0;
  DoneRegistration target;
  {
    DoneRegistration source = ctx->onDone([&] { ++runs; });
    target = std::move(source);
  }
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, RegistrationKeepsAnOtherwiseUnreferencedChildReachable) {
  auto [parent, cancelParent] = withCancel(background());
  bool ran = false;
  DoneRegistration reg = withCancel(parent).context->onDone([&] { ran = true; });
  cancelParent();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, OnDoneCallbackMayUseContextsFreely) {
  auto [ctx, cancel] = withCancel(background());
  auto [other, cancelOther] = withCancel(background());
  DoneRegistration self;
  bool nestedRan = false;
  bool selfReleased = true;
  self = ctx->onDone([&, ctx = ctx, cancelOther = cancelOther] {
    EXPECT_TRUE(ctx->err()->is(kCanceled));
    DoneRegistration nested = ctx->onDone([&] { nestedRan = true; });
    cancelOther();
    selfReleased = self.release();  // from inside itself: must not wait for itself
  });
  cancel();
  EXPECT_TRUE(nestedRan);
  EXPECT_TRUE(other->done());
  EXPECT_FALSE(selfReleased);
}

TEST(ContextTest, ReleaseWaitsForTheCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = withCancel(background());
  std::promise<void> entered;
  std::promise<void> proceed;
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx->onDone([&] {
    entered.set_value();
    proceed.get_future().wait();
    std::this_thread::sleep_for(5ms);
    finished = true;
  });
  auto canceller = onThread([cancel = cancel] { cancel(); });
  entered.get_future().wait();
  proceed.set_value();
  EXPECT_FALSE(reg.release());
  EXPECT_TRUE(finished.load());  // release returned only after the callback did
  ASSERT_TRUE(readyWithin(canceller));
}

TEST(ContextTest, ThrowingCallbackDoesNotStopTheOthers) {
  auto [ctx, cancel] = withCancel(background());
  auto [child, cancelChild] = withCancel(ctx);
  DoneRegistration bad = ctx->onDone([] { throw std::runtime_error("bad callback"); });
  bool ran = false;
  DoneRegistration good = ctx->onDone([&] { ran = true; });
  ::testing::internal::CaptureStderr();
  cancel();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child->done());
  EXPECT_NE(err.find("bad callback"), std::string::npos);
}

TEST(ContextTest, ConcurrentDerivingRegisteringAndCancellingIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = withCancel(background());
    std::atomic<int> callbacks{0};
    std::vector<ContextPtr> kept[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, parent = parent] {
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel] = withCancel(parent);
          DoneRegistration reg = child->onDone([&] { ++callbacks; });
          if (i % 3 == 0) cancel(Error("own end"));
          if (i % 2 == 0) {
            reg.release();
          } else {
            kept[t].push_back(child);
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    cancelParent();
    for (auto& th : threads) th.join();
    for (auto& list : kept) {
      for (const ContextPtr& child : list) EXPECT_TRUE(child->done());
    }
  }
}

// ---- sleeping ----

TEST(ContextTest, SleepForReturnsTrueOnceTheClockPassesTheTime) {
  ManualClock clock(kContextStart);
  std::atomic<bool> returned{false};
  auto sleeper = onThread([&] {
    bool full = sleepFor(clock, *background(), 10s);
    returned = true;
    return full;
  });
  ASSERT_TRUE(clock.waitForTimers(1, 5s));
  clock.advance(9s);
  EXPECT_FALSE(returned.load());
  clock.advance(1s);
  ASSERT_TRUE(readyWithin(sleeper));
  EXPECT_TRUE(sleeper.get());
}

TEST(ContextTest, SleepForReturnsFalseWhenTheContextEnds) {
  ManualClock clock(kContextStart);
  auto [ctx, cancel] = withCancel(background());
  auto sleeper = onThread([&, ctx = ctx] { return sleepFor(clock, *ctx, 1h); });
  ASSERT_TRUE(clock.waitForTimers(1, 5s));
  cancel();
  ASSERT_TRUE(readyWithin(sleeper));
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the sleep's timer went with it
}

TEST(ContextTest, SleepEndsAtTheContextDeadlineOnTheSameClock) {
  ManualClock clock(kContextStart);
  auto [ctx, cancel] = withTimeout(background(), 5s, clock);
  auto sleeper = onThread([&, ctx = ctx] { return sleepFor(clock, *ctx, 10s); });
  ASSERT_TRUE(clock.waitForTimers(2, 5s));
  clock.advance(5s);
  ASSERT_TRUE(readyWithin(sleeper));
  EXPECT_FALSE(sleeper.get());
}

TEST(ContextTest, SleepEdgeCasesReturnWithoutWaiting) {
  ManualClock clock(kContextStart);
  auto [ended, cancel] = withCancel(background());
  cancel();
  EXPECT_FALSE(sleepFor(clock, *ended, 1s));
  EXPECT_FALSE(sleepFor(clock, *ended, 0s));
  EXPECT_TRUE(sleepFor(clock, *background(), 0s));
  EXPECT_TRUE(sleepFor(clock, *background(), -1s));
  EXPECT_TRUE(sleepUntil(clock, *background(), kContextStart));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ContextTest, SleepOnTheRealClockTakesAboutTheTime) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(Clock::real(), *background(), 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

// ---- Ticker ----

// True when the ticker yields a tick within a few real milliseconds: used to see
// whether a tick is being kept.
bool tickKept(Ticker& ticker) {
  auto [ctx, cancel] = withTimeout(background(), 5ms, Clock::real());
  bool ticked = ticker.wait(*ctx);
  cancel();
  return ticked;
}

TEST(TickerTest, TicksEveryPeriodCountedFromConstruction) {
  ManualClock clock(kContextStart);
  Ticker ticker(clock, 15s);
  EXPECT_FALSE(tickKept(ticker));  // no tick at start
  clock.advance(15s - 1ns);
  EXPECT_FALSE(tickKept(ticker));
  clock.advance(1ns + 7s);  // 22 s: the 15 s tick
  EXPECT_TRUE(ticker.wait(*background()));
  clock.advance(8s);  // 30 s: on the grid, not 15 s after the wait
  EXPECT_TRUE(tickKept(ticker));
}

TEST(TickerTest, MissedTicksAreDroppedNotQueued) {
  ManualClock clock(kContextStart);
  Ticker ticker(clock, 1s);
  clock.advance(5s);
  EXPECT_TRUE(ticker.wait(*background()));
  EXPECT_FALSE(tickKept(ticker));
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(tickKept(ticker));
}

TEST(TickerTest, WaitBlocksUntilTheNextTick) {
  ManualClock clock(kContextStart);
  Ticker ticker(clock, 10min);
  auto waiter = onThread([&] { return ticker.wait(*background()); });
  EXPECT_EQ(waiter.wait_for(2ms), std::future_status::timeout);
  clock.advance(10min);
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST(TickerTest, WaitReturnsFalseWhenTheContextEnds) {
  ManualClock clock(kContextStart);
  Ticker ticker(clock, 1s);
  auto [ctx, cancel] = withCancel(background());
  auto waiter = onThread([&, ctx = ctx] { return ticker.wait(*ctx); });
  cancel();
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_FALSE(waiter.get());
}

TEST(TickerTest, StopEndsWaitsAndDropsTheTimer) {
  ManualClock clock(kContextStart);
  Ticker ticker(clock, 1s);
  clock.advance(1s);  // a kept tick that stop() must discard
  auto waiter = onThread([&] {
    ticker.wait(*background());  // takes the kept tick
    return ticker.wait(*background());
  });
  std::this_thread::sleep_for(2ms);
  ticker.stop();
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(5s);
  EXPECT_FALSE(ticker.wait(*background()));
}

TEST(TickerTest, DestroyingTheTickerCancelsItsTimer) {
  ManualClock clock(kContextStart);
  { Ticker ticker(clock, 1s); }
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(5s);
}

TEST(TickerTest, NonPositivePeriodIsRefused) {
  ManualClock clock(kContextStart);
  EXPECT_THROW(Ticker(clock, 0s), std::invalid_argument);
  EXPECT_THROW(Ticker(clock, -1s), std::invalid_argument);
}

TEST(TickerTest, TicksOnTheRealClock) {
  Ticker ticker(Clock::real(), 2ms);
  auto [ctx, cancel] = withTimeout(background(), 5s, Clock::real());
  EXPECT_TRUE(ticker.wait(*ctx));
  EXPECT_TRUE(ticker.wait(*ctx));
}

// ---- WakeSignal ----

TEST(WakeSignalTest, HoldsAtMostOneWake) {
  WakeSignal wake;
  EXPECT_FALSE(wake.tryTake());
  wake.post();
  wake.post();
  wake.post();
  EXPECT_TRUE(wake.tryTake());
  EXPECT_FALSE(wake.tryTake());
}

TEST(WakeSignalTest, WaitTakesAPendingWakeAtOnce) {
  WakeSignal wake;
  wake.post();
  EXPECT_TRUE(wake.wait(*background()));
  EXPECT_FALSE(wake.tryTake());
}

TEST(WakeSignalTest, WaitReturnsWhenAnotherThreadPosts) {
  WakeSignal wake;
  auto waiter = onThread([&] { return wake.wait(*background()); });
  std::this_thread::sleep_for(2ms);
  wake.post();
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(wake.tryTake());
}

TEST(WakeSignalTest, EndedContextWinsAndLeavesTheWakePending) {
  WakeSignal wake;
  auto [ctx, cancel] = withCancel(background());
  auto waiter = onThread([&, ctx = ctx] { return wake.wait(*ctx); });
  cancel();
  ASSERT_TRUE(readyWithin(waiter));
  EXPECT_FALSE(waiter.get());

  wake.post();
  EXPECT_FALSE(wake.wait(*ctx));
  EXPECT_TRUE(wake.tryTake());
}

TEST(WakeSignalTest, WaitForTellsWhatEndedTheWait) {
  using R = WakeSignal::WaitResult;
  enum class Event { kPostedBefore, kPostedDuring, kClockPasses, kContextEnds };
  struct Case {
    const char* name;
    Event event;
    R want;
  };
  const Case cases[] = {
      {"wake already pending", Event::kPostedBefore, R::kWoken},
      {"wake while waiting", Event::kPostedDuring, R::kWoken},
      {"timeout", Event::kClockPasses, R::kTimedOut},
      {"context ends", Event::kContextEnds, R::kContextDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kContextStart);
    WakeSignal wake;
    auto [ctx, cancel] = withCancel(background());
    if (c.event == Event::kPostedBefore) wake.post();
    auto waiter = onThread([&, ctx = ctx] { return wake.waitFor(*ctx, clock, 30s); });
    if (c.event != Event::kPostedBefore) {
      ASSERT_TRUE(clock.waitForTimers(1, 5s));
      clock.advance(29s);
      EXPECT_EQ(waiter.wait_for(1ms), std::future_status::timeout);
    }
    switch (c.event) {
      case Event::kPostedBefore:
        break;
      case Event::kPostedDuring:
        wake.post();
        break;
      case Event::kClockPasses:
        clock.advance(1s);
        break;
      case Event::kContextEnds:
        cancel();
        break;
    }
    ASSERT_TRUE(readyWithin(waiter));
    EXPECT_EQ(waiter.get(), c.want);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_FALSE(wake.tryTake());
  }
}

TEST(WakeSignalTest, WaitForWithNoTimeLeftOnlyLooks) {
  ManualClock clock(kContextStart);
  WakeSignal wake;
  EXPECT_EQ(wake.waitFor(*background(), clock, 0s), WakeSignal::WaitResult::kTimedOut);
  wake.post();
  EXPECT_EQ(wake.waitFor(*background(), clock, 0s), WakeSignal::WaitResult::kWoken);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace base
