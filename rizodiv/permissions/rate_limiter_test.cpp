#include "rizodiv/permissions/rate_limiter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  base::ManualClock clock{base::TimePoint{} + 1000h};
  rateLimiter limiter{clock, 60s, 60, 1h, 104857600};
};

TEST_F(RateLimiterTest, SixtyFirstExecInAMinuteIsRefusedUntilTheOldestLeaves) {
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(limiter.allowExec().ok) << i;
    clock.advance(100ms);
  }
  auto refused = limiter.allowExec();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Rate limit: 60 execs/min reached. Try again in a minute.");
  // The first start was 6 s ago; it leaves the window once it is 60 s old.
  clock.advance(54s - 1ns);
  EXPECT_FALSE(limiter.allowExec().ok);
  clock.advance(1ns);
  EXPECT_TRUE(limiter.allowExec().ok);
}

TEST_F(RateLimiterTest, RefusedAttemptsDoNotCount) {
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.allowExec().ok);
  for (int i = 0; i < 59; ++i) {
    clock.advance(1s);
    EXPECT_FALSE(limiter.allowExec().ok);
  }
  clock.advance(1s);
  EXPECT_TRUE(limiter.allowExec().ok);
}

TEST_F(RateLimiterTest, ByteBudgetAdmitsExactlyTheLimit) {
  EXPECT_TRUE(limiter.allowBytes(104857600).ok);
  auto refused = limiter.allowBytes(1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Outbound rate limit: ~100 MB/h reached. Try again later.");
  clock.advance(1h - 1ns);
  EXPECT_FALSE(limiter.allowBytes(1).ok);
  clock.advance(1ns);
  EXPECT_TRUE(limiter.allowBytes(1).ok);
}

TEST_F(RateLimiterTest, OneReplyOverTheHourlyBudgetNeverLeaves) {
  for (int64_t n : {int64_t{104857601}, INT64_MAX}) {
    EXPECT_FALSE(limiter.allowBytes(n).ok) << n;
  }
  // Refused replies are not counted: the whole budget is still there.
  EXPECT_TRUE(limiter.allowBytes(104857600).ok);
}

TEST_F(RateLimiterTest, ByteWindowSlidesEventByEvent) {
  EXPECT_TRUE(limiter.allowBytes(60 * 1048576).ok);
  clock.advance(30min);
  EXPECT_TRUE(limiter.allowBytes(40 * 1048576).ok);
  EXPECT_FALSE(limiter.allowBytes(1).ok);
  // The first reply leaves the window; the second still counts.
  clock.advance(30min);
  EXPECT_TRUE(limiter.allowBytes(60 * 1048576).ok);
  EXPECT_FALSE(limiter.allowBytes(1).ok);
}

TEST_F(RateLimiterTest, AFloodOfSmallRepliesIsHeldInAtMostASlotPerSecond) {
  // Five thousand replies a second for three minutes, as an agent at full speed
  // sends them: an entry per reply would be 900,000 entries.
  constexpr int kReplies = 900000;
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(limiter.allowBytes(100).ok) << i;
    clock.advance(200us);
  }
  EXPECT_LE(limiter.byteSlots(), 181u);
  // Every byte still counts: the hour's budget less what went is left, no more.
  const int64_t left = 104857600 - int64_t{kReplies} * 100;
  EXPECT_FALSE(limiter.allowBytes(left + 1).ok);
  EXPECT_TRUE(limiter.allowBytes(left).ok);
  // And the hour after the last of them, nothing is held.
  clock.advance(1h);
  EXPECT_TRUE(limiter.allowBytes(104857600).ok);
  EXPECT_EQ(limiter.byteSlots(), 1u);
}

TEST_F(RateLimiterTest, BytesGatheredInASlotLeaveWithItsLastReplyNeverBefore) {
  EXPECT_TRUE(limiter.allowBytes(104857600 - 10).ok);
  clock.advance(500ms);
  EXPECT_TRUE(limiter.allowBytes(10).ok);
  // An hour after the first reply the exact window would let the budget less 10
  // bytes go; the slot holds it all until an hour after its last reply.
  clock.advance(1h - 500ms);
  EXPECT_FALSE(limiter.allowBytes(1).ok);
  clock.advance(500ms - 1ns);
  EXPECT_FALSE(limiter.allowBytes(1).ok);
  clock.advance(1ns);
  EXPECT_TRUE(limiter.allowBytes(104857600).ok);
}

}  // namespace
}  // namespace rizodiv::permissions
