#include "rizodiv/apps/apps_services.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/base64.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"

namespace rizodiv::apps {
namespace {

using namespace std::chrono_literals;

using testing_peers::unsignedToken;

using base::ScopedEnv;

TEST(AppInstallSlugTest, RecognisesOnlyWellFormedInstallKinds) {
  const std::string longest(64, 'a');
  const struct {
    std::string kind;
    std::optional<std::string> want;
  } cases[] = {
      {"app:notes", "notes"},
      {"app:9to5_app-x", "9to5_app-x"},
      {"app:" + longest, longest},
      {"app:" + longest + "a", std::nullopt},
      {"app:", std::nullopt},
      {"app:-notes", std::nullopt},
      {"app:_notes", std::nullopt},
      {"app:Notes", std::nullopt},
      {"app:no tes", std::nullopt},
      {"apps:notes", std::nullopt},
      {"browser_control", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appInstallSlug(c.kind), c.want) << c.kind;
}

TEST(AppsRootDirTest, LiesUnderTheLocalApplicationDataFolder) {
  {
    ScopedEnv env("LOCALAPPDATA", "/data/local/");
    EXPECT_EQ(appsRootDir(), "/data/local/Nimbrook/Apps");
  }
  {
    ScopedEnv env("LOCALAPPDATA", "/data/local");
    EXPECT_EQ(appsRootDir(), "/data/local/Nimbrook/Apps");
  }
}

TEST(AccountFromTest, NamesTheAccountOnlyWhenTheTokenDoes) {
  const std::string site = deployment::Current().SiteURL;
  EXPECT_EQ(accountFrom("https://other.test", ""), accountIdentity{});
  EXPECT_EQ(accountFrom("https://other.test", unsignedToken(R"({"scope":"device"})")),
            accountIdentity{});
  EXPECT_EQ(accountFrom("https://other.test", "not-a-token"), accountIdentity{});
  EXPECT_EQ(accountFrom("https://other.test/", unsignedToken(R"({"sub":"u1"})")),
            (accountIdentity{"https://other.test", "u1", ""}));
  EXPECT_EQ(accountFrom("", unsignedToken(R"({"sub":"u1","company_id":"c1"})")),
            (accountIdentity{site, "u1", "c1"}));
  EXPECT_EQ(toJson(accountIdentity{"s", "a", "c"}).dump(),
            R"({"server":"s","accountId":"a","companyId":"c"})");
}

class AppsScopeTest : public testing_peers::AppFixture {
 protected:
  void signIn(const std::string& server, const std::string& token) {
    std::lock_guard lock(app_->mu);
    app_->server = server;
    app_->token = token;
  }

  void SetUp() override {
    AppFixture::SetUp();
    rt_ = appsRT(*app_);
  }

  std::shared_ptr<appsRuntime> rt_;
};

TEST_F(AppsScopeTest, GenerationMovesWithServerCompanyOrAccount) {
  const auto start = rt_->scopeGeneration();
  rt_->accountChanged();  // still signed out
  EXPECT_EQ(rt_->scopeGeneration(), start);

  signIn("https://a.test", unsignedToken(R"({"sub":"u1","company_id":"c1"})"));
  rt_->accountChanged();
  EXPECT_EQ(rt_->scopeGeneration(), start + 1);

  // Another account of the same company moves the generation, not the scope.
  signIn("https://a.test", unsignedToken(R"({"sub":"u2","company_id":"c1"})"));
  auto pub = rt_->publishCurrent();
  EXPECT_TRUE(pub.current);
  EXPECT_FALSE(pub.changed);
  EXPECT_EQ(rt_->scopeGeneration(), start + 2);

  signIn("https://a.test", unsignedToken(R"({"sub":"u2","company_id":"c2"})"));
  EXPECT_TRUE(rt_->publishCurrent().changed);

  // Signing out is a change of its own; the same token again is none.
  signIn("https://a.test", "");
  EXPECT_TRUE(rt_->publishCurrent().changed);
  const auto out = rt_->scopeGeneration();
  rt_->accountChanged();
  EXPECT_EQ(rt_->scopeGeneration(), out);
}

TEST_F(AppsScopeTest, AnOvertakenPublicationChangesNothing) {
  const auto gen = rt_->scopeGeneration();
  signIn("https://a.test", unsignedToken(R"({"sub":"u1","company_id":"c1"})"));
  ASSERT_TRUE(rt_->publishGen(gen).current);
  auto stale = rt_->publishGen(gen);
  EXPECT_FALSE(stale.current);
  EXPECT_FALSE(stale.changed);
  EXPECT_EQ(rt_->scopeGeneration(), gen + 1);
}

TEST_F(AppsScopeTest, ViewsPublishOnlyForTheCurrentGeneration) {
  const auto gen = rt_->scopeGeneration();
  int ran = 0;
  EXPECT_TRUE(rt_->publishView(gen, "apps", [&] { ++ran; }));
  EXPECT_TRUE(rt_->publishView(gen, "apps", nullptr));
  signIn("https://a.test", unsignedToken(R"({"sub":"u1"})"));
  rt_->accountChanged();
  EXPECT_FALSE(rt_->publishView(gen, "apps", [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

TEST_F(AppsScopeTest, CloudMessagesAreTakenWithoutEffect) {
  rt_->onAppInstalls(
      {{"type", "app.installs"}, {"installs", {{{"app_id", "a1"}, {"state", "offered"}}, 7}}});
  rt_->onAppInstalls({{"type", "app.installs"}, {"installs", "not a list"}});
  rt_->onRunToken({{"run_id", "r1"}, {"token", "t"}});
  rt_->cloudReady();
  EXPECT_TRUE(GetLogs(*app_).empty());
}

TEST_F(AppsScopeTest, AppsRuntimeIsMadeOnFirstUse) {
  {
    std::lock_guard lock(app_->mu);
    app_->apps.reset();
  }
  auto made = appsRT(*app_);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(appsRT(*app_), made);
}

TEST_F(AppsScopeTest, AppCommandsAnswerAsWithNoAppInstalled) {
  const auto ctx = base::background();
  const struct {
    nlohmann::json cmd;
    nlohmann::json want;
    std::string loggedPath;  // empty: no activity line
  } cases[] = {
      {{{"action", "app_fly"}, {"slug", "  notes  "}, {"app_id", "a1"}},
       {{"ok", false}, {"code", "unknown_action"}, {"error", "unknown_action: app_fly"}},
       "notes"},
      {{{"action", "app_run"}, {"app_id", " a1 "}},
       {{"ok", false}, {"code", "not_installed"}, {"error", "That app is not installed."}},
       "a1"},
      {{{"action", "app_stop"}, {"app_id", "a1"}},
       {{"ok", false}, {"code", "not_installed"}, {"error", "That app is not installed."}},
       "a1"},
      {{{"action", "app_logs"}, {"app_id", "a1"}, {"tail", 5}},
       {{"ok", false}, {"code", "not_installed"}, {"error", "That app is not installed."}},
       "a1"},
      {{{"action", "app_status"}}, {{"ok", true}, {"apps", nlohmann::json::array()}}, ""},
      {{{"action", "app_uninstall"}, {"app_id", "a1"}}, {{"ok", true}}, ""},
      {{{"action", "app_install"}, {"app_id", "a1"}},
       {{"ok", false},
        {"state", "refused"},
        {"error", "Installing apps is not available in this build."}},
       ""},
  };
  for (const auto& c : cases) {
    const auto before = GetLogs(*app_).size();
    EXPECT_EQ(executeAppVerb(*app_, ctx, c.cmd), c.want) << c.cmd.dump();
    auto logs = GetLogs(*app_);
    if (c.loggedPath.empty()) {
      EXPECT_EQ(logs.size(), before) << c.cmd.dump();
      continue;
    }
    ASSERT_EQ(logs.size(), before + 1) << c.cmd.dump();
    EXPECT_EQ(logs.back().Action, c.cmd["action"].get<std::string>());
    EXPECT_EQ(logs.back().Path, c.loggedPath);
    EXPECT_EQ(logs.back().Status, "refused");
    EXPECT_EQ(logs.back().Detail,
              c.want["code"].get<std::string>() + ": " + c.want["error"].get<std::string>());
  }
}

}  // namespace
}  // namespace rizodiv::apps
