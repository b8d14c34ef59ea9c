#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_paths_testing.h"
#include "testing/cloud_fixture.h"

namespace rizodiv::account {
namespace {

using testing_peers::okReply;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kPortalPath[] = "/app/";
constexpr char kAppFrame[] = "frame-ancestors 'self' http://rizodiv.localhost";

json portalPage(int status, const std::string& csp) {
  json answer = {{"status", status}, {"body", "<html></html>"}};
  if (!csp.empty()) answer["headers"] = {{"Content-Security-Policy", csp}};
  return answer;
}
json policy(bool approvedHere) {
  return {{"device_id", "inst-1"},
          {"website_role", "full_access"},
          {"website_policy_version", 1},
          {"approval_status", approvedHere ? "approved" : "pending"},
          {"website_allowed", approvedHere}};
}

TEST(PortalFramingTest, OnlyTheAppPagesOwnOriginInFrameAncestorsCounts) {
  struct Case {
    std::vector<std::string> values;
    bool framable;
  } cases[] = {
      {{kAppFrame}, true},
      {{"default-src 'self'; FRAME-ANCESTORS http://rizodiv.localhost"}, true},
      {{"default-src *", "frame-ancestors http://rizodiv.localhost https://x.example"}, true},
      {{"frame-ancestors 'self'"}, false},
      {{"frame-ancestors *"}, false},
      {{"frame-ancestors http:"}, false},
      {{"frame-ancestors HTTP://RIZODIV.LOCALHOST"}, false},
      {{"frame-ancestors http://rizodiv.localhost/"}, false},
      {{"default-src http://rizodiv.localhost"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cspAllowsAppFrame(c.values), c.framable) << ::testing::PrintToString(c.values);
  }
}

TEST(PortalDecisionTest, TheTableChoosesCloudLocalOrNothing) {
  struct Case {
    bool signedIn, answered, framable, localUp;
    const char* mode;
    const char* reason;
    bool online;
  } cases[] = {
      {true, true, true, false, "cloud", "", true},
      {true, true, true, true, "cloud", "", true},
      {false, true, true, false, "none", "signed_out", true},
      {true, false, false, false, "none", "offline", false},
      {true, true, false, false, "none", "unframable", true},
      {true, false, false, true, "local", "offline", false},
      {true, true, false, true, "local", "unframable", true},
      {false, false, false, true, "none", "signed_out", false},
  };
  for (const auto& c : cases) {
    auto v = decidePortal(c.signedIn, c.answered, c.framable, c.localUp, "https://n.example/");
    EXPECT_EQ(v.mode, c.mode);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.online, c.online);
    EXPECT_EQ(v.cloudUrl, v.mode == "cloud" ? "https://n.example/app/dashboard" : "");
  }
}

class PortalCheckTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    signIn(deviceToken());
    cloud_.route("GET", kEventsPath, {okReply({{"events", json::array()}, {"last_event_id", 0}})});
    cloud_.route("GET", kPolicyPath, {okReply(policy(true))});
    cloud_.route("GET", kPortalPath, {portalPage(200, kAppFrame)});
  }
  PortalTargetView check() { return checkPortal(*app_, base::background()); }
  int targetEvents() {
    int n = 0;
    for (const auto& [name, payload] : uiEvents()) n += name == "portal:target";
    return n;
  }
};

TEST_F(PortalCheckTest, AFramableApprovedPortalIsShownAndTheWebsiteGateOverridesIt) {
  auto shown = check();
  EXPECT_EQ(shown.mode, "cloud");
  EXPECT_EQ(shown.cloudUrl, cloud_.server() + "/app/dashboard");
  EXPECT_TRUE(shown.online);
  EXPECT_EQ(shown.policy.deviceID, "inst-1");
  auto asked = httpCalls(kPortalPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["headers"]["user-agent"], "NimbrookRizodiv/portal-check");
  auto event = waitUIEvent("portal:target");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["mode"], "cloud");

  // A policy that is no longer approved leaves the cloud at once.
  cloud_.route("GET", kPolicyPath, {okReply(policy(false))});
  auto closed = check();
  EXPECT_EQ(closed.mode, "none");
  EXPECT_EQ(closed.reason, "website_approval");
  EXPECT_TRUE(closed.online);

  // A portal that refuses framing here, or answers with a redirect, is not shown.
  cloud_.route("GET", kPolicyPath, {okReply(policy(true))});
  for (const json& page : {portalPage(200, "frame-ancestors 'self'"), portalPage(302, "")}) {
    cloud_.route("GET", kPortalPath, {page});
    auto refused = check();
    EXPECT_EQ(refused.mode, "none");
    EXPECT_EQ(refused.reason, "unframable");
    EXPECT_TRUE(refused.online);
  }
  // Signed out the policy cannot be read.
  signIn("");
  auto out = check();
  EXPECT_EQ(out.reason, "website_approval");
  EXPECT_TRUE(out.online);
}

// The lane's redial signal cuts a dial or a wait short. The watch's first answer
// of a run redials a lane that waits to retry (its status still "connecting"),
// but not one making its dial (with the service up, that dial is the fresh
// one); later changes while online always post it.
TEST_F(PortalCheckTest, AnOnlineChangeRedialsTheLaneUnlessItsDialRuns) {
  for (const bool dialling : {false, true}) {
    SCOPED_TRACE(dialling ? "dialling" : "waiting to retry");
    {
      // A fresh watch, whose next answer is its first.
      std::lock_guard lock(app_->mu);
      app_->portal = std::make_shared<portalWatch>();
      app_->status = "connecting";
      app_->tunnelDialling = dialling;
    }
    ASSERT_EQ(check().mode, "cloud");
    EXPECT_EQ(app_->tunnelRedial.tryTake(), !dialling);
    ASSERT_EQ(check().mode, "cloud");
    EXPECT_FALSE(app_->tunnelRedial.tryTake()) << "no change, no redial";
    cloud_.route("GET", kPolicyPath, {okReply(policy(false))});
    ASSERT_EQ(check().mode, "none");
    EXPECT_TRUE(app_->tunnelRedial.tryTake());
    cloud_.route("GET", kPolicyPath, {okReply(policy(true))});
  }
}

// The check reads the headers only: a page whose body is slow to come (or
// large) is still an answer, and its policy still counts.
TEST_F(PortalCheckTest, APageWhoseBodyStallsIsStillAnAnswer) {
  json stalled = portalPage(200, kAppFrame);
  stalled.erase("body");
  stalled["stall_body"] = true;
  cloud_.route("GET", kPortalPath, {stalled});
  auto shown = check();
  EXPECT_EQ(shown.mode, "cloud");
  EXPECT_TRUE(shown.online);
}

TEST_F(PortalCheckTest, TheCloudIsLeftOnlyAtTheSecondMissInARow) {
  ASSERT_EQ(check().mode, "cloud");
  const int announced = targetEvents();
  cloud_.route("GET", kPortalPath, {portalPage(502, "")});
  auto first = check();
  EXPECT_EQ(first.mode, "cloud");
  EXPECT_EQ(targetEvents(), announced);
  // The second look is due 3 s later.
  EXPECT_TRUE(timerArmed(3s));
  clock_.advance(3s);
  auto second = check();
  EXPECT_EQ(second.mode, "none");
  EXPECT_EQ(second.reason, "offline");
  EXPECT_FALSE(second.online);
  EXPECT_EQ(targetEvents(), announced + 1);
  EXPECT_EQ(portalPeriod(*app_, second), 5s);
}

TEST_F(PortalCheckTest, PortalTargetAnswersTheStoredDecisionWhileFresh) {
  ASSERT_EQ(PortalTarget(*app_).mode, "cloud");
  clock_.advance(10s);
  ASSERT_EQ(PortalTarget(*app_).mode, "cloud");
  EXPECT_EQ(httpCalls(kPortalPath).size(), 1u);
  clock_.advance(6s);
  PortalTarget(*app_);
  EXPECT_EQ(httpCalls(kPortalPath).size(), 2u);
  // A sign-in change makes the next call decide anew.
  app_->portal->forget();
  PortalTarget(*app_);
  EXPECT_EQ(httpCalls(kPortalPath).size(), 3u);
  RecheckPortal(*app_);
  EXPECT_EQ(httpCalls(kPortalPath).size(), 4u);
}

}  // namespace
}  // namespace rizodiv::account
