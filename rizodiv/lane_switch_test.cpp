#include "rizodiv/lane_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/command_budget.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/app_fixture.h"
#include "testing/cloud_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/log_capture.h"
#include "testing/python_peer.h"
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

// --- The agent-access gate of the local lane, driven through the switch ---

class LocalLaneGateTest : public LaneSwitchTest {
 protected:
  void SetUp() override {
    LaneSwitchTest::SetUp();
    share_ = home + "/share";
    fs::create_directories(share_);
    {
      auto grants = app_->ensureGrants();
      std::lock_guard lock(grants->mu);
      grants->notify = [](const std::string&, const std::string&) {};
    }
    std::lock_guard lock(app_->mu);
    app_->folders = {share_};
    app_->computerAgents = {"listed"};
    app_->computerAgentsKnown = true;
  }
  void TearDown() override {
    {
      // A desktop command leaves its lane (and so its writer) with the App.
      std::lock_guard lock(app_->mu);
      app_->lastRizodivLane.reset();
    }
    LaneSwitchTest::TearDown();
  }

  nlohmann::json command(const std::string& id, const std::string& action,
                         nlohmann::json requester) {
    return {{"type", "fs.command"},
            {"id", id},
            {"action", action},
            {"path", share_},
            {"requester", std::move(requester)}};
  }
  static nlohmann::json agent(const std::string& slug) {
    return {{"kind", "agent"}, {"agent_slug", slug}};
  }
  std::shared_ptr<permissions::grantPrompt> pending() {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    return grants->pending;
  }
  // A "stat" that got past the gates answers with "exists".
  static bool ran(const nlohmann::json& reply) { return reply.contains("exists"); }

  std::string share_;
};

TEST_F(LocalLaneGateTest, ListedAgentsGrantsPeopleAndStopsPassWithoutAPrompt) {
  app_->overrides->grant("agent:granted", clock_.now() + 15min, 900);
  const std::string noPromptError =
      "stranger is not on this computer's list of agents, and needs the person's permission, "
      "and this request asked not to raise a prompt.";
  struct Case {
    const char* name;
    nlohmann::json cmd;
    bool runs;
    nlohmann::json refusal;  // the keys the refusal must have, when it does not run
  } cases[] = {
      {"listed agent", command("1", "stat", agent("listed")), true, nullptr},
      {"agent grant", command("2", "stat", agent("granted")), true, nullptr},
      {"person", command("3", "stat", {{"kind", "user"}}), true, nullptr},
      {"no slug",
       command("4", "stat", {{"kind", "agent"}, {"name", "Anon"}}),
       false,
       {{"ok", false},
        {"code", "not_granted"},
        {"error",
         "This computer does not know which agent is asking. Update Nimbrook on this "
         "computer."}}},
      {"no prompt wanted",
       [&] {
         auto cmd = command("5", "stat", agent("stranger"));
         cmd["no_prompt"] = true;
         return cmd;
       }(),
       false,
       {{"ok", false},
        {"code", "grant_required_no_prompt"},
        {"error", noPromptError},
        {"prompted", false}}},
      {"offload lane",
       [&] {
         auto cmd = command("6", "stat", agent("stranger"));
         cmd["lane"] = "offload";
         return cmd;
       }(),
       false,
       {{"code", "grant_required_no_prompt"}, {"prompted", false}}},
      {"MCP discovery",
       {{"type", "fs.command"},
        {"id", "7"},
        {"action", "local_http"},
        {"method", "POST"},
        {"port", 8080},
        {"body_b64", "eyJqc29ucnBjIjoiMi4wIiwiaWQiOjEsIm1ldGhvZCI6InRvb2xzL2xpc3QifQ=="},
        {"requester", agent("stranger")}},
       false,
       {{"code", "grant_required_no_prompt"}, {"prompted", false}}},
  };
  KeptLane kept(clock_);
  auto lane = localLane(kept);
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(offer(lane, kept, c.cmd)) << c.name;
    auto reply = kept.message(n++);
    EXPECT_EQ(reply["id"], c.cmd["id"]) << c.name;
    EXPECT_EQ(ran(reply), c.runs) << c.name << ": " << reply;
    if (!c.runs) {
      for (const auto& [key, value] : c.refusal.items()) {
        EXPECT_EQ(reply[key], value) << c.name << " " << key;
      }
    }
  }
  // A stop action needs no grant: whatever the controller says, the gate let it by.
  ASSERT_TRUE(offer(lane, kept, command("stop", "rizodiv_stop", agent("stranger"))));
  auto stop = kept.message(n++);
  EXPECT_NE(stop.value("code", ""), "not_granted") << stop;
  EXPECT_FALSE(stop.contains("prompted")) << stop;
  EXPECT_EQ(pending(), nullptr) << "nothing asked the person";

  // The same command on the cloud lane passes no agent-access gate.
  KeptLane cloud(clock_);
  ASSERT_TRUE(offer(nullptr, cloud, command("c", "stat", agent("stranger"))));
  EXPECT_TRUE(ran(cloud.message(0)));

  // Once a device view no longer lists the agent, its commands are gated again.
  {
    std::lock_guard lock(app_->mu);
    EXPECT_TRUE(permissions::rememberComputerAgentsLocked(*app_, "", {{"listed", "", "away"}}));
  }
  auto again = command("8", "stat", agent("listed"));
  again["no_prompt"] = true;
  ASSERT_TRUE(offer(lane, kept, again));
  EXPECT_EQ(kept.message(n++)["code"], "grant_required_no_prompt");
}

TEST_F(LocalLaneGateTest, TheMasterGrantLetsEveryAgentWithASlugIn) {
  app_->overrides->grant("all", clock_.now() + 15min, 900);
  KeptLane kept(clock_);
  auto lane = localLane(kept);
  ASSERT_TRUE(offer(lane, kept, command("1", "stat", agent("stranger"))));
  EXPECT_TRUE(ran(kept.message(0)));
  ASSERT_TRUE(offer(lane, kept, command("2", "stat", {{"kind", "agent"}})));
  EXPECT_EQ(kept.message(1)["code"], "not_granted");
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(LocalLaneGateTest, AnUnlistedAgentIsAskedOnceAndItsCommandRunsWhenAllowed) {
  {
    std::lock_guard lock(app_->mu);
    app_->agentNames["stranger"] = "Stranger Bot";
  }
  testing_peers::LogCapture log;
  KeptLane kept(clock_);
  auto lane = localLane(kept);
  ASSERT_TRUE(offer(lane, kept, command("click", "rizodiv_click", agent("stranger"))));
  ASSERT_TRUE(eventually([&] { return pending() != nullptr; }));
  auto prompt = pending();
  EXPECT_EQ(prompt->kind, "agent:stranger");
  EXPECT_EQ(prompt->also, std::vector<std::string>{"rizodiv_control"});
  EXPECT_EQ(prompt->detail, "see the screen, mouse and keyboard");
  EXPECT_EQ(prompt->agent, "Stranger Bot");

  // While it waits, another unlisted agent is refused at once, without a prompt
  // of its own.
  ASSERT_TRUE(offer(lane, kept, command("other", "stat", agent("other"))));
  auto other = kept.message(0);
  EXPECT_EQ(other["id"], "other");
  EXPECT_EQ(other["code"], "not_granted");
  EXPECT_EQ(other["prompted"], false);
  EXPECT_EQ(other["error"],
            "other is not on the list of agents that can use this computer. The person has been "
            "asked in the Nimbrook Rizodiv app; try again once they allow it.");
  EXPECT_EQ(pending(), prompt);

  permissions::RespondGrantPrompt(*app_, prompt->id, 900);
  auto click = kept.message(1);
  EXPECT_EQ(click["id"], "click");
  EXPECT_NE(click.value("code", ""), "not_granted") << click;
  EXPECT_FALSE(click.contains("prompted")) << click;
  EXPECT_TRUE(app_->overrides->isActive("agent:stranger"));
  EXPECT_TRUE(app_->overrides->isActive("rizodiv_control"));
  EXPECT_TRUE(log.contains("agent access: stranger may use this computer")) << log.text();

  // Within the grant the agent's next command runs without asking again.
  ASSERT_TRUE(offer(lane, kept, command("stat", "stat", agent("stranger"))));
  EXPECT_TRUE(ran(kept.message(2)));
  EXPECT_EQ(pending(), nullptr);
}

// --- The whole road over the fake cloud ---

class CommandRoadTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    share = home + "/share";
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

TEST_F(CommandRoadTest, APatchWherePatchedFilesWouldRunIsAnsweredAsAWriteThereAndAsksNobody) {
  {
    // The whole home shared, so its shell start-up files are in reach.
    std::lock_guard lock(app_->mu);
    app_->folders = {home};
  }
  fs::create_directories(home + "/repo/.git/hooks");
  connect();
  int n = 0;
  for (const std::string rel : {".bashrc", "repo/.git/hooks/pre-commit"}) {
    const std::string id = std::to_string(n++);
    nlohmann::json write = commandResult(
        {{"action", "write_file"}, {"path", home + "/" + rel}, {"content", "echo hi\n"}}, "w" + id);
    nlohmann::json patch = commandResult({{"action", "patch_transaction"},
                                          {"path", home},
                                          {"node", "node"},
                                          {"input", "*** Begin Patch\n*** Add File: tunnel-connection/node/" +
                                                        rel + "\n+echo hi\n*** End Patch\n"}},
                                         "p" + id);
    EXPECT_EQ(write["code"], "needs_approval") << write;
    EXPECT_EQ(write["kind"], "shell_access") << write;
    EXPECT_EQ(patch["id"], "p" + id);
    write.erase("id");
    patch.erase("id");
    EXPECT_EQ(patch, write) << rel;
    EXPECT_FALSE(fs::exists(home + "/" + rel)) << rel;
  }
  // Neither refusal asked anyone: no approval request went to the phone and no
  // prompt waits in the window.
  for (const auto& e : cloud_.events()) {
    if (e.value("kind", "") == "message" && e["json"].is_object()) {
      EXPECT_NE(e["json"].value("type", ""), "device.approval_request") << e;
    }
  }
  auto grants = app_->ensureGrants();
  std::lock_guard lock(grants->mu);
  EXPECT_EQ(grants->pending, nullptr);
}

TEST_F(CommandRoadTest, AnExternalAgentIsAskedOnceAndItsCommandRunsAfterThePhoneAllowsIt) {
  {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    grants->notify = [](const std::string&, const std::string&) {};
  }
  connect();
  const nlohmann::json requester = {{"kind", "agent"},
                                    {"agent_slug", "outside"},
                                    {"name", "Outside Bot"},
                                    {"audience", "external"}};
  auto stat = [&](const std::string& id) {
    return nlohmann::json{{"type", "fs.command"},
                          {"id", id},
                          {"action", "stat"},
                          {"path", share},
                          {"requester", requester},
                          {"wait_budget_ms", 60000}};
  };
  ASSERT_TRUE(cloud_.send(stat("e1")));
  auto asked = cloud_.waitFor(
      [](const nlohmann::json& e) {
        return e.value("kind", "") == "message" && e["json"].is_object() &&
               e["json"].value("type", "") == "device.approval_request";
      },
      10s);
  ASSERT_TRUE(asked);
  const nlohmann::json request = (*asked)["json"];
  EXPECT_EQ(request["kind"], "agent:outside");
  EXPECT_EQ(request["options"], nlohmann::json::array({300, 900, 3600}));
  EXPECT_EQ(request["detail"], "read files in the shared folders");

  ASSERT_TRUE(cloud_.send({{"type", "device.approval_response"},
                           {"id", request["id"]},
                           {"approve", true},
                           {"seconds", 900}}));
  auto first = waitResult("e1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["exists"], true) << *first;

  // Within the grant the agent's next command runs without another prompt.
  ASSERT_TRUE(cloud_.send(stat("e2")));
  auto second = waitResult("e2");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["exists"], true) << *second;
  size_t prompts = 0;
  for (const auto& e : cloud_.events()) {
    if (e.value("kind", "") == "message" && e["json"].is_object() &&
        e["json"].value("type", "") == "device.approval_request") {
      ++prompts;
    }
  }
  EXPECT_EQ(prompts, 1u);
}

// --- The shipped program, its window up ---

// Whether a process runs whose command line holds all of `texts` (for a process
// of the window host's browser with a given profile). A process of the machine's
// that ends while its command line is read reads as empty: reading through an
// iterator would throw out of the test.
bool processRunsWith(const std::vector<std::string>& texts) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = base::fileContents(entry.path() / "cmdline");
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
          return cmdline.find(text) != std::string::npos;
        })) {
      return true;
    }
  }
  return false;
}

// An agent never has more than 16 commands unanswered, sending the next the
// moment an answer arrives: however long the program still spends on each
// answered command (its activity line, the window's event, the counters), the
// agent is never told "busy".
TEST(CommandSlotsTest, AnAgentWithSixteenUnansweredIsNeverBusyWhileTheWindowIsUp) {
  if (::access(webhost::kChromiumBinary, X_OK) != 0) {
    GTEST_SKIP() << webhost::kChromiumBinary << " is not installed";
  }
  base::TempDir home;
  const std::string share = home.join("share");
  fs::create_directories(share);
  fs::create_directories(home.join(".nimbrook"));
  const std::string runtime = home.join(".run");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string result = home.join("agent.json");
  const std::string go = home.join("go");
  constexpr int kCommands = 20000;
  testing_peers::PythonPeer agent(
      "lane_agent.py", {"--commands", std::to_string(kCommands), "--in-flight", "16", "--path",
                        share, "--result", result, "--go", go});
  std::ofstream(home.join(".nimbrook/config.json"))
      << nlohmann::json{{"server", "http://127.0.0.1:" + std::to_string(agent.port())},
                        {"token", testing_peers::deviceToken("u-slots")},
                        {"folders", {share}}}
             .dump();

  base::SpawnOptions o;
  o.argv = {RIZODIV_BINARY};
  // No display: the window host shows the page in a headless browser.
  o.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
           "XDG_CONFIG_HOME=" + home.join(".config"), "XDG_RUNTIME_DIR=" + runtime};
  o.stderrMode = base::StdioMode::kNull;
  o.killOnParentDeath = true;
  auto program = base::Process::spawn(o);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  // The commands start once the window host's browser renders the page (its
  // profile lies under the program's home), so each activity line reaches it.
  EXPECT_TRUE(eventually(
      [&] {
        return processRunsWith({"--type=renderer", "--user-data-dir=" + home.path()});
      },
      120s))
      << "no window host";
  std::ofstream(go) << "go";
  // Wide: many thousand commands on a loaded machine.
  ASSERT_TRUE(eventually([&] { return fs::exists(result); }, 300s)) << "the agent did not finish";
  std::ifstream in(result);
  const nlohmann::json counts = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(counts.value("answers", 0), kCommands) << counts;
  EXPECT_EQ(counts.value("busy", -1), 0) << counts;
  EXPECT_EQ(counts.value("errors", -1), 0) << counts;

  EXPECT_TRUE(program->kill(SIGTERM).has_value());
  auto status = program->waitFor(30s);
  EXPECT_TRUE(status.has_value());
}

}  // namespace
}  // namespace rizodiv
