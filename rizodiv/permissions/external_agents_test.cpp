#include "rizodiv/permissions/external_agents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "testing/app_fixture.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ExternalAgentTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    clearAgentAudienceCache();
    setLocalAgentAudienceLookup([this](const std::string& slug) {
      ++lookups_;
      return slug == "outside" ? std::string("external") : std::string();
    });
  }
  void TearDown() override {
    setLocalAgentAudienceLookup({});
    clearAgentAudienceCache();
  }
  std::shared_ptr<grantPrompt> pending() {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    return grants->pending;
  }
  static json command(const std::string& action, json requester) {
    return {{"action", action}, {"requester", std::move(requester)}};
  }
  static json external(const std::string& slug = "helper") {
    return {{"kind", "agent"}, {"agent_slug", slug}, {"audience", "external"}};
  }
  std::atomic<int> lookups_{0};
};

TEST_F(ExternalAgentTest, OnlyAGrantOfAtMostAnHourOpensTheComputer) {
  struct Case {
    const char* name;
    std::function<void(overrideState&)> grant;
    bool passes;
  } cases[] = {
      {"900 s", [&](overrideState& o) { o.grant("agent:helper", clock_.now() + 900s, 900); }, true},
      {"3600 s", [&](overrideState& o) { o.grant("agent:helper", clock_.now() + 1h, 3600); }, true},
      {"7200 s", [&](overrideState& o) { o.grant("agent:helper", clock_.now() + 2h, 7200); },
       false},
      {"unlimited", [&](overrideState& o) { o.grantUnlimited("agent:helper"); }, false},
      {"all", [&](overrideState& o) { o.grant("all", clock_.now() + 900s, 900); }, false},
  };
  for (const auto& c : cases) {
    app_->overrides->revokeAll();
    c.grant(*app_->overrides);
    json cmd = command("read_file", external());
    cmd["no_prompt"] = true;
    auto refused = externalAgentGate(*app_, cmd);
    EXPECT_EQ(!refused.has_value(), c.passes) << c.name;
    if (refused) {
      EXPECT_EQ((*refused)["code"], "grant_required_no_prompt") << c.name;
      EXPECT_EQ((*refused)["prompted"], false);
      EXPECT_EQ((*refused)["error"],
                "helper is an external agent that has no grant here, and needs the person's "
                "permission, and this request asked not to raise a prompt.");
    }
  }
  EXPECT_EQ(pending(), nullptr) << "no prompt was allowed";
}

TEST_F(ExternalAgentTest, PeopleStopActionsAndVaultCallsPass) {
  json user = command("read_file", {{"kind", "user"}, {"audience", "external"}});
  EXPECT_FALSE(externalAgentGate(*app_, user));
  for (const char* action : {"rizodiv_stop", "rizodiv_stream_stop", "app_stop", "secret.http"}) {
    json cmd = command(action, external());
    EXPECT_FALSE(externalAgentGate(*app_, cmd)) << action;
  }
  json inside = command("read_file", {{"kind", "agent"}, {"agent_slug", "helper"}});
  EXPECT_FALSE(externalAgentGate(*app_, inside));
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(ExternalAgentTest, AnExternalAgentWithoutSlugIsRefusedWithoutAPrompt) {
  json cmd = command("read_file", {{"kind", "agent"}, {"name", "Anon"}, {"audience", "external"}});
  auto refused = externalAgentGate(*app_, cmd);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (json{{"ok", false},
                            {"code", "not_granted"},
                            {"error",
                             "This computer does not know which agent is asking. Update Nimbrook "
                             "on this computer."}}));
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(ExternalAgentTest, ADesktopCommandAsksOnceForAccessAndDesktopControlForAtMostAnHour) {
  json cmd = command("rizodiv_mouse_move", external());
  cmd["wait_budget_ms"] = 0;
  auto gate = std::async(std::launch::async, [&] { return externalAgentGate(*app_, cmd); });
  // The prompt's lifetime and the gate's 20 s wait.
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->kind, "agent:helper");
  EXPECT_EQ(prompt->also, std::vector<std::string>{"rizodiv_control"});
  EXPECT_EQ(prompt->detail, "see the screen, mouse and keyboard");
  EXPECT_EQ(prompt->options, (std::vector<int64_t>{300, 900, 3600}));
  RespondGrantPrompt(*app_, prompt->id, 3600);
  EXPECT_FALSE(gate.get()) << "runs once the person allows it";
  EXPECT_TRUE(externalGrantActive(*app_, "agent:helper"));
}

TEST_F(ExternalAgentTest, AnUnansweredPromptRefusesWithItsId) {
  json cmd = command("read_file", external());
  cmd["wait_budget_ms"] = 1500;
  auto gate = std::async(std::launch::async, [&] { return externalAgentGate(*app_, cmd); });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  clock_.advance(1500ms);
  auto refused = gate.get();
  ASSERT_TRUE(refused);
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ((*refused)["code"], "not_granted");
  EXPECT_EQ((*refused)["error"],
            "helper (external agent) needs this computer's permission. The person has been "
            "asked in the Nimbrook Rizodiv app; try again once they allow it (at most one hour).");
  EXPECT_EQ((*refused)["prompted"], true);
  EXPECT_EQ((*refused)["approval_id"], prompt->id);
  EXPECT_EQ(prompt->detail, "read files in the shared folders");
}

// A grant longer than an hour (given before the agent was known to be external)
// counts as none: the person is asked again, for at most an hour, instead of the
// agent being refused for as long as that grant lasts.
TEST_F(ExternalAgentTest, ALongerGrantLeadsToAPromptNotToARefusalForever) {
  struct Case {
    const char* name;
    std::function<void(overrideState&)> grant;
  } cases[] = {
      {"7200 s", [&](overrideState& o) { o.grant("agent:helper", clock_.now() + 2h, 7200); }},
      {"unlimited", [&](overrideState& o) { o.grantUnlimited("agent:helper"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->overrides->revokeAll();
    c.grant(*app_->overrides);
    json cmd = command("read_file", external());
    auto gate = std::async(std::launch::async, [&] { return externalAgentGate(*app_, cmd); });
    std::shared_ptr<grantPrompt> prompt;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(prompt = pending()) && std::chrono::steady_clock::now() < until &&
           gate.wait_for(5ms) != std::future_status::ready) {
    }
    ASSERT_NE(prompt, nullptr) << "the gate answered without asking: "
                               << gate.get().value_or(json()).dump();
    EXPECT_EQ(prompt->options, (std::vector<int64_t>{300, 900, 3600}));
    RespondGrantPrompt(*app_, prompt->id, 900);
    EXPECT_FALSE(gate.get()) << "runs once the person allows it";
    EXPECT_TRUE(externalGrantActive(*app_, "agent:helper"));
  }
}

// A prompt raised for a command whose requester names no audience asks the
// lookup, so an external agent is never offered more than an hour.
TEST_F(ExternalAgentTest, PromptsForACommandLookTheAudienceUp) {
  app_->overrides->grant("agent:outside", clock_.now() + 2h, 7200);
  for (const char* kind : {"ssh_keys", "agent:outside"}) {
    SCOPED_TRACE(kind);
    json cmd = command("read_file", {{"kind", "agent"}, {"agent_slug", "outside"}});
    grantOutcome outcome = requestGrantFor(*app_, kind, "", "cat id_rsa", 0s, cmd);
    EXPECT_FALSE(outcome.approved);
    ASSERT_TRUE(outcome.prompted);
    auto prompt = pending();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->who.Audience, "external");
    EXPECT_EQ(prompt->options, (std::vector<int64_t>{300, 900, 3600}));
    RespondGrantPrompt(*app_, prompt->id, 0);
  }
}

TEST_F(ExternalAgentTest, TheAudienceIsLookedUpOnceEveryFiveMinutesAndWrittenIntoTheCommand) {
  json cmd = command("read_file", {{"kind", "agent"}, {"agent_slug", "outside"}});
  cmd["no_prompt"] = true;
  ASSERT_TRUE(externalAgentGate(*app_, cmd));
  EXPECT_EQ(cmd["requester"]["audience"], "external");
  EXPECT_EQ(lookups_, 1);

  json again = command("read_file", {{"kind", "agent"}, {"agent_slug", "outside"}});
  again["no_prompt"] = true;
  clock_.advance(299s);
  ASSERT_TRUE(externalAgentGate(*app_, again));
  EXPECT_EQ(lookups_, 1) << "cached";
  clock_.advance(2s);
  EXPECT_EQ(agentAudience(*app_, "outside"), "external");
  EXPECT_EQ(lookups_, 2) << "stale after 5 minutes";

  // An unknown agent's empty answer is cached too, and it is not external.
  json inside = command("read_file", {{"kind", "agent"}, {"agent_slug", "mine"}});
  EXPECT_FALSE(externalAgentGate(*app_, inside));
  EXPECT_FALSE(externalAgentGate(*app_, inside));
  EXPECT_EQ(lookups_, 3);
  EXPECT_FALSE(inside["requester"].contains("audience"));
}

TEST_F(ExternalAgentTest, RestoredGrantsOfExternalAgentsAreCapped) {
  auto& o = *app_->overrides;
  o.grantUnlimited("agent:outside");
  const base::TimePoint start = clock_.now();
  auto unixAt = [](base::TimePoint t) { return unixSeconds(t); };
  // One external agent per shape; "external" is what the lookup says of "outside".
  setLocalAgentAudienceLookup([](const std::string& slug) {
    return slug.starts_with("outside") ? std::string("external") : std::string();
  });
  o.grant("agent:outside2", start + 3h, 3600);
  o.grant("agent:outside3", start + 30min, 1800);
  o.grant("agent:outside4", start + 3h, 10800);
  o.grantUnlimited("agent:mine");
  o.grant("sudo", start + 3h, 10800);
  capExternalAgentGrants(*app_, start);
  EXPECT_FALSE(o.isActive("agent:outside"));
  EXPECT_EQ(o.expiryStrict("agent:outside2"), unixAt(start + 1h));
  EXPECT_EQ(o.expiryStrict("agent:outside3"), unixAt(start + 30min));
  EXPECT_FALSE(o.isActive("agent:outside4"));
  EXPECT_TRUE(o.isActive("agent:mine"));
  EXPECT_EQ(o.expiryStrict("sudo"), unixAt(start + 3h));
}

TEST_F(ExternalAgentTest, CheckingAnAgentGrantLeavesExpiredGrantsForTheSweeperToReport) {
  auto& o = *app_->overrides;
  o.grant("shell_access", clock_.now() + 10s, 10);
  o.grant("agent:outside", clock_.now() + 10s, 10);
  clock_.advance(10s);
  // Both checks run between the expiry and the sweeper's next tick.
  EXPECT_FALSE(externalGrantActive(*app_, "agent:outside"));
  capExternalAgentGrants(*app_, clock_.now());
  EXPECT_EQ(app_->sweepOverrides(), (std::vector<std::string>{"agent:outside", "shell_access"}));
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& entry : logs) EXPECT_EQ(entry.Action, "grant_expired") << entry.Path;
  EXPECT_EQ(logs[0].Path, "agent:outside");
  EXPECT_EQ(logs[1].Path, "shell_access");
}

TEST_F(ExternalAgentTest, AnUnlistedAgentIsAskedForOnceAndRunsWhenAllowed) {
  json cmd = command("rizodiv_click", {{"kind", "agent"}, {"agent_slug", "stranger"}});
  auto gate = std::async(std::launch::async, [&] { return agentAccessGate(*app_, cmd); });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->kind, "agent:stranger");
  EXPECT_EQ(prompt->also, std::vector<std::string>{"rizodiv_control"});
  RespondGrantPrompt(*app_, prompt->id, 900);
  EXPECT_FALSE(gate.get());
  EXPECT_TRUE(app_->overrides->isActive("rizodiv_control"));
}

TEST_F(ExternalAgentTest, AccessDetailSaysWhatTheCommandWantsInPlainWords) {
  {
    std::lock_guard lock(app_->mu);
    localrt::localServiceDecl labelled;
    labelled.port = 9000;
    labelled.name = "notes";
    labelled.label = " Notes\tboard ";
    localrt::localServiceDecl named;
    named.port = 9100;
    named.name = std::string(90, 'n');
    app_->localServices = {labelled, named};
  }
  struct Case {
    json cmd;
    std::string want;
  } cases[] = {
      {{{"action", "rizodiv_click"}}, "see the screen, mouse and keyboard"},
      {{{"action", "website_open"}}, "use the browser"},
      {{{"action", "open_in_browser"}}, "use the browser"},
      {{{"action", "request_access_status"}}, "ask for more access to this computer"},
      {{{"action", "app_list"}}, "see the apps installed on this computer"},
      {{{"action", "exec"}}, "run commands in the shared folders"},
      {{{"action", "patch_transaction"}}, "change files in the shared folders"},
      {{{"action", ""}}, "read files in the shared folders"},
      {{{"action", "local_http"}, {"port", 8080}},
       "Reach an unknown local app on port 8080. Approval allows broader computer access, "
       "subject to other permissions."},
      {{{"action", "local_http"}, {"port", 9000}},
       "Reach Notes board (port 9000). Approval allows broader computer access, subject to "
       "other permissions."},
      {{{"action", "local_http"}, {"port", 9100.0}},
       "Reach " + std::string(80, 'n') +
           " (port 9100). Approval allows broader computer access, subject to other "
           "permissions."},
      {{{"action", "local_http"}, {"port", "9000"}},
       "Reach a local app (target not specified). Approval allows broader computer access, "
       "subject to other permissions."},
      {{{"action", "local_http"}, {"port", 80.5}},
       "Reach a local app (target not specified). Approval allows broader computer access, "
       "subject to other permissions."},
      {{{"action", "local_http"}, {"port", 70000}},
       "Reach a local app (target not specified). Approval allows broader computer access, "
       "subject to other permissions."},
      {{{"action", "local_http"}, {"port", uint64_t{8080}}},
       "Reach an unknown local app on port 8080. Approval allows broader computer access, "
       "subject to other permissions."},
      {{{"action", "local_http"}, {"port", 65535.0}},
       "Reach an unknown local app on port 65535. Approval allows broader computer access, "
       "subject to other permissions."},
  };
  // Numbers that are no port: out of range, past 64 bits, or not whole.
  for (const json& port : {json(0), json(-1), json(65536.0), json(UINT64_MAX), json(1e300),
                           json(-0.0), json(true), json(nullptr)}) {
    json cmd = {{"action", "local_http"}, {"port", port}};
    EXPECT_EQ(agentAccessCommandDetail(*app_, "local_http", cmd),
              "Reach a local app (target not specified). Approval allows broader computer "
              "access, subject to other permissions.")
        << port;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(agentAccessCommandDetail(*app_, c.cmd["action"], c.cmd), c.want) << c.cmd;
  }
  EXPECT_EQ(agentAccessDetail("local_http"), "reach apps running on this computer");
}

TEST(GrantBudgetTest, WaitsTwentySecondsUnlessToldAndNeverAMinuteMore) {
  // Beyond the 64-bit range a number reads as the smallest integer: no wait of its own.
  struct Case {
    json ms;
    base::Duration want;
  } cases[] = {{json(), 20s},  {0, 20s},         {-5, 20s},    {0.5, 20s},
               {1500, 1500ms}, {1500.9, 1500ms}, {60000, 60s}, {90000, 60s},
               {"3000", 20s},  {1e19, 20s},      {-1e19, 20s}};
  for (const auto& c : cases) {
    json cmd = {{"wait_budget_ms", c.ms}};
    EXPECT_EQ(rizodivGrantBudget(cmd, 0s), c.want) << c.ms;
  }
  EXPECT_EQ(rizodivGrantBudget(json{{"wait_budget_ms", 50000}}, 10s), 10s);
}

}  // namespace
}  // namespace rizodiv::permissions
