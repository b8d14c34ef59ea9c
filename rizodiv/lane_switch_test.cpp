#include "rizodiv/lane_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/task_runner.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/command_budget.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/ui_events.h"
#include "testing/app_fixture.h"
#include "testing/cloud_fixture.h"
#include "testing/recording_frontend.h"

namespace rizodiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using road_testing::KeptLane;
using testing_peers::eventually;

const std::string kLane(kLaneKey);
const std::string kInWindow(kInWindowKey);
const std::string kReceivedAt(kReceivedAtKey);

// --- The switch on its own, with writers that keep what they send ---

class LaneSwitchTest : public testing_peers::AppFixture {
 protected:
  void TearDown() override { EXPECT_TRUE(base::waitForSpawnedTasks(10s)); }

  std::shared_ptr<tunnelLane> localLane(const KeptLane& kept) {
    auto lane = std::make_shared<tunnelLane>();
    lane->server = "http://127.0.0.1:1";
    lane->ws = kept.writer;
    return lane;
  }
  bool offer(const std::shared_ptr<tunnelLane>& lane, const KeptLane& kept,
             const nlohmann::json& msg) {
    const std::string text = msg.dump();
    return handleLaneMessage(*app_, lane, kept.writer, msg.value("type", ""), msg, text.size());
  }
};

TEST_F(LaneSwitchTest, InternalKeysFromTheServiceAreReplaced) {
  const nlohmann::json msg = {{"type", "fs.command"},
                              {"action", "rizodiv_click"},
                              {kLane, "forged"},
                              {kInWindow, true},
                              {kReceivedAt, 1},
                              {std::string("\0other", 6), 1},
                              {"pointer_glide_ms", "not a number"}};
  auto cloud = admittedCommand(*app_, nullptr, msg);
  EXPECT_FALSE(cloud.contains(kLane));
  EXPECT_FALSE(cloud.contains(kInWindow));
  EXPECT_FALSE(cloud.contains(std::string("\0other", 6)));
  EXPECT_FALSE(fromLocalLane(cloud));
  // The arrival time is set even when the glide value is not a number.
  EXPECT_EQ(cloud[kReceivedAt],
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
                .count());

  KeptLane kept(clock_);
  auto local = admittedCommand(*app_, localLane(kept), {{"action", "stat"}, {kReceivedAt, 5}});
  EXPECT_TRUE(fromLocalLane(local));
  EXPECT_FALSE(local.contains(kReceivedAt));
}

TEST_F(LaneSwitchTest, PingIsAnsweredAndUnknownTypesAreLeft) {
  KeptLane kept(clock_);
  EXPECT_TRUE(offer(nullptr, kept, {{"type", "ping"}}));
  EXPECT_EQ(kept.message(0), (nlohmann::json{{"type", "pong"}}));
  EXPECT_FALSE(offer(nullptr, kept, {{"type", "device.pair_request"}}));
  EXPECT_FALSE(offer(nullptr, kept, {{"type", "whatever"}}));
  // Cloud-only families are taken on the local lane too, and not acted on.
  EXPECT_TRUE(offer(localLane(kept), kept, {{"type", "device.privilege_policy_ready"}}));
  EXPECT_FALSE(app_->policyReady);
  EXPECT_TRUE(offer(nullptr, kept, {{"type", "device.privilege_policy_ready"}}));
  EXPECT_TRUE(app_->policyReady);
}

TEST_F(LaneSwitchTest, LocalLaneMayNotManageAppsOrUseKeys) {
  KeptLane kept(clock_);
  auto lane = localLane(kept);
  offer(lane, kept, {{"type", "fs.command"}, {"id", "i"}, {"action", "app_install"}});
  EXPECT_EQ(kept.message(0), (nlohmann::json{{"type", "fs.result"},
                                             {"id", "i"},
                                             {"ok", false},
                                             {"code", "lane_refused"},
                                             {"error", kLaneRefusedAppsError},
                                             {"state", "refused"}}));
  offer(lane, kept, {{"type", "fs.command"}, {"id", "r"}, {"action", "app_run"}});
  auto run = kept.message(1);
  EXPECT_EQ(run["code"], "lane_refused");
  EXPECT_FALSE(run.contains("state"));
  offer(lane, kept, {{"type", "fs.command"}, {"id", "k"}, {"action", "secret.http"}});
  EXPECT_EQ(kept.message(2)["code"], "lane_refused");
  // Status and logs of apps are not refused by the lane.
  offer(lane, kept,
        {{"type", "fs.command"},
         {"id", "s"},
         {"action", "app_status"},
         {"requester", {{"kind", "user"}}}});
  EXPECT_NE(kept.message(3).value("code", ""), "lane_refused");
}

TEST_F(LaneSwitchTest, RefusalKeepsTheIdAsItCameAndLogsNotGrantedWithoutCode) {
  KeptLane kept(clock_);
  replyRefused(*app_, kept.writer, {{"id", 17}, {"action", "stat"}},
               {{"ok", false}, {"error", "nope"}});
  replyRefused(*app_, kept.writer, {{"action", 5}}, {{"ok", false}, {"code", "x"}, {"id", "over"}});
  EXPECT_EQ(kept.message(0),
            (nlohmann::json{{"type", "fs.result"}, {"id", 17}, {"ok", false}, {"error", "nope"}}));
  EXPECT_EQ(kept.message(1)["id"], "over");
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "stat");
  EXPECT_EQ(logs[0].Status, "not_granted");
  EXPECT_EQ(logs[0].Detail, "nope");
  EXPECT_EQ(logs[1].Action, "");
  EXPECT_EQ(logs[1].Status, "x");
  // A missing id is null in a refusal.
  replyRefused(*app_, kept.writer, nlohmann::json::object(), {{"ok", false}});
  EXPECT_TRUE(kept.message(2)["id"].is_null());
}

TEST_F(LaneSwitchTest, ClosedWriterDropsTheCommand) {
  KeptLane kept(clock_);
  kept.writer->close();
  EXPECT_TRUE(offer(nullptr, kept, {{"type", "fs.command"}, {"id", "1"}, {"action", "bogus"}}));
  ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  EXPECT_TRUE(kept.socket->frames().empty());
  EXPECT_TRUE(GetLogs(*app_).empty());
}

TEST_F(LaneSwitchTest, ScreenAckPassesOnlyNonNegativeSequences) {
  KeptLane kept(clock_);
  offer(nullptr, kept, {{"type", "screen.ack"}, {"seq", 7}});
  EXPECT_EQ(app_->rizodiv->ackedSequence(), 7u);
  offer(nullptr, kept, {{"type", "screen.ack"}, {"seq", -3}});
  offer(nullptr, kept, {{"type", "screen.ack"}, {"seq", "9"}});
  EXPECT_EQ(app_->rizodiv->ackedSequence(), 7u);
  offer(nullptr, kept, {{"type", "screen.ack"}, {"seq", 12}});
  EXPECT_EQ(app_->rizodiv->ackedSequence(), 12u);
}

TEST_F(LaneSwitchTest, DesktopEventsFollowTheLaneOfTheLastDesktopCommand) {
  KeptLane cloud(clock_);
  KeptLane local(clock_);
  auto lane = localLane(local);
  {
    std::lock_guard lock(app_->mu);
    app_->ws = cloud.writer;
    app_->localLane = lane;
  }
  sendRizodivEvent(*app_, "expired", "grant_expired");
  EXPECT_EQ(cloud.socket->waitFrame(0), "expired");
  EXPECT_EQ(local.socket->waitFrame(0), "expired");

  noteRizodivLane(*app_, lane, {{"action", "rizodiv_click"}});
  noteRizodivLane(*app_, nullptr, {{"action", "stat"}});  // not a desktop command
  sendRizodivEvent(*app_, "paused-1", "paused");
  EXPECT_EQ(local.socket->waitFrame(1), "paused-1");

  const uint64_t generation = app_->localLaneGeneration;
  closeLocalLane(*app_);
  EXPECT_TRUE(local.writer->isClosed());
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->localLaneGeneration, generation + 1);
    EXPECT_EQ(app_->localLane, nullptr);
    EXPECT_EQ(app_->lastRizodivLane, nullptr);
  }
  sendRizodivEvent(*app_, "paused-2", "paused");
  EXPECT_EQ(cloud.socket->waitFrame(1), "paused-2");
  EXPECT_EQ(cloud.socket->frames().size(), 2u);
  closeLocalLane(*app_);  // nothing left to close
  {
    std::lock_guard lock(app_->mu);
    app_->ws.reset();
  }
}

TEST_F(LaneSwitchTest, StatusReadsConnectedWhileOnlyTheLocalLaneIsUp) {
  testing_peers::RecordingFrontend window;
  KeptLane local(clock_);
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
    app_->status = kStatusDisconnected;
    app_->localLane = localLane(local);
  }
  emitStatus(*app_);
  auto events = window.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, nlohmann::json>{"status", "connected"}));
  EXPECT_EQ(events[1].first, "stats");
  {
    std::lock_guard lock(app_->mu);
    app_->ctx.reset();
    app_->localLane.reset();
  }
}

// --- The whole road over the fake cloud ---

class CommandRoadTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    share = fs::canonical(home_.path()).string() + "/share";
    fs::create_directories(share);
    std::ofstream(share + "/a.txt") << std::string(4096, 'r');
    std::lock_guard lock(app_->mu);
    app_->folders = {share};
  }

  void connect() {
    signIn(deviceToken());
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
  }
  std::optional<nlohmann::json> waitResult(const nlohmann::json& id) {
    auto event = cloud_.waitFor(
        [&](const nlohmann::json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == "fs.result" && e["json"]["id"] == id;
        },
        10s);
    if (!event) return std::nullopt;
    return (*event)["json"];
  }

  std::string share;
};

TEST_F(CommandRoadTest, CommandsAreAnsweredOnTheLane) {
  connect();
  cloud_.send({{"type", "ping"}});
  ASSERT_TRUE(cloud_.waitFor(
      [](const nlohmann::json& e) {
        return e.value("kind", "") == "message" && e["json"].is_object() &&
               e["json"].value("type", "") == "pong";
      },
      10s));

  cloud_.send(
      {{"type", "fs.command"}, {"id", "r1"}, {"action", "read_file"}, {"path", share + "/a.txt"}});
  auto read = waitResult("r1");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["size"], 4096);
  EXPECT_EQ((*read)["content"], std::string(4096, 'r'));

  // A cloud command that claims the local lane is still a cloud command: the
  // vault answers it as one instead of refusing it as the local lane's.
  cloud_.send({{"type", "fs.command"}, {"id", "v1"}, {"action", "secret.http"}, {kLane, "x"}});
  auto vault = waitResult("v1");
  ASSERT_TRUE(vault);
  EXPECT_EQ((*vault)["code"], "vault_unavailable");

  cloud_.send({{"type", "fs.command"}, {"action", "list_dir"}, {"path", "/etc"}});
  auto denied = waitResult("");
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["error"], "Access denied: outside allowed folders");
  EXPECT_TRUE(waitEntries("list_dir", 1));
}

TEST_F(CommandRoadTest, SeventeenthRunningCommandIsBusyButAStopGetsIn) {
  connect();
  {
    // Every command task needs the App mutex to get past the dispatcher's gates,
    // so while the test holds it the sixteen admitted commands keep their slots.
    std::unique_lock hold(app_->mu);
    for (int i = 0; i < 16; ++i) {
      cloud_.send({{"type", "fs.command"},
                   {"id", "s" + std::to_string(i)},
                   {"action", "stat"},
                   {"path", share}});
    }
    cloud_.send({{"type", "fs.command"}, {"id", "extra"}, {"action", "stat"}, {"path", share}});
    auto busy = waitResult("extra");
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, (nlohmann::json{{"type", "fs.result"},
                                     {"id", "extra"},
                                     {"ok", false},
                                     {"code", "busy"},
                                     {"error", kBusyError},
                                     {"retry_ms", 250}}));
    // Stop actions have a pool of their own.
    cloud_.send({{"type", "fs.command"}, {"id", "stop"}, {"action", "rizodiv_stop"}});
  }
  ASSERT_TRUE(waitResult("stop"));
  for (int i = 15; i >= 0; --i) {
    // Results may come in any order; each wait walks forward from the last one.
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : cloud_.events()) {
        if (e.value("kind", "") == "message" && e["json"].is_object() &&
            e["json"].value("id", "") == "s" + std::to_string(i) && e["json"].contains("exists")) {
          return true;
        }
      }
      return false;
    })) << i;
  }
}

}  // namespace
}  // namespace rizodiv
