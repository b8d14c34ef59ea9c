#include "rizodiv/permissions/approval_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "testing/cloud_fixture.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string thisHost() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

class ApprovalMessagesTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    grants->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard events(promptEventsMu_);
      promptEvents_.emplace_back(name, payload);
    };
    grants->notify = [](const std::string&, const std::string&) {};
  }

  void connect() {
    signIn(deviceToken(), "sales");
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
    ASSERT_TRUE(waitStatus("connected"));
  }
  // Tells the device that the cloud knows the privilege policy, and waits until
  // it took note.
  void policyReady() {
    ASSERT_TRUE(cloud_.send({{"type", "device.privilege_policy_ready"}}));
    ASSERT_TRUE(testing_peers::eventually([&] { return app_->policyReady.load(); }));
  }
  // The next message of `type` the service received.
  std::optional<json> received(const std::string& type) {
    auto event = cloud_.waitFor(
        [&](const json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == type;
        },
        10s);
    if (!event) return std::nullopt;
    return (*event)["json"];
  }
  size_t countReceived(const std::string& type) {
    size_t n = 0;
    for (const auto& e : cloud_.events()) {
      if (e.value("kind", "") == "message" && e["json"].is_object() &&
          e["json"].value("type", "") == type) {
        ++n;
      }
    }
    return n;
  }
  std::optional<nlohmann::ordered_json> promptEvent(const std::string& name) {
    std::lock_guard lock(promptEventsMu_);
    for (const auto& [n, payload] : promptEvents_) {
      if (n == name) return payload;
    }
    return std::nullopt;
  }
  std::shared_ptr<grantPrompt> pending() {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    return grants->pending;
  }
  static grantRequester policyAgent() {
    grantRequester who;
    who.Kind = "agent";
    who.AgentSlug = "helper";
    who.AgentID = "a1";
    who.CompanyID = "c1";
    who.Name = "Helper";
    who.Purpose = "tidy";
    who.ConversationTitle = "Chat";
    return who;
  }

  std::mutex promptEventsMu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> promptEvents_;
};

TEST_F(ApprovalMessagesTest, ApprovalRequestAndResolvedGoOutFieldByField) {
  connect();
  grantOutcome raised =
      requestGrantWith(*app_, "sudo", {"shell_access"}, "apt install x", 0s, policyAgent());
  ASSERT_TRUE(raised.prompted);
  auto request = received("device.approval_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (json{{"type", "device.approval_request"},
                            {"id", raised.id},
                            {"kind", "sudo"},
                            {"label", labelFor("sudo")},
                            {"risk", "high"},
                            {"agent", "Helper"},
                            {"hostname", thisHost()},
                            {"detail", "apt install x"},
                            {"options", json::array({300, 900, 3600, 14400, 86400})},
                            {"ttl_s", 120},
                            {"local_unlimited", true},
                            {"also", json::array({"shell_access"})},
                            {"requester",
                             {{"kind", "agent"},
                              {"agent_slug", "helper"},
                              {"agent_id", "a1"},
                              {"company_id", "c1"},
                              {"name", "Helper"},
                              {"purpose", "tidy"},
                              {"conversation_id", ""},
                              {"conversation_title", "Chat"},
                              {"audience", ""}}}}));
  EXPECT_TRUE(pending()->remoteSent.load());

  // The phone's 1000 s snap down to the 900 s offered.
  ASSERT_TRUE(cloud_.send({{"type", "device.approval_response"},
                           {"id", raised.id},
                           {"approve", true},
                           {"seconds", 1000.7}}));
  auto resolved = received("device.approval_resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (json{{"type", "device.approval_resolved"},
                             {"id", raised.id},
                             {"approved", true},
                             {"via", "mobile"},
                             {"seconds", 900},
                             {"resume_required", false}}));
  EXPECT_TRUE(app_->overrides->isActive("sudo"));
  EXPECT_TRUE(app_->overrides->isActive("shell_access"));
}

TEST_F(ApprovalMessagesTest, UnlimitedLocalApprovalIsSentAsNullSeconds) {
  connect();
  grantOutcome raised = requestGrant(*app_, "sudo", "Helper", "x", 0s);
  ASSERT_TRUE(received("device.approval_request"));
  RespondGrantPrompt(*app_, raised.id, -1);
  auto resolved = received("device.approval_resolved");
  ASSERT_TRUE(resolved);
  EXPECT_TRUE((*resolved)["seconds"].is_null());
  EXPECT_EQ((*resolved)["via"], "local");
}

TEST_F(ApprovalMessagesTest, PersistentKeyUseAndExternalPromptsShowTheirOwnFields) {
  connect();
  grantRequester external = policyAgent();
  external.Audience = "external";
  ASSERT_TRUE(requestGrantWith(*app_, "sudo", {}, "", 0s, external).prompted);
  auto request = received("device.approval_request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["local_unlimited"], false);
  EXPECT_EQ((*request)["options"], json({300, 900, 3600}));
  RespondGrantPrompt(*app_, pending()->id, 0);
  clearGrantCooldown(*app_, "sudo");

  ASSERT_TRUE(requestGrantWith(*app_, "vault_use", {}, "key", 0s, policyAgent()).prompted);
  request = received("device.approval_request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["options"], json::array());
  EXPECT_EQ((*request)["local_unlimited"], false);
  EXPECT_EQ(grantPromptPayload(*pending())["options"], json({60}));
  RespondGrantPrompt(*app_, pending()->id, 0);

  json chat = {{"action", "exec"},
               {"requester",
                {{"kind", "agent"},
                 {"agent_slug", "helper"},
                 {"conversation_id", "0b9f2c4e-5d6a-4e7b-8c9d-0a1b2c3d4e5f"}}}};
  ASSERT_TRUE(requestGrantFor(*app_, "sudo", "x", "d", 0s, chat).prompted);
  request = received("device.approval_request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["ttl_s"], 1);
  EXPECT_EQ((*request)["persistent"], true);
  nlohmann::ordered_json page = grantPromptPayload(*pending());
  EXPECT_EQ(page["expires_at"], -62135596800);
  EXPECT_EQ(page["persistent"], true);
  // Answered after nobody waits: the cloud carries the chat on.
  RespondGrantPrompt(*app_, pending()->id, 900);
  auto resolved = received("device.approval_resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["resume_required"], true);
}

TEST_F(ApprovalMessagesTest, VerifiedApprovalGoesThroughTheCloud) {
  connect();
  policyReady();
  ASSERT_TRUE(requestGrantWith(*app_, "sudo", {}, "x", 0s, policyAgent()).prompted);
  const std::string id = pending()->id;
  ASSERT_TRUE(received("device.approval_request"));
  auto shown = promptEvent(kEventPermissionRequest);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["can_remember_refusal"], true);
  EXPECT_EQ((*shown)["privilege_kind"], "sudo");
  EXPECT_TRUE(approvalNeedsServer(*app_, id));

  auto answer =
      std::async(std::launch::async, [&] { return RespondGrantPromptVerified(*app_, id, -1); });
  auto authorize = received("device.authorize_approval");
  ASSERT_TRUE(authorize);
  EXPECT_EQ(*authorize, (json{{"type", "device.authorize_approval"}, {"id", id}, {"seconds", -1}}));
  EXPECT_EQ(RespondGrantPromptVerified(*app_, id, 900), "busy");
  ASSERT_TRUE(cloud_.send(
      {{"type", "device.authorize_approval_result"}, {"id", id}, {"ok", true}, {"retry", false}}));
  EXPECT_EQ(answer.get(), "");
  EXPECT_EQ(pending(), nullptr);
  EXPECT_TRUE(app_->overrides->isActive("sudo"));
  EXPECT_EQ(RespondGrantPromptVerified(*app_, id, 900), "unavailable");
}

TEST_F(ApprovalMessagesTest, RememberedRefusalHoldsPhoneApprovalsUntilTheCloudAnswers) {
  connect();
  policyReady();
  ASSERT_TRUE(requestGrantWith(*app_, "sudo", {}, "x", 0s, policyAgent()).prompted);
  const std::string id = pending()->id;
  ASSERT_TRUE(received("device.approval_request"));

  auto remember =
      std::async(std::launch::async, [&] { return RespondGrantPromptRemember(*app_, id); });
  auto sent = received("device.remember_denial");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (json{{"type", "device.remember_denial"}, {"id", id}}));
  // While the outcome is open, the phone's approvals are held: the first is kept.
  onApprovalResponse(*app_, {{"id", id}, {"approve", true}, {"seconds", 300}});
  onApprovalResponse(*app_, {{"id", id}, {"approve", true}, {"seconds", 3600}});
  EXPECT_NE(pending(), nullptr);
  ASSERT_TRUE(cloud_.send(
      {{"type", "device.remember_denial_result"}, {"id", id}, {"ok", false}, {"retry", true}}));
  EXPECT_EQ(remember.get(), "uncertain");
  EXPECT_EQ(RespondGrantPromptVerified(*app_, id, 900), "uncertain");
  EXPECT_EQ(PendingGrantPrompt(*app_)["remember_uncertain"], true);

  // A late rejection releases the held approval.
  onRememberDenialResult(*app_, {{"id", id}, {"ok", false}, {"retry", false}});
  EXPECT_EQ(pending(), nullptr);
  EXPECT_TRUE(app_->overrides->isActive("sudo"));
  EXPECT_EQ(
      *app_->overrides->expiryStrict("sudo") -
          std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count(),
      300);
}

TEST_F(ApprovalMessagesTest, PrivilegePolicyOfTheCloudDecidesForLocalLaneAgents) {
  connect();
  policyReady();
  json cmd = {
      {"action", "exec"},
      {std::string(kLaneKey), kLocalLaneMark},
      {"requester",
       {{"kind", "agent"}, {"agent_slug", "helper"}, {"agent_id", "a1"}, {"company_id", "c1"}}}};
  auto asked = std::async(std::launch::async,
                          [&] { return requestGrantFor(*app_, "sudo", "x", "d", 0s, cmd); });
  auto query = received("device.privilege_policy_query");
  ASSERT_TRUE(query);
  const std::string qid = (*query)["id"];
  EXPECT_TRUE(isUUID(qid));
  EXPECT_EQ(*query, (json{{"type", "device.privilege_policy_query"},
                          {"id", qid},
                          {"agent_id", "a1"},
                          {"company_id", "c1"},
                          {"agent_slug", "helper"}}));
  ASSERT_TRUE(cloud_.send({{"type", "device.privilege_policy_result"},
                           {"id", qid},
                           {"ok", true},
                           {"blocked_privileges", json::array({7, "sudo"})}}));
  grantOutcome got = asked.get();
  EXPECT_FALSE(got.prompted);
  EXPECT_EQ(got.id, "policy:sudo");

  // No answer within 5 s: the requester's own (empty) list decides.
  asked = std::async(std::launch::async,
                     [&] { return requestGrantFor(*app_, "sudo", "x", "d", 0s, cmd); });
  ASSERT_TRUE(received("device.privilege_policy_query"));
  ASSERT_TRUE(timerArmed(5s));
  clock_.advance(5s);
  got = asked.get();
  EXPECT_TRUE(got.prompted);
  EXPECT_FALSE(pending()->policyServer);
}

TEST_F(ApprovalMessagesTest, RacingAnswersSendOneResolvedMessage) {
  connect();
  ASSERT_TRUE(requestGrant(*app_, "sudo", "Helper", "x", 0s).prompted);
  const std::string id = pending()->id;
  ASSERT_TRUE(received("device.approval_request"));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      if (resolveGrant(*app_, id, i % 2 == 0, false, 300, kViaLocal, false)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(received("device.approval_resolved"));
  // Anything more would have been queued before the first was seen.
  ASSERT_TRUE(writesSettled());
  EXPECT_EQ(countReceived("device.approval_resolved"), 1u);
}

}  // namespace
}  // namespace rizodiv::permissions
