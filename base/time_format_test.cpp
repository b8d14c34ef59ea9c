#include "base/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/testing/scoped_env.h"

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2006-01-02 15:04:05 UTC (winter) and 2006-07-02 15:04:05 UTC (summer).
const system_clock::time_point kWinter = sys_days(2006y / January / 2) + 15h + 4min + 5s;
const system_clock::time_point kSummer = sys_days(2006y / July / 2) + 15h + 4min + 5s;

// Runs each test in a chosen time zone and puts the process's zone back after.
class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      base::setEnvForTest("TZ", saved_->c_str());
    } else {
      base::setEnvForTest("TZ", nullptr);
    }
    tzset();
  }
  static void useZone(const char* tz) {
    base::setEnvForTest("TZ", tz);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeFormatTest, Rfc3339UsesTheLocalOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", kWinter, "2006-01-02T15:04:05Z"},
      {"Europe/Bucharest", kWinter, "2006-01-02T17:04:05+02:00"},
      {"Europe/Bucharest", kSummer, "2006-07-02T18:04:05+03:00"},
      {"EET-2EEST,M3.5.0/3,M10.5.0/4", kSummer, "2006-07-02T18:04:05+03:00"},
      {"America/New_York", kWinter, "2006-01-02T10:04:05-05:00"},
      {"Asia/Kolkata", kWinter, "2006-01-02T20:34:05+05:30"},
      {"Europe/Bucharest", sys_days(2006y / January / 1) + 23h + 30min,
       "2006-01-02T01:30:00+02:00"},
  };
  for (const auto& c : cases) {
    useZone(c.tz);
    EXPECT_EQ(formatRfc3339(c.t), c.want) << c.tz;
  }
}

TEST_F(TimeFormatTest, Rfc3339InUtcIgnoresTheZone) {
  useZone("Europe/Bucharest");
  EXPECT_EQ(formatRfc3339(kWinter, /*utc=*/true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRfc3339Nano(kWinter + 5ms, /*utc=*/true), "2006-01-02T15:04:05.005Z");
}

TEST_F(TimeFormatTest, Rfc3339NanoDropsTrailingZeros) {
  useZone("UTC");
  struct Case {
    system_clock::time_point t;
    std::string nano;
    std::string whole;
  };
  const Case cases[] = {
      {kWinter, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kWinter + 123456789ns, "2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05Z"},
      {kWinter + 120ms, "2006-01-02T15:04:05.12Z", "2006-01-02T15:04:05Z"},
      {kWinter + 1ns, "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      // Before 1970 the second is still the one the instant falls in.
      {system_clock::time_point(-500ms), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339Nano(c.t), c.nano);
    EXPECT_EQ(formatRfc3339(c.t), c.whole);
  }
}

TEST_F(TimeFormatTest, LogFormsUseLocalTime) {
  useZone("Europe/Bucharest");
  EXPECT_EQ(formatClock(kWinter + 999ms), "17:04:05");
  EXPECT_EQ(formatLogStamp(kWinter), "2006/01/02 17:04:05");
  useZone("UTC");
  EXPECT_EQ(formatLogStamp(sys_days(1999y / December / 31) + 23h + 59min + 59s),
            "1999/12/31 23:59:59");
}

TEST_F(TimeFormatTest, ParseAcceptsZuluOffsetsAndFractions) {
  struct Case {
    std::string text;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kWinter},
      {"2006-01-02T17:04:05+02:00", kWinter},
      {"2006-01-02T10:04:05-05:00", kWinter},
      {"2006-01-02T15:04:05+00:00", kWinter},
      {"2006-01-02T15:04:05.5Z", kWinter + 500ms},
      {"2006-01-02T15:04:05.000000001Z", kWinter + 1ns},
      {"2006-01-02T15:04:05.1234567899Z", kWinter + 123456789ns},  // tenth digit ignored
      {"2004-02-29T00:00:00Z", sys_days(2004y / February / 29)},
      {"1969-12-31T23:59:59.5Z", system_clock::time_point(-500ms)},
  };
  for (const auto& c : cases) {
    Result<system_clock::time_point> got = parseRfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(TimeFormatTest, ParseReadsBackWhatFormatWrites) {
  useZone("Asia/Kolkata");
  for (system_clock::time_point t : {kWinter, kSummer + 7ms, kWinter + 123456789ns}) {
    EXPECT_EQ(parseRfc3339(formatRfc3339Nano(t)).value(), t);
  }
}

TEST_F(TimeFormatTest, ParseRejectsOtherFormsAndOutOfRangeFields) {
  const std::string kShape = "not in the form 2006-01-02T15:04:05Z07:00";
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"", kShape},
      {"2006-01-02", kShape},
      {"2006-01-02 15:04:05Z", kShape},
      {"2006-01-02t15:04:05Z", kShape},
      {"2006-01-02T15:04:05z", kShape},
      {"2006-01-02T15:04:05", kShape},
      {"2006-01-02T15:04:05+0200", kShape},
      {"2006-01-02T15:04:05+02", kShape},
      {"2006-01-02T15:04:05 +02:00", kShape},
      {"2006-01-02T15:04:05.Z", kShape},
      {"2006-01-02T15:04:05,5Z", kShape},
      {"2006-01-02T15:04:05Z ", kShape},
      {"2006-1-02T15:04:05Z", kShape},
      {"2006-01-02T5:04:05Z", kShape},
      {"+006-01-02T15:04:05Z", kShape},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-00-02T15:04:05Z", "month out of range"},
      {"2006-02-29T15:04:05Z", "day out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "time zone offset hour out of range"},
      {"2006-01-02T15:04:05+02:60", "time zone offset minute out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
      {"1000-01-01T00:00:00Z", "time out of range"},
  };
  for (const auto& c : cases) {
    Result<system_clock::time_point> got = parseRfc3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), "parsing time \"" + c.text + "\": " + c.problem);
  }
}

}  // namespace
}  // namespace base
