#include "rizodiv/ui_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/app_log.h"
#include "rizodiv/localrt/local_runtime.h"
#include "testing/recording_frontend.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

using EventWindow = testing_peers::RecordingFrontend;

// Only whether a local lane is installed matters to the status, never the lane
// itself, so a marker pointer stands in for one.
std::shared_ptr<tunnelLane> installedLocalLane() {
  static char marker;
  return std::shared_ptr<tunnelLane>(std::shared_ptr<tunnelLane>(),
                                     reinterpret_cast<tunnelLane*>(&marker));
}

class UIEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setEnvForTest("HOME", home.path().c_str());
    app = NewApp(clock);
  }

  void attachWindow() {
    auto runtime = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
    std::lock_guard lock(app->mu);
    app->ctx = runtime;
  }
  nlohmann::json statsAt(int64_t connectedSecs) {
    Stats stats;
    stats.connectedSecs = connectedSecs;
    return nlohmann::json(toJson(stats));
  }

  base::TempDir home;
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  EventWindow window;
  std::shared_ptr<App> app;
};

TEST_F(UIEventsTest, ConnectedStampsTheTimeAndEmitsStatusThenStats) {
  attachWindow();
  setStatus(*app, kStatusConnected);
  EXPECT_EQ(app->connectedAt, clock.now());
  EXPECT_EQ(window.take(), (Events{{"status", "connected"}, {"stats", statsAt(0)}}));

  clock.advance(90s);
  EXPECT_EQ(GetStats(*app).connectedSecs, 90);
  EXPECT_EQ(GetStatus(*app), "connected");

  setStatus(*app, kStatusDisconnected);
  EXPECT_EQ(GetStats(*app).connectedSecs, 0);
  EXPECT_EQ(window.take(), (Events{{"status", "disconnected"}, {"stats", statsAt(0)}}));
}

TEST_F(UIEventsTest, EveryCallEmitsAndWakesEvenWithoutAChange) {
  attachWindow();
  for (int i = 0; i < 2; ++i) {
    setStatus(*app, kStatusConnecting);
    EXPECT_EQ(window.take().size(), 2u);
    EXPECT_TRUE(app->portal->wake.tryTake());
    EXPECT_TRUE(app->sync->wake.tryTake());
  }
  // A pending wake is not doubled.
  setStatus(*app, kStatusConnecting);
  setStatus(*app, kStatusConnecting);
  EXPECT_TRUE(app->portal->wake.tryTake());
  EXPECT_FALSE(app->portal->wake.tryTake());
}

TEST_F(UIEventsTest, LocalLaneMakesTheStatusConnectedWithoutTimeConnected) {
  attachWindow();
  {
    std::lock_guard lock(app->mu);
    app->localLane = installedLocalLane();
  }
  setStatus(*app, kStatusDisconnected);
  EXPECT_EQ(GetStatus(*app), "connected");
  clock.advance(30s);
  EXPECT_EQ(window.take(), (Events{{"status", "connected"}, {"stats", statsAt(0)}}));
  EXPECT_EQ(GetStats(*app).connectedSecs, 0);

  {
    std::lock_guard lock(app->mu);
    app->localLane.reset();
  }
  EXPECT_EQ(GetStatus(*app), "disconnected");
}

TEST_F(UIEventsTest, StatusBeforeTheWindowIsStoredAndWakesButIsNotReplayed) {
  setStatus(*app, kStatusConnecting);
  EXPECT_EQ(GetStatus(*app), "connecting");
  EXPECT_TRUE(app->sync->wake.tryTake());
  attachWindow();
  EXPECT_TRUE(window.take().empty());
}

TEST_F(UIEventsTest, SinkTakesEmittedEventsButNotStatusEvents) {
  Events sunk;
  app->uiEvent = [&](const std::string& name, const nlohmann::ordered_json& payload) {
    sunk.emplace_back(name, payload);
  };
  attachWindow();
  emitUI(*app, "overrides", nlohmann::json::array());
  setStatus(*app, kStatusConnecting);
  EXPECT_EQ(sunk, (Events{{"overrides", nlohmann::json::array()}}));
  EXPECT_EQ(window.take(), (Events{{"status", "connecting"}, {"stats", statsAt(0)}}));
}

TEST_F(UIEventsTest, EmitterKeepsTheTargetsOfItsMaking) {
  auto early = uiEmitter(*app);
  emitUI(*app, "dropped", 1);
  attachWindow();
  early("also dropped", 2);
  auto later = uiEmitter(*app);
  {
    std::lock_guard lock(app->mu);
    app->ctx.reset();
  }
  later("kept", 3);
  emitUI(*app, "dropped again", 4);
  EXPECT_EQ(window.take(), (Events{{"kept", 3}}));
}

TEST(UILogTest, WritesThePageLineCutTo300Characters) {
  base::TempDir dir;
  std::string path = dir.path() + "/log";
  base::setLogFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::string longText;
  for (int i = 0; i < 301; ++i) longText += "\u00e9";
  UILog("page ready");
  UILog(longText);
  base::setLogFile(-1);

  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_TRUE(first.ends_with(" ui: page ready")) << first;
  EXPECT_TRUE(second.ends_with(" ui: " + longText.substr(0, 600))) << second;
}

}  // namespace
}  // namespace rizodiv
