#include "rizodiv/account/device_api.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_paths_testing.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/permissions/gates.h"
#include "testing/cloud_fixture.h"
#include "testing/log_capture.h"

namespace rizodiv::account {
namespace {

using testing_peers::okReply;

using namespace std::chrono_literals;
using nlohmann::json;
using testing_peers::eventually;
using testing_peers::unsignedToken;

constexpr char kBindingsPath[] = "/api/device/bindings";
constexpr char kScreenPath[] = "/api/device/bindings/screen-control";
constexpr char kIdentityPath[] = "/api/device/identity";

json agentWire(const std::string& slug, const std::string& here, const std::string& name = "") {
  return {{"slug", slug}, {"name", name.empty() ? slug : name}, {"status", "online"},
          {"avatar", "/a/" + slug + ".png"}, {"here", here}, {"cli_allowed", true},
          {"preferred_here", false}};
}

json viewWire(json agents) {
  return {{"device",
           {{"device_id", "d1"}, {"description", "desk"}, {"platform", "linux"},
            {"fingerprint", "fp"}, {"name", "Workstation"}, {"hostname", "ws"}, {"online", true}}},
          {"account", {{"email", "p@example.com"}}},
          {"agents", std::move(agents)},
          {"controlled_elsewhere", json::array()}};
}


class DeviceAPITest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    signIn(deviceToken());
  }
  std::vector<std::string> computerAgents() {
    std::lock_guard lock(app_->mu);
    return app_->computerAgents;
  }
  std::shared_ptr<DeviceAgentsView> cached() {
    std::lock_guard lock(app_->mu);
    return app_->deviceAgents;
  }
};

TEST_F(DeviceAPITest, ListFillsTheViewWithItsDefaultsAndTheAgentsOfThisComputer) {
  json quiet = agentWire("zed", "active");
  quiet["screen_control"] = false;
  quiet["elsewhere"] = json::array({{{"name", "Lap\ttop\n"}, {"online", true}}});
  json odd = agentWire("ada", "active", "  Ada\x01Lovelace " + std::string(100, 'x'));
  json wire = viewWire(json::array({odd, quiet, agentWire("bob", "pending")}));
  wire["controlled_elsewhere"] = json::array(
      {{{"slug", ""}, {"name", "ghost"}, {"controller_name", "x"}},
       {{"slug", "cat"}, {"name", "Cat"}, {"controller_name", "Dana"}}});
  cloud_.route("GET", kDeviceAgentsPath, {okReply(wire)});

  auto page = toJson(ListDeviceAgents(*app_));
  EXPECT_EQ(page["errorCode"], "");
  EXPECT_EQ(page["device"]["name"], "Workstation");
  EXPECT_EQ(page["account"]["email"], "p@example.com");
  ASSERT_EQ(page["agents"].size(), 3u);
  // Control characters flattened, the name cut to 80 characters.
  const std::string adaName = page["agents"][0]["name"];
  EXPECT_EQ(adaName, "Ada Lovelace " + std::string(67, 'x'));
  // Absent screen control is allowed, absent elsewhere an empty list.
  EXPECT_EQ(page["agents"][0]["screenControl"], true);
  EXPECT_EQ(page["agents"][0]["elsewhere"], json::array());
  EXPECT_EQ(page["agents"][1]["screenControl"], false);
  EXPECT_EQ(page["agents"][1]["elsewhere"][0]["name"], "Lap top");
  EXPECT_EQ(page["agents"][2]["cliAllowed"], true);
  ASSERT_EQ(page["controlledElsewhere"].size(), 1u);
  EXPECT_EQ(page["controlledElsewhere"][0]["controllerName"], "Dana");

  auto calls = httpCalls(kDeviceAgentsPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["query"]["fingerprint"], deviceFingerprint());
  EXPECT_EQ(calls[0]["headers"]["authorization"], "Bearer " + deviceToken());

  // Home, the gates and settings see the agents bound here.
  EXPECT_EQ(computerAgents(), (std::vector<std::string>{"ada", "zed"}));
  EXPECT_TRUE(permissions::agentListedHere(*app_, "zed"));
  EXPECT_FALSE(permissions::agentListedHere(*app_, "bob"));
  EXPECT_EQ(permissions::agentDisplayName(*app_, "ada"), adaName);
  {
    std::lock_guard lock(app_->mu);
    EXPECT_EQ(app_->screenOff, std::set<std::string>{"zed"});
    ASSERT_TRUE(app_->deviceAgents);
  }

  // An answer with no agents at all still gives lists.
  cloud_.route("GET", kDeviceAgentsPath, {okReply(json::object())});
  page = toJson(ListDeviceAgents(*app_));
  EXPECT_EQ(page["agents"], json::array());
  EXPECT_EQ(page["controlledElsewhere"], json::array());
  EXPECT_TRUE(computerAgents().empty());
}

TEST_F(DeviceAPITest, RefusalsAndUnreadableAnswersLeaveTheCacheAlone) {
  cloud_.route("GET", kDeviceAgentsPath,
               {okReply(viewWire(json::array({agentWire("ada", "active")})))});
  ASSERT_EQ(ListDeviceAgents(*app_).errorCode, "");
  auto before = cached();

  json wrongType = viewWire(json::array({agentWire("eve", "active")}));
  wrongType["agents"][0]["cli_allowed"] = "yes";
  json wrongList = viewWire(json::array());
  wrongList["controlled_elsewhere"] = "none";
  const std::string long250(250, 'y');
  // Answers longer than the 1 MiB read are judged by what was read of them.
  const std::string overMiB((size_t{1} << 20) + 100, 'z');
  json oversized = viewWire(json::array());
  oversized["device"]["description"] = overMiB;
  struct Case {
    json answer;
    std::string code, error;
  } cases[] = {
      {{{"status", 401}, {"body", ""}}, "unauthorized",
       "This computer's sign-in token is no longer valid."},
      {{{"status", 422},
        {"json", {{"detail", {{"code", "unknown_agents"}, {"message", "No such agent."}}}}}},
       "unknown_agents", "No such agent."},
      {{{"status", 409}, {"json", {{"code", "not_connected"}}}}, "not_connected",
       "The server refused the request (not_connected)."},
      {{{"status", 503}, {"body", "  busy  "}}, "server_error",
       "The server refused the request (HTTP 503): busy"},
      {{{"status", 500}, {"body", ""}}, "server_error", "The server refused the request (HTTP 500)."},
      {{{"status", 400}, {"json", {{"detail", long250}}}}, "server_error",
       "The server refused the request (HTTP 400): " + std::string(200, 'y') + "…"},
      {okReply(wrongType), "bad_response", "The server sent an answer this app could not read."},
      {okReply(wrongList), "bad_response", "The server sent an answer this app could not read."},
      {{{"status", 200}, {"body", "<html>"}}, "bad_response",
       "The server sent an answer this app could not read."},
      {{{"status", 502}, {"body", overMiB}}, "server_error",
       "The server refused the request (HTTP 502): " + std::string(200, 'z') + "…"},
      {okReply(oversized), "bad_response", "The server sent an answer this app could not read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    cloud_.route("GET", kDeviceAgentsPath, {c.answer});
    auto view = ListDeviceAgents(*app_);
    EXPECT_EQ(view.errorCode, c.code);
    EXPECT_EQ(view.error, c.error);
    EXPECT_TRUE(view.agents.empty());
    EXPECT_EQ(cached(), before);
    EXPECT_EQ(computerAgents(), std::vector<std::string>{"ada"});
  }
}

// A service that quotes the token it was sent, whole or in a long answer whose
// cut would fall inside the token, never puts it in the log nor in the view.
TEST_F(DeviceAPITest, AnAnswerThatQuotesTheTokenLeavesItOutOfTheLog) {
  const std::string token = deviceToken();
  const std::string padding(190, 'p');
  testing_peers::LogCapture log;
  const json answers[] = {
      {{"status", 401}, {"json", {{"detail", "token " + token + " is revoked"}}}},
      {{"status", 403}, {"json", {{"code", "bad_token"}, {"error", "refused " + token}}}},
      {{"status", 502}, {"body", "upstream said Authorization: Bearer " + token}},
      {{"status", 500}, {"body", padding + token}},
      {{"status", 200}, {"body", "{\"agents\": " + token + "}"}},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    cloud_.route("GET", kDeviceAgentsPath, {answer});
    auto view = ListDeviceAgents(*app_);
    EXPECT_NE(view.errorCode, "");
    EXPECT_EQ(view.error.find(token), std::string::npos) << view.error;
  }
  onDeviceBindings(*app_, "{\"agents\": " + token + "}");
  const std::string text = log.text();
  EXPECT_NE(text.find("device API GET"), std::string::npos) << text;
  EXPECT_NE(text.find("REDACTED"), std::string::npos) << text;
  // Neither the token nor any of its signed parts.
  for (size_t start = 0; start < token.size();) {
    const size_t end = std::min(token.find('.', start), token.size());
    const std::string part = token.substr(start, end - start);
    if (part.size() >= 8) {
      EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
    start = end + 1;
  }
}

TEST_F(DeviceAPITest, WritesSendTheirBodiesAndAnOneAgentTokenSendsNothing) {
  cloud_.route(
      "GET", kDeviceAgentsPath,
      {okReply(viewWire(json::array({agentWire("ada", "active"), agentWire("bob", "pending"),
                                     agentWire("cat", "active"), agentWire("dan", "")})))});
  cloud_.route("PUT", kBindingsPath, {okReply(viewWire(json::array({agentWire("dan", "active")})))});
  cloud_.route("PUT", kScreenPath, {okReply(viewWire(json::array()))});
  cloud_.route("PATCH", kIdentityPath, {okReply(viewWire(json::array()))});

  EXPECT_EQ(ShareAgent(*app_, "ada", false).errorCode, "");
  EXPECT_EQ(ShareAgent(*app_, "dan", true).errorCode, "");
  EXPECT_EQ(SetAgentScreenControl(*app_, "dan", false).errorCode, "");
  EXPECT_EQ(SetComputerIdentity(*app_, "Desk", "by the window").errorCode, "");
  auto puts = httpCalls(kBindingsPath);
  ASSERT_EQ(puts.size(), 2u);
  // The pending agent is never shared along.
  EXPECT_EQ(puts[0]["json"], json({{"fingerprint", deviceFingerprint()}, {"agents", {"cat"}}}));
  EXPECT_EQ(puts[1]["json"]["agents"], json({"ada", "cat", "dan"}));
  EXPECT_EQ(puts[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(httpCalls(kScreenPath)[0]["json"],
            json({{"fingerprint", deviceFingerprint()}, {"agent", "dan"}, {"allowed", false}}));
  EXPECT_EQ(httpCalls(kIdentityPath)[0]["method"], "PATCH");
  EXPECT_EQ(httpCalls(kIdentityPath)[0]["json"]["description"], "by the window");

  signIn(unsignedToken(R"({"device":true,"agent_slug":"ada"})"));
  for (auto view : {SetSharedAgents(*app_, {"ada"}), SetAgentScreenControl(*app_, "ada", true),
                    ShareAgent(*app_, "ada", true)}) {
    EXPECT_EQ(view.errorCode, "use_account_token");
  }
  EXPECT_EQ(httpCalls(kBindingsPath).size(), 2u);
  EXPECT_EQ(httpCalls(kScreenPath).size(), 1u);

  signIn("");
  EXPECT_EQ(ListDeviceAgents(*app_).errorCode, "unauthorized");
}

TEST_F(DeviceAPITest, ALateReadNeverUndoesAnAppliedWriteAndALateAnswerAfterSignOutIsNotCached) {
  cloud_.route(
      "GET", kDeviceAgentsPath,
      {{{"status", 200},
        {"delay_ms", 4000},
        {"json", viewWire(json::array({agentWire("ada", ""), agentWire("new", "active")}))}}});
  cloud_.route("PUT", kBindingsPath, {okReply(viewWire(json::array({agentWire("ada", "active")})))});
  auto read = std::async(std::launch::async, [&] { return ListDeviceAgents(*app_); });
  ASSERT_TRUE(eventually([&] { return httpCalls(kDeviceAgentsPath).size() == 1; }));
  EXPECT_EQ(SetSharedAgents(*app_, {"ada"}).errorCode, "");
  auto late = read.get();
  ASSERT_EQ(late.agents.size(), 2u);
  EXPECT_EQ(late.agents[0].here, "active");
  EXPECT_EQ(late.agents[1].here, "none");
  EXPECT_EQ(computerAgents(), std::vector<std::string>{"ada"});

  testing_peers::LogCapture log;
  auto afterSignOut = std::async(std::launch::async, [&] { return ListDeviceAgents(*app_); });
  ASSERT_TRUE(eventually([&] { return httpCalls(kDeviceAgentsPath).size() == 2; }));
  signIn("");
  auto returned = afterSignOut.get();
  ASSERT_EQ(returned.agents.size(), 2u);
  EXPECT_EQ(returned.agents[1].here, "active");
  ASSERT_EQ(cached()->agents.size(), 2u);
  EXPECT_EQ(cached()->agents[1].here, "none");
  EXPECT_TRUE(log.contains("answer arrived for a session that is over — not cached"));
}

TEST_F(DeviceAPITest, AnOlderWriteAnsweringLastGetsTheNewerWritesView) {
  cloud_.route("PUT", kBindingsPath,
               {{{"status", 200},
                 {"delay_ms", 4000},
                 {"json", viewWire(json::array({agentWire("ada", "active")}))}},
                okReply(viewWire(json::array({agentWire("bob", "active")})))});
  auto first = std::async(std::launch::async, [&] { return SetSharedAgents(*app_, {"ada"}); });
  ASSERT_TRUE(eventually([&] { return httpCalls(kBindingsPath).size() == 1; }));
  EXPECT_EQ(SetSharedAgents(*app_, {"bob"}).agents.at(0).slug, "bob");
  auto overtaken = first.get();
  ASSERT_EQ(overtaken.agents.size(), 1u);
  EXPECT_EQ(overtaken.agents[0].slug, "bob");
  EXPECT_EQ(computerAgents(), std::vector<std::string>{"bob"});
}

// --- The push on the cloud lane ---

class DeviceBindingsPushTest : public DeviceAPITest {
 protected:
  void connectAs(const std::string& token) {
    signIn(token);
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
  }
  bool pushAndWait(json message) {
    clearUIEvents();
    message["type"] = "device.bindings";
    return cloud_.send(message) && waitUIEvent("agents:changed").has_value();
  }
  std::vector<localrt::localServiceDecl> services() {
    std::lock_guard lock(app_->mu);
    return app_->localServices;
  }
};

TEST_F(DeviceBindingsPushTest, APushIsCachedShownAndKeepsTheServicesUnlessItNamesThem) {
  connectAs(deviceToken());
  json push = viewWire(json::array({agentWire("ada", "active", "Ada")}));
  push["observed_ip"] = "203.0.113.7";
  push["local_services"] = json::array({{{"port", 8080}, {"name", "wiki"}, {"label", "Wiki"}}});
  ASSERT_TRUE(pushAndWait(push));
  EXPECT_EQ(browser::currentOffloadObservedIP(), "203.0.113.7");
  EXPECT_EQ(computerAgents(), std::vector<std::string>{"ada"});
  EXPECT_EQ(permissions::agentDisplayName(*app_, "ada"), "Ada");
  ASSERT_EQ(services().size(), 1u);
  auto servicesShown = [&] {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, payload] : uiEvents()) {
      if (name == "local_http:changed") out.push_back(payload);
    }
    return out;
  };
  // The page learns of the newly declared service before the agents event.
  ASSERT_EQ(servicesShown().size(), 1u);
  EXPECT_EQ(servicesShown()[0]["rows"][0]["port"], 8080);

  // Without "local_services" the declared list stays; an empty list clears it.
  push.erase("local_services");
  push["agents"] = json::array({agentWire("ada", ""), agentWire("bo", "active")});
  ASSERT_TRUE(pushAndWait(push));
  EXPECT_EQ(computerAgents(), std::vector<std::string>{"bo"});
  EXPECT_EQ(services().size(), 1u);
  EXPECT_TRUE(servicesShown().empty());
  push["local_services"] = json::array();
  ASSERT_TRUE(pushAndWait(push));
  EXPECT_TRUE(services().empty());
  ASSERT_EQ(servicesShown().size(), 1u);
  EXPECT_EQ(servicesShown()[0]["rows"], nlohmann::ordered_json::array());

  // A push with a wrong-typed field changes nothing, the observed address included.
  testing_peers::LogCapture log;
  json bad = push;
  bad["agents"][0]["here"] = 1;
  bad["observed_ip"] = "198.51.100.1";
  bad["type"] = "device.bindings";
  ASSERT_TRUE(cloud_.send(bad));
  ASSERT_TRUE(eventually(
      [&] { return log.contains("device.bindings: ignoring a push this app could not read"); }));
  EXPECT_EQ(computerAgents(), std::vector<std::string>{"bo"});
  EXPECT_EQ(browser::currentOffloadObservedIP(), "203.0.113.7");
}

TEST_F(DeviceBindingsPushTest, APushWhileSignedOutOnlyMovesTheObservedAddress) {
  signIn("");
  json push = viewWire(json::array({agentWire("ada", "active")}));
  push["observed_ip"] = "192.0.2.9";
  onDeviceBindings(*app_, push.dump());
  EXPECT_EQ(browser::currentOffloadObservedIP(), "192.0.2.9");
  EXPECT_FALSE(cached());
  EXPECT_TRUE(uiEvents().empty());
}

TEST_F(DeviceBindingsPushTest, TheTokensAgentHintIsAppliedOnceAndSkippedWhenAnAgentIsHere) {
  const std::string hinted =
      unsignedToken(R"({"device":true,"scope":"device","jti":"j1","sub":"u1","agent_hint":"ada"})");
  struct Case {
    const char* name;
    json listed;
    bool shares;
  } cases[] = {
      {"nobody here yet", json::array({agentWire("ada", "", "Ada L")}), true},
      {"an agent already here", json::array({agentWire("bob", "active")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(app_->mu);
      app_->agentHintApplied = false;
    }
    const size_t putsBefore = httpCalls(kBindingsPath).size();
    cloud_.route("GET", kDeviceAgentsPath, {okReply(viewWire(c.listed))});
    cloud_.route("PUT", kBindingsPath, {okReply(viewWire(json::array({agentWire("ada", "active", "ada")})))});
    signIn(hinted);
    onDeviceBindings(*app_, viewWire(json::array()).dump());
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(app_->mu);
      return app_->agentHintApplied && !app_->agentHintRunning;
    }));
    auto puts = httpCalls(kBindingsPath);
    if (c.shares) {
      ASSERT_EQ(puts.size(), putsBefore + 1);
      EXPECT_EQ(puts.back()["json"]["agents"], json({"ada"}));
      auto applied = waitUIEvent("agents:hint_applied");
      ASSERT_TRUE(applied);
      // The answer names the agent by its slug only: the name read before is shown.
      EXPECT_EQ(*applied, nlohmann::ordered_json(
                              {{"slug", "ada"}, {"name", "Ada L"}, {"ok", true}, {"error", ""}}));
    } else {
      EXPECT_EQ(puts.size(), putsBefore);
    }
    // Spent: a later push does not try again.
    const size_t reads = httpCalls(kDeviceAgentsPath).size();
    onDeviceBindings(*app_, viewWire(json::array()).dump());
    EXPECT_TRUE(base::waitForSpawnedTasks(10s));
    EXPECT_EQ(httpCalls(kDeviceAgentsPath).size(), reads);
    clearUIEvents();
  }
}

}  // namespace
}  // namespace rizodiv::account
