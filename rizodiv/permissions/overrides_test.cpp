#include "rizodiv/permissions/overrides.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/testing/file_contents.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/private_json.h"
#include "testing/app_fixture.h"
#include "testing/log_capture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OverridesTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    {
      std::lock_guard lock(app_->mu);
      app_->ctx = std::make_shared<webhost::RuntimeContext>(
          webhost::RuntimeContext{base::background(), &window_});
    }
    std::lock_guard lock(app_->grants->mu);
    app_->grants->notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard noticeLock(noticesMu_);
      notices_.emplace_back(title, body);
    };
  }
  void TearDown() override {
    std::lock_guard lock(app_->mu);
    app_->ctx.reset();
  }

  std::vector<std::pair<std::string, std::string>> takeNotices() {
    std::lock_guard lock(noticesMu_);
    return std::exchange(notices_, {});
  }
  // The payloads of the "overrides" events so far.
  std::vector<json> overrideEvents() {
    std::vector<json> out;
    for (const auto& [name, payload] : window_.take()) {
      if (name == kEventOverrides) out.push_back(payload);
    }
    return out;
  }
  void signIn(const std::string& server) {
    std::lock_guard lock(app_->mu);
    app_->server = server;
    app_->token = "a-token";
  }
  std::string savedPath() const { return appDataDir() + "/grants.json"; }

  testing_peers::RecordingFrontend window_;
  std::mutex noticesMu_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(OverridesTest, GrantOverrideRefusesBadDurationsAndKindsOutsideTheCatalog) {
  struct Case {
    std::string kind;
    int64_t seconds;
    std::string want;
  } cases[] = {
      {"sudo", 0, "Durata invalida"},
      {"sudo", -5, "Durata invalida"},
      {"agent:helper", 300, "Categorie necunoscuta"},
      {"local_app:8080", 300, "Categorie necunoscuta"},
      {"vault_use", 300, "Categorie necunoscuta"},
      {"SUDO", 300, "Categorie necunoscuta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GrantOverride(*app_, c.kind, c.seconds), c.want) << c.kind << " " << c.seconds;
    EXPECT_FALSE(app_->overrides->isActiveStrict(c.kind)) << c.kind;
  }
  EXPECT_TRUE(takeNotices().empty());
  EXPECT_TRUE(overrideEvents().empty());
}

TEST_F(OverridesTest, GrantOverrideCapsAtADayNotifiesAndEmits) {
  EXPECT_EQ(GrantOverride(*app_, "wallets", 100000), "");
  EXPECT_EQ(app_->overrides->expiryStrict("wallets"), unixSeconds(clock_.now()) + 86400);
  EXPECT_EQ(GrantOverride(*app_, "all", -1), "");

  EXPECT_EQ(takeNotices(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Nimbrook Rizodiv — override acordat", "Access crypto wallets pentru 86400s"},
                {"Nimbrook Rizodiv — override acordat",
                 "🚨 Disable ALL security gates fara limita de timp"}}));
  auto events = overrideEvents();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].size(), 2u);
  EXPECT_EQ(events[1][0]["kind"], "wallets");
  EXPECT_EQ(events[1][0]["remaining_sec"], 86400);
  EXPECT_EQ(events[1][1]["kind"], "all");
  EXPECT_EQ(events[1][1]["unlimited"], true);
}

TEST_F(OverridesTest, GrantOverrideStepsAsideForSignInChangesAndUpdates) {
  const std::string expired = "Your sign-in has expired. Please sign in again.";
  {
    // A sign-in change in progress on another task.
    std::unique_lock change(app_->grantSession);
    EXPECT_EQ(
        std::async(std::launch::async, [&] { return GrantOverride(*app_, "sudo", 60); }).get(),
        expired);
  }
  {
    std::unique_lock update(app_->updateGate);
    EXPECT_EQ(
        std::async(std::launch::async, [&] { return GrantOverride(*app_, "sudo", 60); }).get(),
        "Nimbrook Rizodiv is installing an update");
  }
  {
    std::lock_guard lock(app_->mu);
    app_->installingUpdate = true;
  }
  EXPECT_EQ(GrantOverride(*app_, "sudo", 60), "Nimbrook Rizodiv is restarting for an update");
  {
    std::lock_guard lock(app_->mu);
    app_->installingUpdate = false;
  }
  app_->grantsSignedOut = true;
  EXPECT_EQ(GrantOverride(*app_, "sudo", 60), expired);
  EXPECT_FALSE(app_->overrides->isActive("sudo"));
  app_->grantsSignedOut = false;
  EXPECT_EQ(GrantOverride(*app_, "sudo", 60), "");
}

TEST_F(OverridesTest, RevokingNotifiesEmitsAndKeepsTheOtherKinds) {
  app_->overrides->grantSeconds("browser_control", 600);
  app_->overrides->grantSeconds("browser_js", 600);
  app_->overrides->grantSeconds("local_app:8080", 600);

  RevokeOverride(*app_, "browser_js");
  EXPECT_TRUE(app_->overrides->isActive("browser_control"));
  RevokeOverride(*app_, "local_app:8080");
  EXPECT_EQ(
      takeNotices(),
      (std::vector<std::pair<std::string, std::string>>{
          {"Nimbrook Rizodiv — override revocat", "Injectare JavaScript în browser"},
          {"Nimbrook Rizodiv — override revocat", "Use an app on this computer (port 8080)"}}));
  auto events = overrideEvents();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].size(), 1u);
  EXPECT_EQ(events[1][0]["kind"], "browser_control");

  RevokeAllOverrides(*app_);
  EXPECT_FALSE(app_->overrides->isActive("browser_control"));
  EXPECT_EQ(takeNotices(), (std::vector<std::pair<std::string, std::string>>{
                               {"Nimbrook Rizodiv", "Toate override-urile au fost revocate"}}));
  EXPECT_EQ(overrideEvents(), (std::vector<json>{json::array()}));
}

TEST_F(OverridesTest, ListNamesAgentsByTheirRememberedNames) {
  {
    std::lock_guard lock(app_->mu);
    app_->agentNames["helper"] = "Helper Bot";
  }
  app_->overrides->grantSeconds("agent:helper", 300);
  app_->overrides->grantSeconds("agent:stranger", 400);
  app_->overrides->grantSeconds("sudo", 500);
  json list = ListOverrides(*app_);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["agent"], "Helper Bot");
  EXPECT_EQ(list[1]["agent"], "stranger");
  EXPECT_FALSE(list[2].contains("agent"));
  EXPECT_EQ(list[2]["label"], "sudo / privileged commands");
}

TEST_F(OverridesTest, EventsWaitForTheWindow) {
  {
    std::lock_guard lock(app_->mu);
    app_->ctx.reset();
  }
  EXPECT_EQ(GrantOverride(*app_, "sudo", 60), "");
  EXPECT_TRUE(window_.take().empty());
}

TEST_F(OverridesTest, SignedInStartRestoresTheServersGrantsAndSavesLaterChanges) {
  signIn("https://rizodiv.example/");
  const int64_t now = unixSeconds(clock_.now());
  ASSERT_TRUE(writePrivateJSON(
      savedPath(),
      {{"version", 1},
       {"server", "https://rizodiv.example"},
       {"grants",
        {{{"kind", "wallets"}, {"expires_at", now + 600}, {"total_sec", 900}},
         {{"kind", "shell_access"}, {"expires_at", now + 600}, {"total_sec", 900}}}}}));
  testing_peers::LogCapture log;
  loadSavedGrants(*app_);

  EXPECT_TRUE(log.contains("grants: 1 restored from before the restart")) << log.text();
  EXPECT_TRUE(app_->overrides->isActiveStrict("wallets"));
  EXPECT_FALSE(app_->overrides->isActive("shell_access"));
  auto events = overrideEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0]["kind"], "wallets");

  EXPECT_EQ(GrantOverride(*app_, "sudo", 60), "");
  auto saved = base::parseJson(base::fileContents(savedPath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["server"], "https://rizodiv.example");
  ASSERT_EQ((*saved)["grants"].size(), 2u);
  EXPECT_EQ((*saved)["grants"][0]["kind"], "sudo");
  struct stat st {};
  ASSERT_EQ(::stat(appDataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(OverridesTest, RestoredGrantsOfExternalAgentsAreCappedAtStart) {
  signIn("https://rizodiv.example/");
  const int64_t now = unixSeconds(clock_.now());
  clearAgentAudienceCache();
  setLocalAgentAudienceLookup([](const std::string& slug) {
    return slug.starts_with("outside") ? std::string("external") : std::string();
  });
  ASSERT_TRUE(writePrivateJSON(
      savedPath(),
      {{"version", 1},
       {"server", "https://rizodiv.example"},
       {"grants",
        {{{"kind", "agent:outside"}, {"expires_at", now + 86400 * 365}, {"total_sec", -1}},
         {{"kind", "agent:outside2"}, {"expires_at", now + 1800}, {"total_sec", 1800}},
         {{"kind", "agent:mine"}, {"expires_at", now + 86400 * 365}, {"total_sec", -1}}}}}));
  testing_peers::LogCapture log;
  loadSavedGrants(*app_);
  setLocalAgentAudienceLookup({});
  clearAgentAudienceCache();

  EXPECT_FALSE(app_->overrides->isActive("agent:outside"));
  EXPECT_TRUE(
      log.contains("grants: outside is an external agent; its restored grant ran longer "
                   "than an hour and was dropped"))
      << log.text();
  EXPECT_EQ(app_->overrides->expiryStrict("agent:outside2"), now + 1800);
  EXPECT_TRUE(app_->overrides->isActive("agent:mine"));
}

TEST_F(OverridesTest, StartOnAnotherServerOrSignedOutForgetsTheSavedGrants) {
  const int64_t now = unixSeconds(clock_.now());
  const nlohmann::ordered_json file = {
      {"version", 1},
      {"server", "https://rizodiv.example"},
      {"grants", {{{"kind", "wallets"}, {"expires_at", now + 600}, {"total_sec", 900}}}}};
  for (const std::string server : {"https://other.example", ""}) {
    ASSERT_TRUE(writePrivateJSON(savedPath(), file));
    auto app = NewApp(clock_);
    if (!server.empty()) {
      std::lock_guard lock(app->mu);
      app->server = server;
      app->token = "a-token";
    }
    loadSavedGrants(*app);
    EXPECT_FALSE(app->overrides->isActive("wallets")) << server;
    auto saved = base::parseJson(base::fileContents(savedPath()));
    ASSERT_TRUE(saved) << server;
    EXPECT_EQ((*saved)["grants"], json::array()) << server;
    EXPECT_EQ((*saved)["server"], server.empty() ? "https://nimbrook.ai" : server);
  }
}

}  // namespace
}  // namespace rizodiv::permissions
