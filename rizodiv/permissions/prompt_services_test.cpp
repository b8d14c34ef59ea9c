#include "rizodiv/permissions/prompt_services.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "testing/recording_frontend.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using RecordingFrontend = testing_peers::RecordingFrontend;

class PromptServicesTest : public ::testing::Test {
 protected:
  // The program's folder (activity log, settings) goes to a home of the test's own.
  base::TempDir home;
  base::ScopedEnv homeEnv{"HOME", home.path()};
  base::ManualClock clock{base::TimePoint{} + 1000h};
  std::shared_ptr<App> app = NewApp(clock);
};

TEST_F(PromptServicesTest, GrantExtraReportsWhatHappenedToThePrompt) {
  struct Case {
    bool prompted;
    std::string id;
    json want;
  } cases[] = {
      {false, "", {{"prompted", false}}},
      {false, "abc", {{"prompted", false}}},
      {false,
       "policy:shell_access",
       {{"prompted", false},
        {"code", "request_forbidden"},
        {"final", true},
        {"kind", "shell_access"},
        {"error", "The owner disabled further requests for this privilege. Do not ask again."}}},
      // No policy refusal is reported as "unavailable": a failed policy query
      // falls back to the requester's own list.
      {false, "policy_unavailable", {{"prompted", false}}},
      // No pending prompt has the id, so it has no time left.
      {true, "id-1", {{"prompted", true}, {"approval_id", "id-1"}, {"expires_in_s", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grantExtra(*app, c.prompted, c.id), c.want) << c.id;
  }
}

TEST_F(PromptServicesTest, RefusalOfAShieldedCommandCarriesTheKindAndReason) {
  json reply = refuseNotGrantedCommand(*app, "ssh_keys", "helper", "/home/a/.ssh/id_rsa",
                                       "Path is shielded", json{{"action", "read_file"}});
  // The refusal raises the prompt without waiting and tells how long it stays open.
  ASSERT_TRUE(reply.contains("approval_id"));
  EXPECT_EQ(reply, (json{{"ok", false},
                         {"prompted", true},
                         {"approval_id", reply["approval_id"]},
                         {"expires_in_s", 120},
                         {"code", "ssh_keys_not_granted"},
                         {"error", "Path is shielded"}}));
  // With the prompt pending no second one is raised.
  json second = refuseNotGrantedCommand(*app, "ssh_keys", "helper", "/x", "Path is shielded",
                                        json{{"action", "read_file"}});
  EXPECT_EQ(second["prompted"], false);
}

TEST(NotificationTextTest, DefaultsTheTitleCutsLongBodiesAndFlattensControls) {
  const std::string b180(180, 'b');
  struct Case {
    std::string title, body;
    std::string wantTitle, wantBody;
  } cases[] = {
      {"", "hello", "Nimbrook Rizodiv", "hello"},
      {"T", b180, "T", b180},
      {"T", b180 + "c", "T", std::string(177, 'b') + "..."},
      {"a\tb", "line\nnext\r\x7f\x01", "a b", "line next   "},
      // A cut never splits a character: 176 bytes, then the ellipsis.
      {"T", std::string(176, 'x') + "é" + b180, "T", std::string(176, 'x') + "..."},
  };
  for (const auto& c : cases) {
    NotificationText got = notificationText(c.title, c.body);
    EXPECT_EQ(got.title, c.wantTitle) << c.title;
    EXPECT_EQ(got.body, c.wantBody) << c.body;
  }
}

TEST_F(PromptServicesTest, ShellOpensForTheSettingOrAnExactShellGrantOnly) {
  EXPECT_FALSE(shellOpen(*app));
  app->overrides->grant("all", clock.now() + 1h, 3600);
  EXPECT_FALSE(shellOpen(*app));
  app->overrides->grant("shell_access", clock.now() + 10min, 600);
  EXPECT_TRUE(shellOpen(*app));
  clock.advance(10min);
  EXPECT_FALSE(shellOpen(*app));
  {
    std::lock_guard lock(app->mu);
    app->allowUnrestrictedShell = true;
  }
  EXPECT_TRUE(shellOpen(*app));
}

TEST_F(PromptServicesTest, ComputerAgentsChangeOnlyWhenTheActiveSetDoes) {
  std::lock_guard lock(app->mu);
  // The first view after start-up is a change, even when empty.
  EXPECT_TRUE(rememberComputerAgentsLocked(*app, "", {}));
  EXPECT_TRUE(app->computerAgentsKnown);
  EXPECT_FALSE(rememberComputerAgentsLocked(*app, "", {}));

  EXPECT_TRUE(rememberComputerAgentsLocked(
      *app, "", {{"zed", "Zed", "active"}, {"amy", "", "active"}, {"bob", "Bob", "away"}}));
  EXPECT_EQ(app->computerAgents, (std::vector<std::string>{"amy", "zed"}));
  EXPECT_EQ(app->agentNames, (std::map<std::string, std::string>{{"bob", "Bob"}, {"zed", "Zed"}}));

  EXPECT_FALSE(
      rememberComputerAgentsLocked(*app, "", {{"amy", "Amy", "active"}, {"zed", "", "active"}}));
  EXPECT_EQ(app->agentNames["amy"], "Amy");
  EXPECT_EQ(app->agentNames["zed"], "Zed");

  EXPECT_FALSE(rememberComputerAgentsLocked(*app, "unreachable", {{"new", "New", "active"}}));
  EXPECT_EQ(app->computerAgents, (std::vector<std::string>{"amy", "zed"}));
  EXPECT_FALSE(app->agentNames.contains("new"));

  EXPECT_TRUE(rememberComputerAgentsLocked(*app, "", {{"amy", "", "active"}}));
}

TEST_F(PromptServicesTest, EndingTheGrantSessionRevokesEveryGrantAndClearsPromptState) {
  RecordingFrontend window;
  {
    std::lock_guard lock(app->mu);
    app->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
  }
  app->overrides->grant("shell_access", clock.now() + 1h, 3600);
  app->overrides->grant("agent:helper", clock.now() + 5min, 300);
  {
    std::lock_guard lock(app->grants->mu);
    app->grants->pending = std::make_shared<grantPrompt>();
    app->grants->pending->id = "p1";
    app->grants->cooldownUntil["sudo"] = clock.now() + 1min;
  }
  {
    std::lock_guard lock(app->browserPrompt->mu);
    app->browserPrompt->lastPrompt["helper"] = clock.now();
  }

  {
    std::unique_lock signIn(app->grantSession);
    clearGrantSessionLocked(*app);
  }

  EXPECT_TRUE(app->grantsSignedOut);
  EXPECT_TRUE(app->overrides->active().empty());
  EXPECT_FALSE(app->overrides->isActive("shell_access"));
  {
    std::lock_guard lock(app->grants->mu);
    EXPECT_EQ(app->grants->pending, nullptr);
    EXPECT_TRUE(app->grants->cooldownUntil.empty());
  }
  EXPECT_TRUE(app->browserPrompt->lastPrompt.empty());
  std::lock_guard lock(window.mu);
  // The lane is closed too, which reports its status; the grants are told once.
  std::vector<nlohmann::ordered_json> overrides;
  for (const auto& [name, payload] : window.events) {
    if (name == "overrides") overrides.push_back(payload);
  }
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0], json::array());
  std::lock_guard appLock(app->mu);
  app->ctx.reset();
}

TEST_F(PromptServicesTest, AgentLabelPrefersTheAgentsNameThenRememberedNameThenFallbacks) {
  {
    std::lock_guard lock(app->mu);
    app->agentNames["helper"] = "Helper Bot";
    app->agent = "signed-in";
  }
  struct Case {
    json cmd;
    std::string want;
  } cases[] = {
      {{{"requester", {{"kind", "agent"}, {"agent_slug", "helper"}, {"name", "Own"}}}}, "Own"},
      {{{"requester", {{"agent_slug", "helper"}}}}, "Helper Bot"},
      {{{"requester", {{"agent_slug", "other"}}}}, "other"},
      {{{"requester", {{"kind", "user"}}}, {"agent_id", "a-1"}}, "a-1"},
      {json::object(), "signed-in"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentLabelFor(*app, c.cmd), c.want) << c.cmd;
}

json localHttp(const std::string& body, const std::string& method = "POST") {
  return {{"action", "local_http"}, {"method", method}, {"body_b64", base::base64Encode(body)}};
}

TEST(NoPromptRequestedTest, NoPromptOffloadAndMcpDiscoveryCallsMustNotPrompt) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    json cmd;
    bool want;
  } cases[] = {
      {{{"no_prompt", true}}, true},
      {{{"no_prompt", "true"}}, false},
      {{{"action", "exec"}, {"lane", "offload"}}, true},
      {{{"action", "exec"}, {"lane", "local"}}, false},
      {localHttp(list), true},
      {localHttp(list, "post"), true},
      {localHttp(list, "GET"), false},
      {localHttp(R"({"jsonrpc":"2.0","method":"tools/call"})"), false},
      {localHttp(R"( [{"jsonrpc":"2.0","method":"initialize"},)"
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"}] )"),
       true},
      {localHttp(R"([{"jsonrpc":"2.0","method":"initialize"},)"
                 R"({"jsonrpc":"2.0","method":"tools/call"}])"),
       false},
      {localHttp("[]"), false},
      {localHttp(R"({"jsonrpc":"1.0","method":"ping"})"), false},
      {localHttp(R"({"method":"ping"})"), false},
      {localHttp(list + list), false},
      {localHttp(list + std::string(16384, ' ')), false},
      // Unpadded base64 with a line break decodes too.
      {{{"action", "local_http"},
        {"method", "POST"},
        {"body_b64", "eyJqc29ucnBjIjoiMi4wIiwibWV0aG9k\r\nIjoicGluZyJ9IA"}},
       true},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(noPromptRequested(c.cmd), c.want) << c.cmd;
}

TEST_F(PromptServicesTest, AgentAccessGatePassesPeopleStopsListedAndGrantedAgentsOnly) {
  {
    std::lock_guard lock(app->mu);
    app->computerAgents = {"listed"};
    app->computerAgentsKnown = true;
  }
  app->overrides->grant("agent:granted", clock.now() + 5min, 300);
  auto cmd = [](json requester, const std::string& action = "read_file") {
    return json{{"action", action}, {"requester", std::move(requester)}};
  };
  for (const json& pass :
       {cmd({{"kind", "user"}}), cmd({{"agent_slug", "listed"}}), cmd({{"agent_slug", "granted"}}),
        cmd({{"agent_slug", "stranger"}}, "rizodiv_stop")}) {
    EXPECT_EQ(agentAccessGate(*app, pass), std::nullopt) << pass;
  }

  auto unknown = agentAccessGate(*app, cmd({{"name", "No Slug"}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["code"], "not_granted");
  EXPECT_EQ((*unknown)["error"],
            "This computer does not know which agent is asking. Update Nimbrook on this computer.");

  json quiet = cmd({{"agent_slug", "stranger"}});
  quiet["no_prompt"] = true;
  EXPECT_EQ(agentAccessGate(*app, quiet),
            (json{{"ok", false},
                  {"code", "grant_required_no_prompt"},
                  {"prompted", false},
                  {"error",
                   "stranger is not on this computer's list of agents, and needs the person's "
                   "permission, and this request asked not to raise a prompt."}}));

  {
    std::lock_guard lock(app->mu);
    app->agentNames["stranger"] = "Stranger";
  }
  // Signed out, nobody can be asked, so the refusal comes back at once.
  app->grantsSignedOut = true;
  auto refused = agentAccessGate(*app, cmd({{"agent_slug", "stranger"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (json{{"ok", false},
                            {"code", "not_granted"},
                            {"prompted", false},
                            {"error",
                             "Stranger is not on the list of agents that can use this computer. "
                             "The person has been asked in the Nimbrook Rizodiv app; try again "
                             "once they allow it."}}));

  clock.advance(5min);
  EXPECT_TRUE(agentAccessGate(*app, cmd({{"agent_slug", "granted"}})));
}

TEST_F(PromptServicesTest, ExternalAgentsAreRefusedWhilePeopleAndOrdinaryAgentsPass) {
  json person = {{"requester", {{"kind", "user"}, {"audience", "external"}}}};
  json ordinary = {{"requester", {{"agent_slug", "helper"}, {"audience", "External"}}}};
  json stop = {{"action", "rizodiv_stop"},
               {"requester", {{"agent_slug", "outside"}, {"audience", "external"}}}};
  EXPECT_EQ(externalAgentGate(*app, person), std::nullopt);
  EXPECT_EQ(externalAgentGate(*app, ordinary), std::nullopt);
  EXPECT_EQ(externalAgentGate(*app, stop), std::nullopt);

  json outside = {{"action", "read_file"},
                  {"requester", {{"agent_slug", "outside"}, {"audience", "external"}}}};
  // Signed out, nobody can be asked, so the refusal comes back at once.
  app->grantsSignedOut = true;
  auto refused = externalAgentGate(*app, outside);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "not_granted");
  EXPECT_EQ((*refused)["prompted"], false);
  EXPECT_EQ((*refused)["error"],
            "outside (external agent) needs this computer's permission. The person has been "
            "asked in the Nimbrook Rizodiv app; try again once they allow it (at most one hour).");

  outside["no_prompt"] = true;
  EXPECT_EQ((*externalAgentGate(*app, outside))["code"], "grant_required_no_prompt");
}

TEST_F(PromptServicesTest, PatchCheckStopsOnceTheAgentLosesItsGrant) {
  json cloud = {{"requester", {{"agent_slug", "helper"}}}};
  EXPECT_FALSE(patchAgentCheck(*app, cloud));

  json local = cloud;
  local[std::string(kLaneKey)] = 1;
  json person = {{"requester", {{"kind", "user"}}}, {std::string(kLaneKey), 1}};
  EXPECT_FALSE(patchAgentCheck(*app, person));

  app->overrides->grant("agent:helper", clock.now() + 5min, 300);
  auto check = patchAgentCheck(*app, local);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check());
  clock.advance(5min);
  auto revoked = check();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message(), "agent access was revoked during the patch");
}

}  // namespace
}  // namespace rizodiv::permissions
