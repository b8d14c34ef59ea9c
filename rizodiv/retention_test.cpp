#include "rizodiv/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rizodiv/activity_log.h"
#include "rizodiv/screen/thumbs.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
constexpr base::Duration kDay = 24h;

class RetentionTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    resetDeviceKinds();
  }
  void TearDown() override {
    resetDeviceKinds();
    CloudFixture::TearDown();
  }

  // Old thumbnails in the program's folder, modified at `when`.
  void writeThumbs(int n, base::TimePoint when) {
    const std::string session = screen::thumbDir() + "/a1b2c3d4e5f6";
    std::filesystem::create_directories(session);
    for (int i = 0; i < n; ++i) {
      const std::string path = session + "/" + std::to_string(i) + "-rizodiv_click.jpg";
      std::ofstream(path) << "jpeg";
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
      timespec times[2];
      times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
      times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
};

TEST_F(RetentionTest, PolicyAppliesWithinEachKindsRangesAndIgnoresTheRest) {
  struct Case {
    std::string name;
    nlohmann::json kinds;
    std::string kind;
    std::string mode;
    base::Duration ttl;
  };
  const Case cases[] = {
      {"thumbnails cannot go below on",
       {{kKindActionThumbs, {{"mode", "off"}}}},
       kKindActionThumbs,
       "on",
       7 * kDay},
      {"nor to dry-run",
       {{kKindActionThumbs, {{"mode", "dry-run"}}}},
       kKindActionThumbs,
       "on",
       7 * kDay},
      {"the Chrome cache may go off",
       {{kKindAgentChromeCache, {{"mode", "off"}}}},
       kKindAgentChromeCache,
       "off",
       14 * kDay},
      {"or on",
       {{kKindAgentChromeCache, {{"mode", "on"}}}},
       kKindAgentChromeCache,
       "on",
       14 * kDay},
      {"an unknown mode is ignored",
       {{kKindAgentChromeCache, {{"mode", "always"}}}},
       kKindAgentChromeCache,
       "dry-run",
       14 * kDay},
      {"a day is raised to the lowest",
       {{kKindAgentChromeCache, {{"ttl_s", 86400}}}},
       kKindAgentChromeCache,
       "dry-run",
       7 * kDay},
      {"a huge age gives the longest",
       {{kKindAgentChromeCache, {{"ttl_s", 1e12}}}},
       kKindAgentChromeCache,
       "dry-run",
       60 * kDay},
      {"larger than any duration",
       {{kKindAgentChromeCache, {{"ttl_s", 1e300}}}},
       kKindAgentChromeCache,
       "dry-run",
       60 * kDay},
      {"a fraction is raised too",
       {{kKindActionThumbs, {{"ttl_s", 1.5}}}},
       kKindActionThumbs,
       "on",
       kDay},
      {"an age in range is kept to the nanosecond",
       {{kKindAgentChromeCache, {{"ttl_s", 10 * 86400 + 0.5}}}},
       kKindAgentChromeCache,
       "dry-run",
       10 * kDay + 500ms},
      {"the activity log has no settable age",
       {{kKindActivityLog, {{"ttl_s", 3600}}}},
       kKindActivityLog,
       "on",
       {}},
      {"an age given as text",
       {{kKindAgentChromeCache, {{"ttl_s", "86400"}}}},
       kKindAgentChromeCache,
       "dry-run",
       14 * kDay},
      {"a zero or negative age",
       {{kKindAgentChromeCache, {{"ttl_s", -5}}}},
       kKindAgentChromeCache,
       "dry-run",
       14 * kDay},
      {"kinds as a list", nlohmann::json::array({kKindAgentChromeCache}), kKindAgentChromeCache,
       "dry-run", 14 * kDay},
      {"a kind entry that is a number",
       {{kKindAgentChromeCache, 5}},
       kKindAgentChromeCache,
       "dry-run",
       14 * kDay},
  };
  for (const Case& c : cases) {
    resetDeviceKinds();
    applyRetentionPolicy(*app_, {{"type", "device.retention_policy"}, {"kinds", c.kinds}});
    auto kind = deviceKindSnapshot(c.kind);
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(kind->Mode, c.mode) << c.name;
    EXPECT_EQ(kind->TTL, c.ttl) << c.name;
  }
}

TEST_F(RetentionTest, LimitsFollowThePolicyAndSizesCannotBeChanged) {
  EXPECT_EQ(thumbLimits().maxAge, 7 * kDay);
  EXPECT_EQ(thumbLimits().maxBytes, 209715200);
  EXPECT_EQ(activityLogLimit(), 52428800);
  applyRetentionPolicy(*app_, {{"kinds",
                                {{kKindActionThumbs, {{"ttl_s", 2 * 86400}, {"max_bytes", 5}}},
                                 {kKindActivityLog, {{"max_bytes", 5}}}}}});
  EXPECT_EQ(thumbLimits().maxAge, 2 * kDay);
  EXPECT_EQ(thumbLimits().maxBytes, 209715200);
  EXPECT_EQ(activityLogLimit(), 52428800);
}

TEST_F(RetentionTest, SweepReportsWhatItDeletedOverTheCloudLaneAndLogsIt) {
  testing_peers::LogCapture log;
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));
  const base::TimePoint now = clock_.now();

  // Nothing found: no report, no line.
  auto quiet = retentionTick(*app_, now);
  ASSERT_EQ(quiet.size(), 3u);
  EXPECT_EQ(quiet[0].kind, kKindActionThumbs);
  EXPECT_EQ(quiet[1].kind, kKindActivityLog);
  EXPECT_EQ(quiet[2].kind, kKindAgentChromeCache);
  EXPECT_EQ(quiet[2].mode, "dry-run");

  writeThumbs(3, now - 8 * kDay);
  auto runs = retentionTick(*app_, now);
  EXPECT_EQ(runs[0].candidates, 3);
  EXPECT_EQ(runs[0].acted, 3);
  auto report = cloud_.waitFor(
      [](const nlohmann::json& e) {
        return e.value("kind", "") == "message" && e["json"].is_object() &&
               e["json"].value("type", "") == "device.retention_report";
      },
      30s);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["text"],
            R"({"type":"device.retention_report","runs":[{"kind":"device.action_thumbs",)"
            R"("mode":"on","candidates":3,"acted":3,"errors":0,"bytes":0}]})");
  EXPECT_TRUE(log.contains(
      "retention: device.action_thumbs mode=on candidates=3 acted=3 errors=0 bytes=0"));
  EXPECT_FALSE(log.contains("retention: device.activity_log"));
  // The quiet sweep sent nothing: this report is the only one.
  size_t reports = 0;
  for (const auto& e : cloud_.events()) {
    reports += e.value("kind", "") == "message" && e["json"].is_object() &&
               e["json"].value("type", "") == "device.retention_report";
  }
  EXPECT_EQ(reports, 1u);
}

// The sweeper runs every ten minutes of the program's clock, never between,
// and the first sweep comes ten minutes after the start, not at it.
TEST_F(RetentionTest, TheSweeperRunsEveryTenMinutes) {
  constexpr base::Duration kTenMinutes = 10min;
  const std::string session = screen::thumbDir() + "/a1b2c3d4e5f6";
  auto thumbs = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(session, ec),
                         std::filesystem::directory_iterator());
  };
  auto stop = base::withCancel(base::background());
  writeThumbs(2, clock_.now() - 8 * kDay);
  std::thread sweeper([&] { retentionSweeper(*app_, stop.context); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(timerArmed(kTenMinutes));
    clock_.advance(kTenMinutes - 1s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(thumbs(), 2) << "not swept before ten minutes";
    clock_.advance(1s);
    EXPECT_TRUE(eventually([&] { return thumbs() == 0; }));
    writeThumbs(2, clock_.now() - 8 * kDay);
  }
  stop.cancel();
  sweeper.join();
}

TEST_F(RetentionTest, SweepWithoutALaneStillTrimsAndDropsItsReport) {
  writeThumbs(2, clock_.now() - 8 * kDay);
  auto runs = retentionTick(*app_, clock_.now());
  EXPECT_EQ(runs[0].candidates, 2);
  EXPECT_EQ(takeActivityRotations().rotations, 0u);
}

}  // namespace
}  // namespace rizodiv
