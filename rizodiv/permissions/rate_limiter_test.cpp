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

}  // namespace
}  // namespace rizodiv::permissions
