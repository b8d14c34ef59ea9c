#include "rizodiv/account/website_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/private_file.h"
#include "base/websocket.h"
#include "internal/deployment/deployment.h"
#include "platform/machine_id.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_paths_testing.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/portal_handoff.h"
#include "rizodiv/account/website_events.h"
#include "testing/cloud_fixture.h"

namespace rizodiv::account {
namespace {

using testing_peers::okReply;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_peers::unsignedToken;

constexpr char kRetirePath[] = "/api/device/retire-website-sessions";
constexpr char kSessionPath[] = "/api/auth/rizodiv-session";


json approved(const std::string& device = "inst-1", int64_t version = 3) {
  return {{"name", "Desk"},         {"description", "at home"},   {"device_id", device},
          {"website_role", "full_access"}, {"website_policy_version", version},
          {"approval_status", "approved"}, {"requested_role", ""}, {"website_allowed", true}};
}

class WebsitePolicyTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    signIn(deviceToken());
    cloud_.route("GET", kEventsPath, {okReply({{"events", json::array()}, {"last_event_id", 0}})});
  }
  // A web session token of account `sub` scoped to `device` at `version`.
  std::string webToken(const std::string& device, int64_t version, const std::string& sub = "u1",
                       int64_t lifetime = 86400) {
    json claims = {{"sub", sub}, {"exp", unixNow() + lifetime}};
    if (!device.empty()) {
      claims["rizodiv_device_id"] = device;
      claims["rizodiv_policy_version"] = version;
    }
    return unsignedToken(claims.dump());
  }
  std::shared_ptr<cloudWebSession> session(const std::string& token) {
    auto s = std::make_shared<cloudWebSession>();
    s->token = token;
    s->user = {{"id", "u1"}, {"email", "p@example.com"}};
    return s;
  }
  void holdSession(std::shared_ptr<cloudWebSession> s) {
    std::lock_guard lock(app_->mu);
    app_->cloudWeb = std::move(s);
    app_->cloudWebServer = deployment::Current().NormalizeServer(app_->server);
  }
  std::shared_ptr<cloudWebSession> heldSession() {
    std::lock_guard lock(app_->mu);
    return app_->cloudWeb;
  }
  bool gateOpen() {
    std::lock_guard lock(app_->mu);
    return websiteAllowedLocked(*app_);
  }
  WebsitePolicyView refresh() { return refreshWebsitePolicy(*app_, base::background()); }
};

TEST(WebsitePathSegmentTest, EscapesEverythingThatWouldEndOrSplitTheSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"inst-1_a.b~c", "inst-1_a.b~c"},
      {"a;b,c", "a%3Bb%2Cc"},
      {"../x/y?z#w", "..%2Fx%2Fy%3Fz%23w"},
      {"$&+:=@", "$&+:=@"},
      {"é ", "%C3%A9%20"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(websitePathSegment(in), want) << in;
}

TEST_F(WebsitePolicyTest, TheGateOpensOnlyForAFreshApprovedPolicyWithARoleAndAnInstallation) {
  struct Case {
    const char* name;
    json wire;
    bool open;
  } cases[] = {
      {"approved", approved(), true},
      {"device_only", [] { auto w = approved(); w["website_role"] = "device_only"; return w; }(),
       false},
      {"no installation", [] { auto w = approved(); w["device_id"] = ""; return w; }(), false},
      {"pending", [] { auto w = approved(); w["approval_status"] = "pending"; return w; }(), false},
      {"not allowed", [] { auto w = approved(); w["website_allowed"] = false; return w; }(), false},
  };
  for (const auto& c : cases) {
    // A file of an earlier run would fill in the missing installation.
    ::unlink(websiteInstallationPath().c_str());
    cloud_.route("GET", kPolicyPath, {okReply(c.wire)});
    refresh();
    EXPECT_EQ(gateOpen(), c.open) << c.name;
  }
  // A policy goes stale: 19 s later still open, 21 s later closed.
  cloud_.route("GET", kPolicyPath, {okReply(approved())});
  refresh();
  clock_.advance(19s);
  EXPECT_TRUE(gateOpen());
  clock_.advance(2s);
  EXPECT_FALSE(gateOpen());

  // While the connected socket was acknowledged with revocation pushes, the policy
  // holds up to 360 s.
  ASSERT_EQ(Connect(*app_, cloud_.server(), {}, ""), "");
  ASSERT_TRUE(waitStatus("connected"));
  std::shared_ptr<base::WebSocketConn> conn;
  {
    std::lock_guard lock(app_->mu);
    conn = app_->conn;
  }
  ASSERT_TRUE(conn);
  markCloudAckedRevoke(*app_, conn, /*revokeHangup=*/false);
  EXPECT_FALSE(gateOpen());
  markCloudAckedRevoke(*app_, conn, /*revokeHangup=*/true);
  EXPECT_TRUE(gateOpen());
  // The policy's age moves rather than the clock, whose advance would also run the
  // lane's ping deadlines.
  auto ageBy = [&](base::Duration age) {
    std::lock_guard lock(app_->mu);
    app_->websitePolicyChecked = clock_.now() - age;
  };
  ageBy(359s);
  EXPECT_TRUE(gateOpen());
  ageBy(361s);
  EXPECT_FALSE(gateOpen());
}

TEST_F(WebsitePolicyTest, RefreshFillsTheInstallationAndAnswersFailuresAsNotAllowed) {
  cloud_.route("GET", kPolicyPath, {okReply(approved("inst-9"))});
  auto first = refresh();
  EXPECT_EQ(first.approvalURL, cloud_.server() + "/app/rizodiv-installations/inst-9");
  auto calls = httpCalls(kPolicyPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + deviceToken());
  EXPECT_EQ(calls[0]["headers"]["content-type"], "application/json");

  // An answer without the installation takes the one last seen on this server.
  json bare = approved("");
  bare.erase("name");
  cloud_.route("GET", kPolicyPath, {okReply(bare)});
  auto filled = refresh();
  EXPECT_EQ(filled.deviceID, "inst-9");
  EXPECT_EQ(filled.name, "Desk");

  // On another server it stays empty, and the name falls back to the host name.
  std::ofstream(websiteInstallationPath()) << R"({"server":"https://elsewhere.example",)"
                                           << R"("device_id":"x","name":"X","description":""})";
  auto unknown = refresh();
  EXPECT_EQ(unknown.deviceID, "");
  EXPECT_EQ(unknown.name, platform::hostName());
  EXPECT_EQ(unknown.approvalURL, cloud_.server() + "/app/rizodiv-installations/");

  struct Case {
    json answer;
    std::string error;
  } failures[] = {
      {{{"status", 403}, {"json", {{"detail", "Not yours"}}}}, "Not yours (403 Forbidden)"},
      {{{"status", 409}, {"json", {{"detail", {{"error", "Busy here"}}}}}},
       "Busy here (409 Conflict)"},
      {{{"status", 503}, {"body", "down"}}, "Website approval unavailable: 503 Service Unavailable"},
      {{{"status", 502}, {"body", std::string((size_t{1} << 20) + 100, 'z')}},
       "Website approval unavailable: 502 Bad Gateway"},
      {okReply({{"website_allowed", "yes"}}), "the website policy has a field of the wrong type"},
  };
  for (const auto& c : failures) {
    cloud_.route("GET", kPolicyPath, {c.answer});
    auto failed = refresh();
    EXPECT_EQ(failed.error, c.error);
    EXPECT_EQ(failed.role, "device_only");
    EXPECT_EQ(failed.approvalStatus, "pending");
    EXPECT_FALSE(gateOpen());
  }
  // Signed out: nothing is sent.
  signIn("");
  const size_t sent = httpCalls(kPolicyPath).size();
  EXPECT_EQ(refresh().error, kWebsiteSignInFirst);
  EXPECT_EQ(httpCalls(kPolicyPath).size(), sent);
}

TEST_F(WebsitePolicyTest, RefreshKeepsOnlyASessionScopedToTheCurrentPolicy) {
  cloud_.route("GET", kPolicyPath, {okReply(approved("inst-1", 3))});
  struct Case {
    const char* name;
    std::string token;
    bool kept;
  } cases[] = {
      {"matching", webToken("inst-1", 3), true},
      {"other installation", webToken("inst-2", 3), false},
      {"older policy", webToken("inst-1", 2), false},
  };
  for (const auto& c : cases) {
    auto s = session(c.token);
    holdSession(s);
    ASSERT_TRUE(storeCloudWeb(cloud_.server(), s.get()));
    clearUIEvents();
    refresh();
    EXPECT_EQ(heldSession() == s, c.kept) << c.name;
    EXPECT_EQ(::access(cloudWebPath().c_str(), F_OK) == 0, c.kept) << c.name;
    bool announced = false;
    for (const auto& [name, payload] : uiEvents()) announced |= name == "website:policy";
    // The first refresh announces the new policy; a drop is announced every time.
    if (!c.kept) {
      EXPECT_TRUE(announced) << c.name;
    }
  }
}

TEST_F(WebsitePolicyTest, RevocationClosesOnlyForThisInstallationAndANewerPolicy) {
  cloud_.route("GET", kPolicyPath, {okReply(approved("inst-1", 5))});
  struct Case {
    const char* name;
    json event;
    bool closes;
  } cases[] = {
      {"approved event", {{"event", "approved"}, {"device_id", "inst-1"}}, false},
      {"other installation", {{"event", "revoked"}, {"device_id", "inst-2"}}, false},
      {"older version",
       {{"event", "revoked"}, {"device_id", "inst-1"}, {"website_policy_version", 4}},
       false},
      {"same version denied",
       {{"event", "denied"}, {"device_id", "inst-1"}, {"website_policy_version", 5}},
       true},
      {"no version", {{"event", "revoked"}, {"device_id", "inst-1"}}, true},
      {"version as text", {{"event", "revoked"}, {"device_id", "inst-1"},
                           {"website_policy_version", "1"}}, true},
  };
  for (const auto& c : cases) {
    refresh();
    holdSession(session(webToken("inst-1", 5)));
    ASSERT_TRUE(gateOpen());
    closeWebsiteForRevocation(*app_, c.event);
    EXPECT_EQ(!gateOpen(), c.closes) << c.name;
    EXPECT_EQ(heldSession() == nullptr, c.closes) << c.name;
    if (c.closes) {
      std::lock_guard lock(app_->mu);
      EXPECT_EQ(app_->websitePolicy->approvalStatus, "denied");
      EXPECT_EQ(app_->websitePolicy->role, "device_only");
      EXPECT_EQ(app_->websitePolicy->deviceID, "inst-1");
    }
  }
}

TEST_F(WebsitePolicyTest, RequestsAccessOnlyWithAWholeComputerTokenAndAKnownLevel) {
  cloud_.route("GET", kPolicyPath, {okReply(approved())});
  cloud_.route("POST", kPolicyPath, {okReply(json::object())});
  EXPECT_EQ(RequestWebsiteAccess(*app_, "everything").error, kChooseRoleError);
  auto asked = RequestWebsiteAccess(*app_, "assigned_agents");
  EXPECT_TRUE(asked.submitted);
  EXPECT_EQ(asked.error, "");
  auto posts = httpCalls(kPolicyPath);
  ASSERT_FALSE(posts.empty());
  bool sent = false;
  for (const auto& call : posts) {
    if (call["method"] == "POST") {
      sent = true;
      EXPECT_EQ(call["json"]["requested_role"], "assigned_agents");
    }
  }
  EXPECT_TRUE(sent);

  signIn(unsignedToken(R"({"sub":"u1","agent":"ada"})"));
  auto refused = RequestWebsiteAccess(*app_, "full_access");
  EXPECT_EQ(refused.errorCode, "use_account_token");
  EXPECT_EQ(refused.error, kUseAccountTokenError);
  // The wrong-typed JSON would show as such: the refusal carries its code.
  EXPECT_EQ(toJson(refused)["errorCode"], "use_account_token");
}

TEST_F(WebsitePolicyTest, RetiresQueuedTokensOfThisAccountEightAtATime) {
  for (int i = 0; i < 9; ++i) queueWebsiteRetirement(cloud_.server(), "tok-" + std::to_string(i));
  // Another account's token and another server's wait.
  const std::string otherAccount = unsignedToken(R"({"sub":"u2"})");
  queueWebsiteRetirement(cloud_.server(), otherAccount);
  queueWebsiteRetirement("https://elsewhere.example", "tok-x");
  queueWebsiteRetirement(cloud_.server(), "tok-0");  // already queued
  cloud_.route("POST", kRetirePath, {{{"status", 500}, {"body", ""}}, okReply(json::object())});
  cloud_.route("GET", kPolicyPath, {okReply(approved())});

  refresh();  // the service fails: nothing leaves the queue
  EXPECT_EQ(loadWebsiteRetirements().size(), 11u);
  refresh();
  refresh();
  auto calls = httpCalls(kRetirePath);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["json"]["tokens"].size(), 8u);
  EXPECT_EQ(calls[2]["json"]["tokens"], json::array({"tok-8"}));
  auto left = loadWebsiteRetirements();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].token, otherAccount);
  EXPECT_EQ(left[1].token, "tok-x");
  refresh();
  EXPECT_EQ(httpCalls(kRetirePath).size(), 3u);
}

// A refusal may quote the tokens it was sent: the person and the log see them
// blanked, the sign-in token and the sessions being retired alike.
TEST_F(WebsitePolicyTest, ARefusalThatQuotesTheTokensLeavesThemOutOfTheLogAndTheView) {
  const std::string token = deviceToken();
  const std::string retired = webToken("", 0);
  queueWebsiteRetirement(cloud_.server(), retired);
  cloud_.route("POST", kRetirePath,
               {{{"status", 400}, {"json", {{"detail", "bad " + token + " for " + retired}}}}});
  cloud_.route("GET", kPolicyPath, {{{"status", 403}, {"json", {{"detail", "bad " + token}}}}});
  testing_peers::LogCapture log;
  const WebsitePolicyView v = refresh();
  EXPECT_EQ(v.error, "bad REDACTED (403 Forbidden)");
  EXPECT_TRUE(log.contains("website: retiring 1 web sessions failed: bad REDACTED for REDACTED"))
      << log.text();
  EXPECT_FALSE(log.contains(token.substr(0, 20))) << log.text();
  EXPECT_FALSE(log.contains(retired.substr(0, 20))) << log.text();
}

TEST_F(WebsitePolicyTest, ARefreshStoresAStoredUnscopedSessionForRetirement) {
  auto stale = session(webToken("", 0));
  ASSERT_TRUE(storeCloudWeb(cloud_.server(), stale.get()));
  cloud_.route("POST", kRetirePath, {okReply(json::object())});
  cloud_.route("GET", kPolicyPath, {okReply(approved())});
  refresh();
  EXPECT_NE(::access(cloudWebPath().c_str(), F_OK), 0);
  auto calls = httpCalls(kRetirePath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["json"]["tokens"], json::array({stale->token}));
  EXPECT_TRUE(loadWebsiteRetirements().empty());
}

TEST_F(WebsitePolicyTest, HandOffGivesTheFrameAScopedSessionAndRefusesAChangedSignIn) {
  cloud_.route("GET", kPolicyPath, {okReply({{"device_id", "inst-1"}, {"approval_status", "pending"}})});
  EXPECT_EQ(CloudPortalSignIn(*app_).error().message(), kScopedNotApproved);

  cloud_.route("GET", kPolicyPath, {okReply(approved("inst-1", 3))});
  cloud_.route("POST", kSessionPath,
               {okReply({{"token", webToken("inst-1", 2)}, {"user", {{"id", "u1"}}}})});
  EXPECT_EQ(CloudPortalSignIn(*app_).error().message(), kScopedNotScoped);
  EXPECT_EQ(heldSession(), nullptr);

  const std::string good = webToken("inst-1", 3);
  cloud_.route("POST", kSessionPath, {okReply({{"token", good}, {"user", {{"id", "u1"}}}})});
  auto url = CloudPortalSignIn(*app_);
  ASSERT_TRUE(url) << url.error().message();
  const std::string prefix = cloud_.server() + "/api/auth/app-signin?h=";
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  const std::string h = url->substr(prefix.size(), 16);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(url->at(prefix.size() + 16), '#');
  auto fragment = base::base64RawUrlDecode(url->substr(prefix.size() + 17));
  ASSERT_TRUE(fragment);
  EXPECT_EQ(json::parse(*fragment), json({{"token", good}, {"user", {{"id", "u1"}}}}));
  ASSERT_NE(heldSession(), nullptr);
  EXPECT_EQ(heldSession()->token, good);
  EXPECT_TRUE(loadCloudWeb(cloud_.server(), clock_.now()));

  // The stored session is reused: no second session request, a new "h".
  const size_t asked = httpCalls(kSessionPath).size();
  auto again = CloudPortalSignIn(*app_);
  ASSERT_TRUE(again);
  EXPECT_EQ(httpCalls(kSessionPath).size(), asked);
  EXPECT_NE(again->substr(prefix.size(), 16), h);

  // A sign-out while the session is fetched: the hand-off refuses.
  cloud_.route("POST", kSessionPath,
               {{{"status", 200}, {"delay_ms", 300}, {"json", {{"token", webToken("inst-1", 3, "u1", 7200)}}}}});
  holdSession(nullptr);
  std::thread moved([&] {
    ASSERT_TRUE(testing_peers::eventually([&] { return httpCalls(kSessionPath).size() > asked; }));
    std::lock_guard lock(app_->mu);
    ++app_->cloudWebLoginGeneration;
  });
  auto changed = CloudPortalSignIn(*app_);
  moved.join();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kHandoffChanged);

  signIn("");
  EXPECT_EQ(CloudPortalSignIn(*app_).error().message(), kHandoffSignInFirst);

  // Without random bytes there is no hand-off, never one with a fixed "h".
  auto starved = cloudPortalHandoffURL(cloud_.server(), "{}", [](size_t) -> base::Result<std::string> {
    return base::fail("no entropy");
  });
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().message(), "portal hand-off: no random bytes: no entropy");
}

TEST_F(WebsitePolicyTest, EventsAreDeliveredOnceAndRequestsFollowTheirDecisions) {
  const websiteEventOrigin origin = captureWebsiteEventOrigin(*app_);
  auto request = [](int64_t id, const std::string& device) {
    return json{{"event_id", id}, {"event", "requested"}, {"device_id", device}};
  };
  auto ids = [&] {
    std::vector<int64_t> out;
    json unread = WebsiteRequests(*app_);
    if (unread.is_array())
      for (const auto& e : unread) out.push_back(e["event_id"]);
    return out;
  };
  ASSERT_TRUE(deliverWebsiteEventOrigin(*app_, origin, request(3, "X")));
  ASSERT_TRUE(deliverWebsiteEventOrigin(*app_, origin, request(3, "X")));  // duplicate
  ASSERT_TRUE(deliverWebsiteEventOrigin(*app_, origin, request(12, "X")));
  ASSERT_TRUE(deliverWebsiteEventOrigin(*app_, origin, request(4, "Y")));
  EXPECT_EQ(ids(), (std::vector<int64_t>{3, 12, 4}));
  int shown = 0;
  for (const auto& [name, payload] : uiEvents()) shown += name == "website:approval-request";
  EXPECT_EQ(shown, 3);

  // A decision for X at 9 clears X's requests up to 9; a late request at 5 stays away.
  ASSERT_TRUE(deliverWebsiteEventOrigin(
      *app_, origin, {{"event_id", 9}, {"event", "denied"}, {"device_id", "X"}}));
  ASSERT_TRUE(deliverWebsiteEventOrigin(*app_, origin, request(5, "X")));
  EXPECT_EQ(ids(), (std::vector<int64_t>{12, 4}));
  DismissWebsiteRequest(*app_, 4);
  EXPECT_EQ(ids(), (std::vector<int64_t>{12}));

  // The poll returns an event the lane already delivered, and moves the cursor.
  clearUIEvents();
  cloud_.route("GET", kEventsPath,
               {okReply({{"events", json::array({request(12, "X"), request(20, "Z")})},
                    {"last_event_id", 20}})});
  pollWebsiteEvents(*app_, base::background());
  EXPECT_EQ(ids(), (std::vector<int64_t>{12, 20}));
  int again = 0;
  for (const auto& [name, payload] : uiEvents()) again += name == "website:approval-request";
  EXPECT_EQ(again, 1);
  auto polls = httpCalls(kEventsPath);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back()["query"]["after"], "0");
  auto progress = readWebsiteEventsProgress()[origin.Key];
  EXPECT_EQ(progress.after, 20);
  EXPECT_TRUE(progress.seen.empty());
  // A lower cursor never moves it back.
  cloud_.route("GET", kEventsPath, {okReply({{"events", json::array()}, {"last_event_id", 7}})});
  pollWebsiteEvents(*app_, base::background());
  EXPECT_EQ(readWebsiteEventsProgress()[origin.Key].after, 20);
  EXPECT_EQ(httpCalls(kEventsPath).back()["query"]["after"], "20");
  // An answer that cannot be read delivers nothing and leaves the cursor, so the
  // events it held come again with the next poll.
  for (const json& unreadable :
       {json{{"events", "none"}, {"last_event_id", 50}},
        json{{"events", json::array({request(40, "X")})}, {"last_event_id", "50"}}}) {
    cloud_.route("GET", kEventsPath, {okReply(unreadable)});
    pollWebsiteEvents(*app_, base::background());
    EXPECT_EQ(readWebsiteEventsProgress()[origin.Key].after, 20) << unreadable.dump();
  }
  EXPECT_EQ(ids(), (std::vector<int64_t>{12, 20}));

  // After the sign-in moved on, the old origin delivers nothing.
  {
    std::lock_guard lock(app_->mu);
    ++app_->websiteEventsGeneration;
  }
  EXPECT_FALSE(deliverWebsiteEventOrigin(*app_, origin, request(30, "X")));
  clearWebsiteNotifications(*app_);
  EXPECT_EQ(WebsiteRequests(*app_), nullptr);
}

TEST_F(WebsitePolicyTest, SeenKeepsTheNewestIdsOnly) {
  const websiteEventOrigin origin = captureWebsiteEventOrigin(*app_);
  for (int64_t id = 1; id <= 200; ++id) {
    deliverWebsiteEventOrigin(*app_, origin, {{"event_id", id}, {"event", "approved"}});
  }
  auto progress = readWebsiteEventsProgress()[origin.Key];
  ASSERT_EQ(progress.seen.size(), 128u);
  EXPECT_EQ(progress.seen.front(), 73);
  EXPECT_EQ(progress.seen.back(), 200);
}

// How a lane ended decides whether the network is to blame; errors as the websocket
// client produces them.
TEST(LaneDropTest, OnlyFailedOrTimedOutConnectionsCountAsNetworkDrops) {
  const base::Error reset = base::Error::wrap(
      "websocket read: Connection reset by peer", base::Error::fromErrno("websocket read", ECONNRESET));
  const struct {
    const char* name;
    std::optional<base::Error> err;
    bool network;
  } cases[] = {
      {"none", std::nullopt, false},
      {"peer's close", base::Error("websocket: closed by peer: 4001 bye", base::kWebSocketClosedCode), false},
      {"reset", reset, true},
      {"reset, wrapped again", base::Error::wrap("lane: " + reset.message(), reset), true},
      {"pong wait over", base::Error("websocket read: deadline exceeded", base::kWebSocketTimeoutCode), true},
      {"message too big", base::Error("websocket read: message too big", base::kWebSocketMessageTooBigCode), false},
      {"end of stream", base::Error("websocket read: End of file"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(laneDropIsNetwork(c.err ? &*c.err : nullptr), c.network) << c.name;
  }
}

}  // namespace
}  // namespace rizodiv::account
