#include "rizodiv/permissions/access_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/task_runner.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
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

constexpr char kDeniedHint[] =
    "The owner did not approve this. Do not ask again for the same thing; tell them what you "
    "needed and why.";

TEST(AccessKindTest, ResolvesCatalogKindsAndAliasesOnly) {
  struct Case {
    const char* text;
    const char* want;  // null: not requestable
  } cases[] = {
      {"Shell ", "shell_access"},
      {"shell_access", "shell_access"},
      {" SCREEN", "rizodiv_control"},
      {"rizodiv", "rizodiv_control"},
      {"browser", "browser_control"},
      {"Sudo", "sudo"},
      {"all", nullptr},
      {"ALL", nullptr},
      {"app:x", nullptr},
      {"vault_use", nullptr},
      {"local_app:80", nullptr},
      {"agent:helper", nullptr},
      {"", nullptr},
      {"shell access", nullptr},
  };
  for (const auto& c : cases) {
    auto got = resolveAccessKind(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(AccessKindTest, ListsTheNineteenRequestableKindsSorted) {
  std::vector<std::string> want = {
      "browser_control", "browser_data",  "browser_js",      "cloud_creds",     "destructive_rm",
      "disk_write",      "env_files",     "etc_system",      "keychain",        "messaging",
      "pipe_to_shell",   "reverse_shell", "rizodiv_control", "secret_filename", "shell_access",
      "ssh_keys",        "sudo",          "system_firmware", "wallets"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(accessKindNames(), want);
}

TEST(AccessTextTest, DurationsReadAsPeopleSayThem) {
  struct Case {
    int64_t seconds;
    const char* want;
  } cases[] = {{90, "90 seconds"}, {120, "2 minutes"}, {86400, "24 hours"},  {3600, "1 hour"},
               {61, "61 seconds"}, {60, "1 minute"},   {5400, "90 minutes"}, {1, "1 second"}};
  for (const auto& c : cases) EXPECT_EQ(humanSeconds(c.seconds), c.want) << c.seconds;
}

TEST(AccessTextTest, WaitIsClampedAndNeedsANumber) {
  struct Case {
    json value;
    int64_t want;
  } cases[] = {{100, 45},
               {-3, 0},
               {"10", 0},
               {12.9, 12},
               {true, 0},
               {json(), 0},
               {45, 45},
               // Past the signed range: the longest wait, not a wrapped negative one.
               {json(18446744073709551615ULL), 45},
               {1e300, 45}};
  for (const auto& c : cases) {
    json cmd = {{"wait_s", c.value}};
    EXPECT_EQ(accessWait(cmd), std::chrono::seconds(c.want)) << c.value;
  }
  EXPECT_EQ(accessWait(json::object()), 0s);
}

TEST(AccessLedgerTest, SettlesOnceAndRemembersOnlyADenial) {
  struct Case {
    bool approve;
    bool remembered;
    const char* via;
    const char* status;
    bool wantRemembered;
  } cases[] = {
      {true, false, kViaLocal, "approved", false},   {true, true, kViaMobile, "approved", false},
      {false, false, kViaLocal, "denied", false},    {false, true, kViaMobile, "denied", true},
      {false, false, kViaTimeout, "expired", false},
  };
  for (const auto& c : cases) {
    accessLedger ledger;
    grantPrompt prompt;
    prompt.id = "p";
    prompt.kind = "agent:helper";
    prompt.also = {"rizodiv_control"};
    ledger.open(prompt);
    auto opened = ledger.get("p");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, "pending");
    EXPECT_EQ(opened->privilegeKind, "rizodiv_control");
    EXPECT_FALSE(opened->done->fired());

    ledger.close("p", c.approve, c.remembered, 60, c.via, false);
    ledger.close("p", !c.approve, !c.remembered, 60, kViaLocal, false);  // too late
    ledger.close("other", true, false, 60, kViaLocal, false);            // unknown id
    auto got = ledger.get("p");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status) << c.via;
    EXPECT_EQ(got->remembered, c.wantRemembered) << c.via;
    EXPECT_EQ(got->via, c.via);
    EXPECT_TRUE(opened->done->fired()) << "the copy shares the signal";
    EXPECT_FALSE(ledger.get("other"));
  }
}

TEST(AccessLedgerTest, KeepsTheLast64Prompts) {
  accessLedger ledger;
  for (int i = 0; i < 65; ++i) {
    grantPrompt prompt;
    prompt.id = "p" + std::to_string(i);
    prompt.kind = "sudo";
    ledger.open(prompt);
  }
  EXPECT_FALSE(ledger.get("p0"));
  EXPECT_TRUE(ledger.get("p1"));
  EXPECT_TRUE(ledger.get("p64"));
}

class AccessRequestTest : public testing_peers::AppFixture {
 protected:
  std::shared_ptr<grantPrompt> pending() {
    auto grants = app_->ensureGrants();
    std::lock_guard lock(grants->mu);
    return grants->pending;
  }
  static json request(const std::string& kind, const std::string& reason = "to fix the build") {
    return {{"action", "request_access"},
            {"kind", kind},
            {"reason", reason},
            {"requester", {{"kind", "agent"}, {"agent_slug", "helper"}, {"name", "Helper"}}}};
  }
  json status(const std::string& id, json wait = json()) {
    json cmd = {{"action", "request_access_status"}, {"request_id", id}};
    if (!wait.is_null()) cmd["wait_s"] = wait;
    return handleRequestAccessStatus(*app_, cmd);
  }
  int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
        .count();
  }
};

TEST_F(AccessRequestTest, RefusesKindsThatCannotBeRequested) {
  for (const char* kind : {"all", "app:x", "vault_use", "local_app:80"}) {
    json got = handleRequestAccess(*app_, request(kind));
    EXPECT_EQ(got["code"], "bad_kind") << kind;
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error"], std::string("Unknown or not requestable kind \"") + kind + "\".");
    EXPECT_EQ(got["kinds"], json(accessKindNames()));
    EXPECT_EQ(got["kinds"].size(), 19u);
  }
  // 60 code points, two bytes each: the quote keeps the first 40.
  std::string longKind;
  for (int i = 0; i < 60; ++i) longKind += "\xC3\xA9";
  json got = handleRequestAccess(*app_, request(longKind));
  EXPECT_EQ(got["error"], "Unknown or not requestable kind \"" + longKind.substr(0, 80) + "\".");
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(AccessRequestTest, ABlankReasonIsRefusedEvenForAValidKind) {
  json got = handleRequestAccess(*app_, request("shell", "  \t "));
  EXPECT_EQ(got, (json{{"ok", false},
                       {"code", "reason_required"},
                       {"error",
                        "Say in plain words what you need this for; the owner reads it before "
                        "answering."}}));
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(AccessRequestTest, AnActiveGrantAnswersApprovedWithoutAPromptEvenWithNoPrompt) {
  app_->overrides->grant("all", clock_.now() + 1h, 3600);
  json cmd = request("sudo");
  cmd["no_prompt"] = true;
  EXPECT_EQ(handleRequestAccess(*app_, cmd), (json{{"ok", true},
                                                   {"status", "approved"},
                                                   {"kind", "sudo"},
                                                   {"request_id", ""},
                                                   {"expires_at", unixNow() + 3600}}));
  // "all" never stands in for shell access.
  json shell = handleRequestAccess(*app_, [&] {
    json c = request("Shell ");
    c["no_prompt"] = true;
    return c;
  }());
  EXPECT_EQ(shell["code"], "grant_required_no_prompt");
  EXPECT_EQ(shell["prompted"], false);
  EXPECT_EQ(shell["error"],
            "This request needs the person's permission, and this request asked not to raise a "
            "prompt.");
  app_->overrides->grant("shell_access", clock_.now() + 2h, 7200);
  EXPECT_EQ(handleRequestAccess(*app_, request("shell"))["expires_at"], unixNow() + 7200);
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(AccessRequestTest, NoPromptLanesAndDiscoveryCallsRaiseNothing) {
  json offload = request("sudo");
  offload["lane"] = "offload";
  json got = handleRequestAccess(*app_, offload);
  EXPECT_EQ(got["code"], "grant_required_no_prompt");
  EXPECT_EQ(got["prompted"], false);
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(AccessRequestTest, ABlockedPrivilegeIsRefusedOnTheCloudLaneOnly) {
  json cmd = request("sudo");
  cmd["requester"]["agent_id"] = "a1";
  cmd["requester"]["company_id"] = "c1";
  cmd["requester"]["blocked_privileges"] = {"sudo"};
  EXPECT_EQ(handleRequestAccess(*app_, cmd),
            (json{{"ok", false},
                  {"status", "denied"},
                  {"prompted", false},
                  {"code", "request_forbidden"},
                  {"final", true},
                  {"kind", "sudo"},
                  {"error",
                   "The owner disabled further requests for this privilege. Do not ask again."}}));
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(AccessRequestTest, RaisesOnePromptAndReportsItUntilAnswered) {
  json cmd = request("shell");
  cmd["seconds"] = 5400;
  json got = handleRequestAccess(*app_, cmd);
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->kind, "shell_access");
  EXPECT_EQ(prompt->detail, "to fix the build (asks for 90 minutes)");
  EXPECT_EQ(got, (json{{"ok", true},
                       {"request_id", prompt->id},
                       {"status", "pending"},
                       {"kind", "shell_access"},
                       {"expires_in_s", 120},
                       {"hint",
                        "The owner has been asked. Call device_request_access_status with this "
                        "request_id to wait for the answer; do not send a new request."}}));

  // The same kind again reports the waiting prompt; another kind is busy.
  clock_.advance(20s);
  json again = handleRequestAccess(*app_, request("shell_access"));
  EXPECT_EQ(again["request_id"], prompt->id);
  EXPECT_EQ(again["expires_in_s"], 100);
  EXPECT_EQ(
      handleRequestAccess(*app_, request("sudo")),
      (json{{"ok", false},
            {"code", "busy"},
            {"error", "The owner is answering another request right now. Try again in a minute."},
            {"status", "busy"}}));

  RespondGrantPrompt(*app_, prompt->id, 900);
  EXPECT_EQ(status(prompt->id), (json{{"ok", true},
                                      {"request_id", prompt->id},
                                      {"status", "approved"},
                                      {"kind", "shell_access"},
                                      {"expires_at", unixNow() + 900}}));
}

TEST_F(AccessRequestTest, AskedDurationsAreShownAndCappedAtOneDay) {
  struct Case {
    json seconds;
    const char* detail;
  } cases[] = {{90000, "why (asks for 24 hours)"},
               {3600, "why (asks for 1 hour)"},
               {61, "why (asks for 61 seconds)"},
               {0, "why"},
               {"600", "why"}};
  for (const auto& c : cases) {
    json cmd = request("sudo", " why ");
    cmd["seconds"] = c.seconds;
    handleRequestAccess(*app_, cmd);
    auto prompt = pending();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->detail, c.detail);
    resolveGrant(*app_, prompt->id, false, false, 0, kViaLocal, false);
    clearGrantCooldown(*app_, "sudo");
  }
}

TEST_F(AccessRequestTest, ARefusedKindCoolsDownAndReportsFinalDenial) {
  handleRequestAccess(*app_, request("sudo"));
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  RespondGrantPrompt(*app_, prompt->id, 0);
  EXPECT_EQ(status(prompt->id), (json{{"ok", true},
                                      {"request_id", prompt->id},
                                      {"status", "denied"},
                                      {"kind", "sudo"},
                                      {"final", true},
                                      {"hint", kDeniedHint}}));
  EXPECT_EQ(handleRequestAccess(*app_, request("sudo")),
            (json{{"ok", false},
                  {"code", "cooldown"},
                  {"error",
                   "The owner was asked for this a moment ago and it was not approved. Do not ask "
                   "again; tell them what you needed instead."},
                  {"status", "denied"},
                  {"final", true}}));
}

TEST_F(AccessRequestTest, ARememberedDenialNamesThePrivilegeEverywhere) {
  grantRequester who;
  who.Kind = "agent";
  who.AgentSlug = "helper";
  grantOutcome got = requestGrantWith(*app_, "agent:helper", {"rizodiv_control"}, "x", 0s, who);
  ASSERT_TRUE(got.prompted);
  resolveGrant(*app_, got.id, false, true, 0, kViaMobile, false);
  json s = status(got.id);
  EXPECT_EQ(s["status"], "denied");
  EXPECT_EQ(s["final"], true);
  EXPECT_EQ(s["code"], "request_forbidden");
  EXPECT_EQ(s["kind"], "rizodiv_control");
  EXPECT_EQ(s["hint"], "The owner disabled further requests for this privilege. Do not ask again.");
  // A refusal that reports the same prompt tells the agent to stop asking.
  EXPECT_EQ(grantExtra(*app_, true, got.id),
            (json{{"prompted", false},
                  {"code", "request_forbidden"},
                  {"final", true},
                  {"kind", "rizodiv_control"},
                  {"error",
                   "The owner disabled further requests for this privilege. Do not ask again."}}));
}

TEST_F(AccessRequestTest, ATimedOutPromptIsExpiredWithThePlainHint) {
  handleRequestAccess(*app_, request("sudo"));
  auto prompt = pending();
  ASSERT_NE(prompt, nullptr);
  clock_.advance(120s);
  ASSERT_TRUE(base::waitForSpawnedTasks(10s));
  json s = status(prompt->id);
  EXPECT_EQ(s["status"], "expired");
  EXPECT_EQ(s["final"], true);
  EXPECT_EQ(s["hint"], kDeniedHint);
  EXPECT_FALSE(s.contains("code"));
}

TEST_F(AccessRequestTest, ARequestWaitsForTheAnswerUpToItsWait) {
  json cmd = request("sudo");
  cmd["wait_s"] = 100;
  auto waiter = std::async(std::launch::async, [&] { return handleRequestAccess(*app_, cmd); });
  // The lifetime timer and the 45 s wait.
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  EXPECT_EQ(clock_.pendingDeadlines().front() - clock_.now(), 45s);
  RespondGrantPrompt(*app_, pending()->id, 300);
  json got = waiter.get();
  EXPECT_EQ(got["status"], "approved");
  EXPECT_EQ(got["expires_at"], unixNow() + 300);
}

TEST_F(AccessRequestTest, AStatusRequestWaitsOnTheAnswer) {
  json first = handleRequestAccess(*app_, request("sudo"));
  const std::string id = first["request_id"];
  // Passes without an answer: still pending.
  auto timedOut = std::async(std::launch::async, [&] { return status(id, 5); });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  clock_.advance(5s);
  EXPECT_EQ(timedOut.get()["status"], "pending");

  auto answered = std::async(std::launch::async, [&] { return status(id, 100); });
  ASSERT_TRUE(clock_.waitForTimers(2, 10s));
  RespondGrantPrompt(*app_, id, 0);
  EXPECT_EQ(answered.get()["status"], "denied");
}

TEST_F(AccessRequestTest, UnknownAndDroppedIdsAnswerUnknown) {
  json want = {{"ok", true},
               {"status", "unknown"},
               {"request_id", "nope"},
               {"hint",
                "This app has no such request (it may predate a restart). Send a new one if you "
                "still need it."}};
  EXPECT_EQ(status("nope"), want);

  std::string first;
  for (int i = 0; i < 65; ++i) {
    grantOutcome got = requestGrant(*app_, "env_files", "Helper", "x", 0s);
    ASSERT_TRUE(got.prompted) << i;
    if (i == 0) first = got.id;
    resolveGrant(*app_, got.id, true, false, 300, kViaLocal, false);
    app_->overrides->revoke("env_files");
  }
  EXPECT_EQ(status(first)["status"], "unknown");
}

TEST_F(AccessRequestTest, APersistentPromptReportsNoExpiry) {
  json cmd = request("sudo");
  cmd["requester"]["conversation_id"] = "0b9f2c4e-5d6a-4e7b-8c9d-0a1b2c3d4e5f";
  json got = handleRequestAccess(*app_, cmd);
  EXPECT_EQ(got["status"], "pending");
  EXPECT_EQ(got["persistent"], true);
  EXPECT_FALSE(got.contains("expires_in_s"));
  EXPECT_EQ(status(got["request_id"])["persistent"], true);
}

}  // namespace
}  // namespace rizodiv::permissions
