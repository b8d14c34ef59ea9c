#include "rizodiv/local_lane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/task_runner.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/localrt/local_runtime.h"
#include "base/testing/file_contents.h"
#include "testing/cloud_fixture.h"
#include "testing/local_runtime_peer.h"
#include "testing/log_capture.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_peers::eventually;
namespace fs = std::filesystem;

// The fake service stands in for the local runtime's server (over TLS, so the
// lane must dial "wss://"); testing/local_runtime_peer.py answers the runtime's
// control API and hands out that server as the lane's target. The cloud lane
// never runs here, so every device socket the fake sees is the local lane's.
class LocalLaneTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    runtimeDir = home + "/runtime";
    localHome = home + "/local";
    fs::create_directories(runtimeDir);
    fs::create_directories(localHome);
    base::writeFileContents(runtimeDir + "/runtime.json",
              R"({"format":1,"bundle":"b","launcher":{"cmd":["/bin/false"]}})");
    base::writeFileContents(localHome + "/tunnel.json",
              nlohmann::json{{"server", cloud_.server()}, {"token", "lane token/1"}}.dump());
    app_->local = std::make_shared<localrt::localNimbrook>(runtimeDir, localHome, "00");
    agents({{{"slug", "sales"}, {"name", "Sales"}, {"here", "active"}},
            {{"slug", "ops"}, {"name", "Ops"}, {"here", "none"}}});
    cloud_.route("PUT", "/api/device/bindings", {testing_peers::okReply({})});
  }

  void TearDown() override {
    if (loop_) loop_->cancel();
    closeLocalLane(*app_);
    CloudFixture::TearDown();
  }

  // The runtime's control API comes up, adopted as already running.
  void startRuntime() {
    auto peer = testing_peers::startLocalRuntimePeer(localHome);
    ASSERT_TRUE(peer) << peer.error().message();
    runtime_.emplace(std::move(*peer));
  }

  void startLoop() {
    loop_.emplace(base::withCancel(base::background()));
    base::spawnTask("local lane test loop",
                    [app = app_, ctx = loop_->context] { localLaneLoop(*app, ctx); });
  }

  void agents(const nlohmann::json& list) {
    cloud_.route("GET", "/api/device/agents",
                 {testing_peers::okReply({{"device", nlohmann::json::object()},
                                          {"agents", list}})});
  }

  // The requests the runtime's control API received at `path`.
  std::vector<nlohmann::json> controlCalls(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(localHome + "/requests.log");
    for (std::string line; std::getline(in, line);) {
      auto call = nlohmann::json::parse(line);
      if (call["path"] == path) out.push_back(call);
    }
    return out;
  }

  size_t count(const std::string& text) {
    size_t n = 0;
    const std::string all = log_.text();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::string runtimeDir, localHome;
  std::optional<base::Process> runtime_;
  std::optional<base::CancelableContext> loop_;
  testing_peers::LogCapture log_;
};

TEST_F(LocalLaneTest, ConnectsOverTLSWithTheRuntimesSignInAndOpensItToItsAgents) {
  signIn(deviceToken());
  startRuntime();
  startLoop();

  auto upgrade = waitUpgrade();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["path"], "/ws/device");
  EXPECT_EQ((*upgrade)["query"]["token"], "lane token/1");
  auto hello = waitHello();
  ASSERT_TRUE(hello);
  const auto caps = (*hello)["capabilities"];
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "cli_agents"), 0);
  EXPECT_EQ(std::count(caps.begin(), caps.end(), "fs"), 1);
  EXPECT_FALSE(hello->contains("pending_approval"));
  EXPECT_TRUE(eventually([&] { return LocalLaneConnected(*app_); }));

  // The target was asked for with the cloud sign-in.
  auto asked = controlCalls("/v1/device-token");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(asked[0]["body"].get<std::string>()),
            (nlohmann::json{{"server", cloud_.server()},
                            {"token", deviceToken()},
                            {"fingerprint", account::deviceFingerprint()}}));

  // One agent is not here yet: every agent is asked for.
  ASSERT_TRUE(eventually([&] { return !httpCalls("/api/device/bindings").empty(); }));
  auto put = httpCalls("/api/device/bindings")[0];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["headers"]["authorization"], "Bearer lane token/1");
  EXPECT_EQ(put["json"], (nlohmann::json{{"fingerprint", account::deviceFingerprint()},
                                         {"agents", {"sales", "ops"}}}));
  EXPECT_EQ(httpCalls("/api/device/agents")[0]["query"]["fingerprint"],
            account::deviceFingerprint());
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->agentNames["sales"], "Sales");
    EXPECT_EQ(app_->agentNames["ops"], "Ops");
  }
  EXPECT_TRUE(eventually([&] { return log_.contains("may bring all 2 agents here"); }));
  EXPECT_TRUE(log_.contains("local lane: connected to this computer's Nimbrook (" +
                            cloud_.server() + ")"));

  // The local restrictions hold on this lane.
  ASSERT_TRUE(cloud_.send({{"type", "fs.command"}, {"id", 7}, {"action", "app_install"}}));
  auto reply = cloud_.waitFor(
      [](const nlohmann::json& e) {
        return e.value("kind", "") == "message" && e["json"].is_object() &&
               e["json"].value("type", "") == "fs.result";
      },
      30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["json"]["id"], 7);
  EXPECT_EQ((*reply)["json"]["code"], "lane_refused");
  EXPECT_EQ((*reply)["json"]["state"], "refused");
}

TEST_F(LocalLaneTest, NoBindingsRequestWhenEveryAgentIsAlreadyHere) {
  agents({{{"slug", "sales"}, {"name", ""}, {"here", "active"}}});
  signIn(deviceToken());
  startRuntime();
  startLoop();
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(eventually([&] { return !httpCalls("/api/device/agents").empty(); }));
  // The view was taken under the App mutex right after the answer; give a PUT
  // that should not come the time it would take.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(httpCalls("/api/device/bindings").empty());
  std::lock_guard lock(app_->mu);
  EXPECT_FALSE(app_->agentNames.contains("sales")) << "an empty name is not kept";
}

TEST_F(LocalLaneTest, WaitsWhileTheRuntimeIsNotRunningAndSaysSoOnce) {
  signIn(deviceToken());
  startLoop();
  for (int i = 0; i < 3; ++i) {
    auto wait = armedWait();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, kLocalTargetRetry);
    clock_.advance(*wait);
  }
  EXPECT_EQ(count("local lane: waiting: Nimbrook is not running on this computer"), 1u);
  EXPECT_TRUE(cloud_.sockets().empty());
}

TEST_F(LocalLaneTest, RefusedUpgradesBackOffAndA403AsksForANewSignIn) {
  signIn(deviceToken());
  startRuntime();
  cloud_.queueUpgrades({{{"status", 403}, {"body", "no"}},
                        {{"status", 500}, {"body", "later"}},
                        {{"status", 500}, {"body", "later"}}});
  startLoop();
  for (auto want : {1s, 2s, 4s}) {
    auto wait = armedWait();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, want);
    clock_.advance(*wait);
  }
  ASSERT_TRUE(waitHello());
  // The 403 dropped the cached target; the 500s did not.
  EXPECT_EQ(controlCalls("/v1/device-token").size(), 2u);
  EXPECT_EQ(count("local lane: could not connect ("), 2u) << "the same refusal is said once";
  EXPECT_TRUE(log_.contains("HTTP 403)"));
  EXPECT_TRUE(log_.contains("HTTP 500)"));
  EXPECT_FALSE(log_.contains("lane token/1"));
}

TEST_F(LocalLaneTest, AnotherInstanceHoldsOffUntilAWake) {
  signIn(deviceToken());
  startRuntime();
  startLoop();
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(cloud_.close(4000, "taken"));
  ASSERT_TRUE(eventually([&] { return log_.contains("another Nimbrook Rizodiv is connected"); }));
  ASSERT_TRUE(timerArmed(kLocalAnotherInstanceHold));
  app_->localLaneWake.post();
  ASSERT_TRUE(waitHello()) << "the wake ended the hold at once";
  EXPECT_EQ(controlCalls("/v1/device-token").size(), 1u) << "the target stays cached";
}

TEST_F(LocalLaneTest, ATerminalCloseForgetsTheSignIn) {
  signIn(deviceToken());
  startRuntime();
  startLoop();
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(cloud_.close(4001, "token_revoked"));
  ASSERT_TRUE(eventually([&] { return log_.contains("refused its sign-in; asking for a new one"); }));
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait);
  clock_.advance(*wait);
  ASSERT_TRUE(waitHello());
  EXPECT_EQ(controlCalls("/v1/device-token").size(), 2u);
}

TEST_F(LocalLaneTest, SigningOutClosesTheLaneWithinTwoSeconds) {
  signIn(deviceToken());
  startRuntime();
  startLoop();
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(eventually([&] { return LocalLaneConnected(*app_); }));
  {
    std::lock_guard lock(app_->mu);
    app_->token.clear();
  }
  ASSERT_TRUE(timerArmed(kLocalSignInCheck));
  clock_.advance(kLocalSignInCheck);
  ASSERT_TRUE(cloud_.waitForKind("closed", 30s));
  EXPECT_TRUE(eventually([&] { return !LocalLaneConnected(*app_); }));
  // After its backoff the loop waits, signed out, without asking the runtime.
  auto wait = armedWait(2s);
  ASSERT_TRUE(wait);
  clock_.advance(*wait);
  EXPECT_TRUE(eventually([&] { return log_.contains("local lane: waiting: signed out"); }));
  EXPECT_EQ(controlCalls("/v1/device-token").size(), 1u);
}

}  // namespace
}  // namespace rizodiv
