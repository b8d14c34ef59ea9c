#include "rizodiv/permissions/grant_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "base/task_runner.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/approval_messages.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grants.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/prompt_store.h"
#include "testing/app_fixture.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kConversation[] = "0b9f2c4e-5d6a-4e7b-8c9d-0a1b2c3d4e5f";

class GrantPromptTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    grants->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard events(mu_);
      events_.emplace_back(name, payload);
    };
    grants->notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard events(mu_);
      notices_.emplace_back(title, body);
    };
  }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  size_t notices() {
    std::lock_guard lock(mu_);
    return notices_.size();
  }
  std::shared_ptr<grantPrompt> pending() {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    return grants->pending;
  }
  std::vector<LogEntry> entries(const std::string& action) {
    std::vector<LogEntry> out;
    for (const auto& e : GetLogs(*app_)) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  static grantRequester agent(const std::string& name = "Helper") {
    grantRequester who;
    who.Kind = "agent";
    who.AgentSlug = "helper";
    who.Name = name;
    return who;
  }
  // A command of an agent's cloud chat that nobody at this computer issued.
  static json cloudChatCommand() {
    return {{"action", "read_file"},
            {"requester",
             {{"kind", "agent"}, {"agent_slug", "helper"}, {"conversation_id", kConversation}}}};
  }
  void signIn(const std::string& token) {
    std::lock_guard lock(app_->mu);
    app_->server = "https://nimbrook.example";
    app_->token = token;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(GrantPromptTest, AnswersAtOnceWithoutPromptingWhenNothingMayBeAsked) {
  app_->overrides->grant("env_files", clock_.now() + 1h, 3600);
  grantRequester blocked = agent();
  blocked.AgentID = "a1";
  blocked.CompanyID = "c1";
  blocked.BlockedPrivileges = "sudo";

  struct Case {
    std::string name;
    std::string kind;
    grantRequester who;
    json cmd;
    grantOutcome want;
  } cases[] = {
      {"empty kind", "", agent(), json::object(), {}},
      {"master kind", "all", agent(), json::object(), {}},
      {"granted", "env_files", agent(), json::object(), {true, false, ""}},
      {"no prompt", "sudo", agent(), json{{"no_prompt", true}}, {}},
      {"blocked by policy", "sudo", blocked, json::object(), {false, false, "policy:sudo"}},
  };
  for (const auto& c : cases) {
    grantOutcome got = requestGrantPrompt(*app_, c.kind, {}, "x", 0s, c.who, &c.cmd, std::nullopt);
    EXPECT_EQ(got.approved, c.want.approved) << c.name;
    EXPECT_EQ(got.prompted, c.want.prompted) << c.name;
    EXPECT_EQ(got.id, c.want.id) << c.name;
  }
  EXPECT_EQ(pending(), nullptr);
  EXPECT_TRUE(events(kEventPermissionRequest).empty());
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(grantExtra(*app_, false, "policy:sudo")["code"], "request_forbidden");
}

TEST_F(GrantPromptTest, NothingIsAskedWhileSignedOutOrWhileTheAccountChanges) {
  {
    std::unique_lock signOut(app_->grantSession);
    auto got = std::async(std::launch::async, [&] {
                 return requestGrant(*app_, "sudo", "Helper", "x", 0s);
               }).get();
    EXPECT_FALSE(got.prompted);
  }
  app_->grantsSignedOut = true;
  EXPECT_FALSE(requestGrant(*app_, "sudo", "Helper", "x", 0s).prompted);
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(GrantPromptTest, ASignOutWaitingForTheSignInLockStopsNewPrompts) {
  // A command reads the sign-in; a sign-out queues behind it.
  std::shared_lock reader(app_->grantSession);
  std::atomic<bool> signingOut{false};
  std::atomic<bool> signedOut{false};
  std::thread signOut([&] {
    signingOut = true;
    std::unique_lock writer(app_->grantSession);
    signedOut = true;
  });
  // Until the sign-out is seen queueing (or long enough for it to be queued).
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (signingOut && !app_->grantSession.try_lock_shared()) break;
    if (signingOut) app_->grantSession.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(signedOut);

  grantOutcome got = requestGrant(*app_, "sudo", "Helper", "apt install x", 0s);
  EXPECT_FALSE(got.approved);
  EXPECT_FALSE(got.prompted);
  EXPECT_EQ(got.id, "");
  EXPECT_EQ(pending(), nullptr);
  EXPECT_TRUE(events(kEventPermissionRequest).empty());
  EXPECT_EQ(notices(), 0u);

  reader.unlock();
  signOut.join();
  EXPECT_TRUE(signedOut);
  // Once the sign-out is through, prompts are asked again.
  EXPECT_TRUE(requestGrant(*app_, "sudo", "Helper", "x", 0s).prompted);
}

TEST(GrantIDTest, IsAFreshLowerCaseVersion4UUID) {
  const std::string a = newGrantID(), b = newGrantID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_TRUE(isUUID(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST_F(GrantPromptTest, RaisesOnePromptAndTellsThePageAndTheDesktop) {
  grantOutcome first = requestGrant(*app_, "sudo", std::string(70, 'n'), "apt install x", 0s);
  ASSERT_TRUE(first.prompted);
  EXPECT_FALSE(first.approved);
  EXPECT_TRUE(isUUID(first.id));
  EXPECT_EQ(first.id, newGrantID().size() == 36 ? first.id : "");

  auto p = pending();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->agent, std::string(64, 'n'));
  EXPECT_EQ(p->options, (std::vector<int64_t>{300, 900, 3600, 14400, 86400}));
  EXPECT_EQ(grantExpiresIn(*app_, first.id), 120);
  EXPECT_EQ(grantExtra(*app_, true, first.id),
            (json{{"prompted", true}, {"approval_id", first.id}, {"expires_in_s", 120}}));
  auto shown = events(kEventPermissionRequest);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second["id"], first.id);
  EXPECT_EQ(shown[0].second["detail"], "apt install x");
  EXPECT_FALSE(shown[0].second.contains("can_remember_refusal")) << "offline prompt";
  EXPECT_EQ(notices(), 1u);

  // One question at a time, even for the same kind.
  EXPECT_FALSE(requestGrant(*app_, "sudo", "Other", "y", 0s).prompted);
  EXPECT_EQ(pending(), p);
}

TEST_F(GrantPromptTest, LabelsAndOptionsFollowTheRequester) {
  grantRequester external = agent("Outside");
  external.Audience = "external";
  ASSERT_TRUE(requestGrantWith(*app_, "sudo", {}, "", 0s, external).prompted);
  EXPECT_EQ(pending()->options, (std::vector<int64_t>{300, 900, 3600}));
  EXPECT_EQ(pending()->agent, "Outside (external agent)");
  resolveGrant(*app_, pending()->id, false, false, 0, kViaLocal, false);

  ASSERT_TRUE(requestGrantWith(*app_, "vault_use", {}, "", 0s, grantRequester{}).prompted);
  EXPECT_EQ(pending()->options, (std::vector<int64_t>{60}));
  EXPECT_EQ(pending()->agent, kUnnamedAgentLabel);
}

TEST_F(GrantPromptTest, CloudChatPromptsWaitUntilAnsweredOthersLive120Seconds) {
  json chat = cloudChatCommand();
  grantOutcome persistent = requestGrantFor(*app_, "sudo", "x", "d", 0s, chat);
  ASSERT_TRUE(persistent.prompted);
  EXPECT_EQ(pending()->expiresAt, base::TimePoint{});
  EXPECT_TRUE(pending()->cloudContinuation);
  EXPECT_EQ(clock_.pendingTimers(), 0u) << "no lifetime timer";
  EXPECT_EQ(grantExpiresIn(*app_, persistent.id), -1);
  EXPECT_EQ(grantExtra(*app_, true, persistent.id),
            (json{{"prompted", true}, {"approval_id", persistent.id}, {"persistent", true}}));
  resolveGrant(*app_, persistent.id, false, false, 0, kViaLocal, false);
  clearGrantCooldown(*app_, "sudo");

  json local = chat;
  local[std::string(kLaneKey)] = kLocalLaneMark;
  json inWindow = chat;
  inWindow[std::string(kInWindowKey)] = true;
  json user = chat;
  user["requester"]["kind"] = "user";
  for (const json& cmd : {local, inWindow, user}) {
    grantOutcome got = requestGrantFor(*app_, "sudo", "x", "d", 0s, cmd);
    ASSERT_TRUE(got.prompted) << cmd;
    EXPECT_EQ(grantExpiresIn(*app_, got.id), 120) << cmd;
    resolveGrant(*app_, got.id, false, false, 0, kViaLocal, false);
    clearGrantCooldown(*app_, "sudo");
  }
}

TEST_F(GrantPromptTest, AShortWaitLeavesThePromptOpenUntilItsTimerDeniesIt) {
  auto waiter = std::async(std::launch::async,
                           [&] { return requestGrant(*app_, "sudo", "Helper", "x", 45s); });
  // The lifetime timer and the waiter's own wait.
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  clock_.advance(45s);
  grantOutcome got = waiter.get();
  EXPECT_FALSE(got.approved);
  EXPECT_TRUE(got.prompted);
  ASSERT_NE(pending(), nullptr);
  EXPECT_FALSE(pending()->waiterActive);

  clock_.advance(75s);
  ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  EXPECT_EQ(pending(), nullptr);
  ASSERT_EQ(entries("grant_timeout").size(), 1u);
  EXPECT_EQ(entries("grant_timeout")[0].Status, "denied");
  EXPECT_EQ(events(kEventPermissionClosed).size(), 1u);
}

TEST_F(GrantPromptTest, ALongWaitTimesThePromptOutItselfAfterItsLifetime) {
  auto waiter = std::async(std::launch::async,
                           [&] { return requestGrant(*app_, "sudo", "Helper", "x", 300s); });
  ASSERT_TRUE(clock_.waitForTimers(1, 10s));
  EXPECT_EQ(clock_.pendingDeadlines().front() - clock_.now(), 120s);
  clock_.advance(120s);
  grantOutcome got = waiter.get();
  EXPECT_FALSE(got.approved);
  EXPECT_TRUE(got.prompted);
  EXPECT_EQ(pending(), nullptr);
  EXPECT_EQ(entries("grant_timeout").size(), 1u);
}

TEST_F(GrantPromptTest, AnApprovalWakesTheWaiterAndGrantsTheKindAndItsCompanions) {
  auto waiter = std::async(std::launch::async, [&] {
    return requestGrantWith(*app_, "agent:helper", {"rizodiv_control"}, "x", 45s, agent());
  });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  RespondGrantPrompt(*app_, pending()->id, 3600);
  grantOutcome got = waiter.get();
  EXPECT_TRUE(got.approved);
  EXPECT_TRUE(app_->overrides->isActive("agent:helper"));
  EXPECT_TRUE(app_->overrides->isActive("rizodiv_control"));
  EXPECT_EQ(
      *app_->overrides->expiryStrict("agent:helper"),
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count() +
          3600);
  ASSERT_EQ(entries("grant_local").size(), 1u);
  EXPECT_EQ(entries("grant_local")[0].Status, "ok");
  EXPECT_EQ(entries("grant_local")[0].Path, "agent:helper");
}

TEST_F(GrantPromptTest, AnApprovalThatClearedThePromptAsTheWaitRanOutIsTheWaitersAnswer) {
  // The approval has taken the prompt when the caller's wait runs out, and the
  // caller looks while the grant is still being saved (slowly, on a busy disk):
  // it is told of the approval, not of a refusal nobody gave.
  std::atomic<bool> slowSave{false};
  app_->overrides->attachStore({home + "/grants.json", [&]() -> std::string {
                                  if (!slowSave.exchange(false)) return "https://nimbrook.example";
                                  clock_.advance(46s);  // the caller's 45 s run out
                                  // Once the caller waits for the answer, the save
                                  // takes an hour more.
                                  (void)clock_.waitForTimers(1, 2s);
                                  clock_.advance(1h);
                                  return "https://nimbrook.example";
                                }});
  auto waiter = std::async(std::launch::async,
                           [&] { return requestGrant(*app_, "sudo", "Helper", "x", 45s); });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  slowSave = true;
  RespondGrantPrompt(*app_, pending()->id, 900);
  grantOutcome got = waiter.get();
  EXPECT_TRUE(got.approved);
  EXPECT_TRUE(got.prompted);
  EXPECT_FALSE(slowSave);
}

TEST_F(GrantPromptTest, TheAnswerIsLoggedBeforeItsWaiterWakes) {
  // The closing event is held until the waiter has looked at the log, so an
  // answer logged after the wake-up would be missing from what it saw.
  std::promise<size_t> seen;
  auto seenBy = seen.get_future().share();
  {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    grants->uiEvent = [seenBy](const std::string& name, const nlohmann::ordered_json&) {
      if (name == kEventPermissionClosed) seenBy.wait_for(10s);
    };
  }
  auto waiter = std::async(std::launch::async, [&] {
    grantOutcome got = requestGrantWith(*app_, "agent:helper", {}, "x", 45s, agent());
    seen.set_value(entries("grant_local").size());
    return got;
  });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  RespondGrantPrompt(*app_, pending()->id, 0);
  EXPECT_FALSE(waiter.get().approved);
  EXPECT_EQ(seenBy.get(), 1u);
}

TEST_F(GrantPromptTest, ConcurrentAnswersHaveExactlyOneWinner) {
  ASSERT_TRUE(requestGrant(*app_, "sudo", "Helper", "x", 0s).prompted);
  const std::string id = pending()->id;
  constexpr int kThreads = 16;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.wait();
      if (resolveGrant(*app_, id, i % 2 == 0, false, 900, i % 3 ? kViaLocal : kViaMobile, false)) {
        ++winners;
      }
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(events(kEventPermissionClosed).size(), 1u);
  EXPECT_EQ(entries("grant_local").size() + entries("grant_mobile").size(), 1u);
}

TEST_F(GrantPromptTest, SecondsAreNormalisedByWhereTheAnswerCameFrom) {
  grantPrompt p;
  p.options = grantOptions("sudo");
  grantPrompt ext;
  ext.options = {300, 900, 3600};
  ext.who = agent();
  ext.who.Audience = "external";
  struct Case {
    const grantPrompt* prompt;
    int64_t seconds;
    std::string via;
    int64_t want;
  } cases[] = {
      {&p, -1, kViaLocal, -1},         {&ext, -1, kViaLocal, 3600},    {&p, 1000, kViaMobile, 900},
      {&p, 100, kViaMobile, 100},      {&p, 0, kViaMobile, 900},       {&p, -1, kViaMobile, 900},
      {&p, 100000, kViaMobile, 86400}, {&p, 100000, kViaLocal, 86400}, {&p, 1000, kViaLocal, 1000},
      {&ext, 14400, kViaMobile, 3600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normaliseGrantSeconds(*c.prompt, c.seconds, c.via), c.want)
        << c.seconds << " via " << c.via;
  }
}

TEST_F(GrantPromptTest, AnswersStartCooldownsByKind) {
  auto raise = [&](const std::string& kind) { return requestGrant(*app_, kind, "H", "x", 0s); };
  auto answer = [&](bool approve) {
    resolveGrant(*app_, pending()->id, approve, false, 900, kViaLocal, false);
  };
  ASSERT_TRUE(raise("sudo").prompted);
  answer(false);
  EXPECT_FALSE(raise("sudo").prompted);
  clock_.advance(60s);
  ASSERT_TRUE(raise("sudo").prompted);
  answer(true);
  app_->overrides->revoke("sudo");
  EXPECT_TRUE(raise("sudo").prompted) << "an approval starts no cooldown";
  answer(true);

  // Browser control: 120 s, then 600 s, then 600 s after refusals; 20 s after an approval.
  for (base::Duration cooldown : {120s, 600s, 600s}) {
    ASSERT_TRUE(raise("browser_control").prompted);
    answer(false);
    clock_.advance(cooldown - 1s);
    EXPECT_FALSE(raise("browser_control").prompted);
    clock_.advance(1s);
  }
  ASSERT_TRUE(raise("browser_control").prompted);
  answer(true);
  app_->overrides->revoke("browser_control");
  clock_.advance(19s);
  EXPECT_FALSE(raise("browser_control").prompted);
  clock_.advance(1s);
  ASSERT_TRUE(raise("browser_control").prompted);
  answer(false);
  clock_.advance(120s);

  ASSERT_TRUE(raise("rizodiv_control").prompted);
  answer(true);
  app_->overrides->revoke("rizodiv_control");
  clock_.advance(299s);
  EXPECT_FALSE(raise("rizodiv_control").prompted);
  clock_.advance(1s);
  EXPECT_TRUE(raise("rizodiv_control").prompted);
}

TEST_F(GrantPromptTest, BadAnswersGrantNothing) {
  ASSERT_TRUE(requestGrant(*app_, "sudo", "H", "x", 0s).prompted);
  const std::string id = pending()->id;
  EXPECT_FALSE(resolveGrant(*app_, "unknown", true, false, 900, kViaLocal, false));

  // An approval waits out an update or an account change; a refusal does not.
  {
    std::lock_guard lock(app_->mu);
    app_->installingUpdate = true;
  }
  EXPECT_FALSE(resolveGrant(*app_, id, true, false, 900, kViaLocal, false));
  {
    std::lock_guard lock(app_->mu);
    app_->installingUpdate = false;
  }
  {
    std::unique_lock signOut(app_->grantSession);
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                   return resolveGrant(*app_, id, true, false, 900, kViaLocal, false);
                 }).get());
  }
  EXPECT_EQ(pending()->id, id);

  // Past its deadline plus 10 s, an approval is a timeout (the lifetime timer is
  // held back to stand for one that has not run yet).
  {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    grants->ttlTimer.cancel();
  }
  clock_.advance(131s);
  EXPECT_TRUE(resolveGrant(*app_, id, true, false, 900, kViaLocal, false));
  EXPECT_FALSE(app_->overrides->isActive("sudo"));
  EXPECT_EQ(entries("grant_timeout").size(), 1u);
}

TEST_F(GrantPromptTest, APhoneMayNotApproveAKeyUseButMayRefuseIt) {
  ASSERT_TRUE(requestGrantWith(*app_, "vault_use", {}, "key", 0s, agent()).prompted);
  const std::string id = pending()->id;
  onApprovalResponse(*app_, {{"id", id}, {"approve", true}, {"seconds", 60}});
  EXPECT_EQ(pending()->id, id);
  onApprovalResponse(*app_, {{"id", id}, {"approve", false}});
  EXPECT_EQ(pending(), nullptr);
  EXPECT_EQ(entries("grant_mobile").size(), 1u);
}

TEST_F(GrantPromptTest, SigningOutDeniesThePendingPrompt) {
  ASSERT_TRUE(requestGrant(*app_, "sudo", "H", "x", 0s).prompted);
  {
    std::unique_lock signIn(app_->grantSession);
    clearGrantSessionLocked(*app_);
  }
  EXPECT_EQ(pending(), nullptr);
  ASSERT_EQ(entries("grant_local").size(), 1u);
  EXPECT_EQ(entries("grant_local")[0].Status, "denied");
}

// --- The pending prompt store ---

TEST_F(GrantPromptTest, APersistentPromptSurvivesARestartOfTheSameSignIn) {
  signIn("token-1");
  const std::string path = home_.path() + "/pending-approval.json";
  loadPendingGrant(*app_, path);
  grantOutcome raised =
      requestGrantFor(*app_, "sudo", "x", "password=hunter2", 0s, cloudChatCommand());
  ASSERT_TRUE(raised.prompted);

  auto saved = base::readFileCapped(path, 1 << 20);
  ASSERT_TRUE(saved);
  json file = json::parse(*saved);
  EXPECT_EQ(file["credential_hash"], pendingCredential("token-1"));
  EXPECT_EQ(file["credential_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(file["prompt"]["ID"], raised.id);
  EXPECT_EQ(file["prompt"]["Detail"], "password=<redacted>");
  EXPECT_EQ(file["prompt"]["Who"]["ConversationID"], kConversation);
  EXPECT_TRUE(file["prompt"]["Also"].is_null());
  EXPECT_FALSE(file["prompt"]["RememberUncertain"]);

  // The same sign-in restores it with the same id; another token does not.
  for (const auto& [token, restored] :
       std::vector<std::pair<std::string, bool>>{{"token-1", true}, {"token-2", false}}) {
    auto restarted = NewApp(clock_);
    {
      std::lock_guard lock(restarted->mu);
      restarted->server = "https://nimbrook.example";
      restarted->token = token;
    }
    loadPendingGrant(*restarted, path);
    // The agent can still ask what became of it.
    json status = handleRequestAccessStatus(*restarted, {{"request_id", raised.id}});
    EXPECT_EQ(status["status"], restored ? "pending" : "unknown") << token;
    EXPECT_EQ(status.value("persistent", false), restored) << token;
    auto grants = restarted->ensureGrants();
    std::lock_guard lock(grants->mu);
    if (!restored) {
      EXPECT_EQ(grants->pending, nullptr) << token;
      continue;
    }
    ASSERT_NE(grants->pending, nullptr);
    EXPECT_EQ(grants->pending->id, raised.id);
    EXPECT_EQ(grants->pending->expiresAt, base::TimePoint{});
    EXPECT_EQ(grants->pending->options, grantOptions("sudo"));
    EXPECT_TRUE(grants->pending->remoteSent.load());
    EXPECT_TRUE(grants->pending->cloudContinuation);
  }

  // Answered, the file keeps no prompt.
  resolveGrant(*app_, raised.id, false, false, 0, kViaLocal, false);
  EXPECT_TRUE(json::parse(*base::readFileCapped(path, 1 << 20))["prompt"].is_null());
}

TEST_F(GrantPromptTest, OnlyPersistentPromptsOfASignedInAccountAreStored) {
  const std::string path = home_.path() + "/pending-approval.json";
  loadPendingGrant(*app_, path);
  // Signed out: the prompt is raised, but nothing may be written for it.
  ASSERT_TRUE(requestGrantFor(*app_, "sudo", "x", "d", 0s, cloudChatCommand()).prompted);
  auto status = persistPendingGrant(*app_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "pending request has no sign-in");
  EXPECT_FALSE(base::readFileCapped(path, 1 << 20));
  resolveGrant(*app_, pending()->id, false, false, 0, kViaLocal, false);
  clearGrantCooldown(*app_, "sudo");

  signIn("token-1");
  ASSERT_TRUE(requestGrant(*app_, "sudo", "H", "x", 0s).prompted);
  EXPECT_TRUE(json::parse(*base::readFileCapped(path, 1 << 20))["prompt"].is_null());
  EXPECT_EQ(pendingCredential(""), "");
}

TEST_F(GrantPromptTest, ASavedPromptIsRestoredOnlyWhenEveryPartOfItHolds) {
  signIn("token-1");
  const std::string path = home_.path() + "/pending-approval.json";
  loadPendingGrant(*app_, path);
  ASSERT_TRUE(requestGrantFor(*app_, "sudo", "x", "d", 0s, cloudChatCommand()).prompted);
  const json good = json::parse(*base::readFileCapped(path, 1 << 20));
  ASSERT_TRUE(good["prompt"].is_object());

  auto with = [&](const std::function<void(json&)>& change) {
    json file = good;
    change(file);
    return file;
  };
  struct Case {
    std::string name;
    json file;
    bool restored;
  } cases[] = {
      {"as saved", good, true},
      {"other server", with([](json& f) { f["server"] = "https://other.example"; }), false},
      {"other token", with([](json& f) { f["credential_hash"] = pendingCredential("t2"); }), false},
      {"no prompt", with([](json& f) { f["prompt"] = nullptr; }), false},
      {"person", with([](json& f) { f["prompt"]["Who"]["Kind"] = "user"; }), false},
      {"no slug", with([](json& f) { f["prompt"]["Who"]["AgentSlug"] = ""; }), false},
      {"id not a uuid", with([](json& f) { f["prompt"]["ID"] = "p1"; }), false},
      {"conversation not a uuid",
       with([](json& f) { f["prompt"]["Who"]["ConversationID"] = "c1"; }), false},
      {"master kind", with([](json& f) { f["prompt"]["Kind"] = "all"; }), false},
      {"key use", with([](json& f) { f["prompt"]["Kind"] = "vault_use"; }), false},
      {"unknown companion", with([](json& f) { f["prompt"]["Also"] = json::array({"made_up"}); }),
       false},
      {"uncertain remember", with([](json& f) { f["prompt"]["RememberUncertain"] = true; }), true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writePrivateFile(path, c.file.dump()));
    auto restarted = NewApp(clock_);
    {
      std::lock_guard lock(restarted->mu);
      restarted->server = "https://nimbrook.example";
      restarted->token = "token-1";
    }
    loadPendingGrant(*restarted, path);
    auto grants = restarted->ensureGrants();
    std::lock_guard lock(grants->mu);
    EXPECT_EQ(grants->pending != nullptr, c.restored) << c.name;
    if (c.restored) {
      EXPECT_EQ(grants->rememberUncertain.empty(), !c.file["prompt"]["RememberUncertain"]);
    }
  }
}

TEST(ValidPendingKindTest, RestoresOnlyKindsThatCanBeAskedAgain) {
  struct Case {
    std::string kind;
    bool valid;
  } cases[] = {
      {"sudo", true},
      {"all", false},
      {"vault_use", false},
      {"app:notes", false},
      {"agent:helper", true},
      {"agent:" + std::string(65, 'a'), false},
      {"agent:bad slug", false},
      {"local_app:3000", false},
      {"made_up", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPendingKind(c.kind), c.valid) << c.kind;
}

}  // namespace
}  // namespace rizodiv::permissions
