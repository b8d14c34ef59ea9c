#include "rizodiv/apps/apps_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "base/base64.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/app_log.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/log_capture.h"

namespace rizodiv::apps {
namespace {

using namespace std::chrono_literals;

using testing_peers::unsignedToken;

using base::ScopedEnv;

const std::string kGoodRunToken = std::string(kRunTokenPrefix) + "AbCdEfGh12345678_-xy";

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

TEST(AppsRootDirTest, LiesUnderTheXdgDataFolder) {
  ScopedEnv home("HOME", "/home/a");
  {
    ScopedEnv env("XDG_DATA_HOME", "/data/local/");
    EXPECT_EQ(appsRootDir(), "/data/local/nimbrook/apps");
  }
  ScopedEnv env("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(appsRootDir(), "/home/a/.local/share/nimbrook/apps");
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
  // The runtime hands some work to tasks of their own; none may outlive the App.
  void TearDown() override {
    EXPECT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(10))) << "an apps task did not end";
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
  // Signed out: a well-formed offer, an app said to be installed and one said to
  // be removed make no record, no install and no question.
  const nlohmann::json offer{{"app_id", "a1"},       {"state", "offered"},  {"slug", "notes"},
                             {"name", "Notes"},      {"version", "1.2.0"},  {"version_id", "r9"},
                             {"port", 30200},        {"artifact", {{"url", "/api/apps/v1/device/artifacts/a1/r9"}}}};
  nlohmann::json installed = offer;
  installed["app_id"] = "a2";
  installed["state"] = "installed";
  rt_->onAppInstalls({{"type", "app.installs"},
                      {"installs", {offer, installed, {{"app_id", "a3"}, {"state", "removed"}}, 7}}});
  rt_->onAppInstalls({{"type", "app.installs"}, {"installs", "not a list"}});
  rt_->onRunToken({{"run_id", "r1"}, {"token", "t"}});
  rt_->cloudReady();
  EXPECT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(10)));
  EXPECT_TRUE(GetLogs(*app_).empty());
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_FALSE(rt_->snapshot(id).has_value()) << id;
  EXPECT_TRUE(rt_->view().apps.empty());
  EXPECT_TRUE(rt_->statusRows().rows.empty());
  if (app_->grants) {
    std::lock_guard lock(app_->grants->mu);
    EXPECT_EQ(app_->grants->pending, nullptr);
  }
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
        {"code", "bad_request"},
        {"state", "refused"},
        {"error", "The install was not valid: slug is missing."}},
       "a1"},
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


// Records placed straight into the runtime, as an install would leave them.
class AppsRuntimeTest : public AppsScopeTest {
 protected:
  void SetUp() override {
    AppsScopeTest::SetUp();
    rt_->statusSender = [this]() -> std::function<bool(const std::string&)> {
      return [this](const std::string& m) {
        std::lock_guard lock(mu_);
        if (!laneUp_) return false;
        statuses_.push_back(nlohmann::json::parse(m));
        return true;
      };
    };
    rt_->launchFn = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      launched_.push_back(id);
    };
    rt_->stopFn = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      stopped_.push_back(id);
    };
    {
      std::lock_guard lock(app_->mu);
      app_->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
        std::lock_guard lock(mu_);
        events_.emplace_back(name, nlohmann::json::parse(payload.dump()));
      };
    }
    server_ = deployment::Current().NormalizeServer("https://a.test");
    signIn("https://a.test", unsignedToken(R"({"sub":"u1","company_id":"c1"})"));
    rt_->publishCurrent();
  }

  appRecord record(const std::string& id, const std::string& name, const std::string& state,
                   const std::string& company = "c1", int port = 30200) {
    appRecord r;
    r.ID = id;
    r.Server = server_;
    r.Company = company;
    r.Slug = "s-" + id;
    r.Name = name;
    r.VersionID = "v1";
    r.Version = "1.0";
    r.Port = port;
    r.Enabled = true;
    r.State = state;
    r.Artifact = {"ab", 3};
    r.InstalledAt = 5;
    return r;
  }

  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  nlohmann::json lastEvent(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return nullptr;
  }
  std::vector<nlohmann::json> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  // Background steps of the runtime end within this time even on a loaded machine.
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  nlohmann::json registry() {
    return nlohmann::json::parse(base::fileContents(home + "/.nimbrook/apps.json"));
  }

  std::mutex mu_;
  bool laneUp_ = true;
  std::vector<nlohmann::json> statuses_;
  std::vector<std::string> launched_, stopped_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::string server_;
};

TEST_F(AppsRuntimeTest, ViewShowsTheVisibleAppsOfThisCompanySorted) {
  rt_->put(record("b2", "notes", "running"));
  rt_->put(record("a9", "Notes", "stopped"));
  rt_->put(record("c3", "Alpha", "removed"));
  rt_->put(record("d4", "Other company", "running", "c2"));
  rt_->put(record("e5", "Beta", "consent_pending"));
  auto v = rt_->view();
  EXPECT_EQ(v.account, (accountIdentity{server_, "u1", "c1"}));
  std::vector<std::string> ids;
  for (const auto& r : v.apps) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"e5", "a9", "b2"}));
  auto j = nlohmann::json::parse(toJson(v).dump());
  EXPECT_EQ(j["apps"][0]["permissions"], nlohmann::json::parse(R"([{"key":"network"}])"));
  EXPECT_FALSE(j["apps"][0].contains("rolledBackTo"));
  EXPECT_EQ(j["sandboxAvailable"], false);

  // Signed out: no account, no rows.
  signIn("https://a.test", "");
  rt_->accountChanged();
  v = rt_->view();
  EXPECT_EQ(v.account, accountIdentity{});
  EXPECT_TRUE(v.apps.empty());
}

TEST_F(AppsRuntimeTest, SwitchingOnAndOff) {
  auto crashed = record("a1", "A", "crashed");
  crashed.LastError = "it kept stopping";
  crashed.Enabled = false;
  rt_->put(crashed);
  rt_->put(record("a2", "B", "running"));
  auto removing = record("a3", "C", "uninstalling");
  removing.InstalledAt = 0;
  removing.Artifact = {};
  rt_->put(removing);
  rt_->put(record("a4", "D", "running", "c2"));
  rt_->put(record("a5", "E", "removed"));
  auto offered = record("a6", "F", "consent_pending");
  offered.Artifact = {};
  rt_->put(offered);

  permissions::grantRequester person;
  person.Kind = "user";
  const struct {
    const char* id;
    bool on;
    std::string answer;
    const char* state;
  } cases[] = {
      {"a1", true, "", "installed"},
      {"a2", true, "", "running"},
      {"a3", true, "That app is not installed yet.", "uninstalling"},
      {"a4", true, "That app is not installed.", "running"},
      // Forgotten once a status listed it.
      {"a5", false, "That app is not installed.", nullptr},
      {"a6", true, "That app is not installed yet.", "consent_pending"},
      {"nope", true, "That app is not installed.", nullptr},
      {"a2", false, "", "stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt_->setEnabled(c.id, c.on, person), c.answer) << c.id;
    auto rec = rt_->snapshot(c.id);
    if (c.state == nullptr) continue;
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->State, c.state) << c.id;
  }
  auto a1 = rt_->snapshot("a1");
  EXPECT_TRUE(a1->Enabled);
  EXPECT_EQ(a1->LastError, "");
  EXPECT_FALSE(rt_->snapshot("a2")->Enabled);
  EXPECT_TRUE(eventually([&] { return launched().size() == 2; })) << launched().size();
  EXPECT_EQ(stopped_, (std::vector<std::string>{"a2"}));
  // Each change was saved and shown.
  EXPECT_EQ(registry()["apps"].size(), 5u);
  EXPECT_EQ(lastEvent("apps:changed")["apps"].size(), 4u);
}

TEST_F(AppsRuntimeTest, StatusListsRemovedAppsOnceThenForgetsThem) {
  rt_->put(record("a1", "A", "running"));
  auto removed = record("a2", "B", "removed");
  removed.Enabled = true;
  rt_->put(removed);
  rt_->put(record("a3", "C", "running", "c2"));

  {
    std::lock_guard lock(mu_);
    laneUp_ = false;
  }
  rt_->changed();
  EXPECT_TRUE(rt_->snapshot("a2")) << "kept while the cloud lane is down";
  {
    std::lock_guard lock(mu_);
    laneUp_ = true;
  }
  rt_->changed();
  ASSERT_EQ(statuses().size(), 1u);
  const auto status = statuses()[0];
  EXPECT_EQ(status.begin().key(), "installs");
  EXPECT_EQ(status["type"], "app.status");
  ASSERT_EQ(status["installs"].size(), 2u);
  EXPECT_EQ(status["installs"][1]["app_id"], "a2");
  EXPECT_EQ(status["installs"][1]["enabled"], false);
  EXPECT_TRUE(status["installs"][0]["started_at"].is_null());
  EXPECT_FALSE(rt_->snapshot("a2"));
  std::vector<std::string> ids;
  const auto file = registry();
  for (const auto& r : file["apps"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3"}));
}

TEST_F(AppsRuntimeTest, NestedHoldsPublishOnceAtTheLastRelease) {
  rt_->put(record("a1", "A", "running"));
  auto outer = rt_->holdChanges();
  auto inner = rt_->holdChanges();
  rt_->changed();
  inner();
  rt_->changed();
  EXPECT_TRUE(eventNames().empty());
  EXPECT_FALSE(std::filesystem::exists(home + "/.nimbrook/apps.json"));
  outer();
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"apps:changed", "local_http:changed"}));
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(home + "/.nimbrook/apps.json"));
}

TEST_F(AppsRuntimeTest, AnotherCompanyStopsOldAppsAndStartsItsOwn) {
  rt_->put(record("a1", "Old", "running"));
  auto stopped = record("b1", "Off", "stopped", "c2");
  stopped.Enabled = false;
  rt_->put(stopped);
  rt_->put(record("b2", "New", "installed", "c2"));
  const auto gen = rt_->scopeGeneration();
  signIn("https://a.test", unsignedToken(R"({"sub":"u9","company_id":"c2"})"));
  rt_->accountChanged();
  EXPECT_EQ(rt_->scopeGeneration(), gen + 1);
  EXPECT_TRUE(eventually([&] { return !lastEvent("apps:changed").is_null(); }));
  EXPECT_EQ(launched(), (std::vector<std::string>{"b2"}));
  auto v = lastEvent("apps:changed");
  EXPECT_EQ(v["account"]["companyId"], "c2");
  EXPECT_EQ(v["apps"].size(), 2u);
  // The old company's app keeps its switch for when the account comes back.
  EXPECT_TRUE(rt_->snapshot("a1")->Enabled);
}

TEST_F(AppsRuntimeTest, PortsBelongToSwitchedOnAppsOfThisScope) {
  rt_->put(record("a1", "First", "running", "c1", 30300));
  rt_->put(record("a2", "Second", "installed", "c1", 30300));
  auto off = record("a3", "Off", "installed", "c1", 30400);
  off.Enabled = false;
  rt_->put(off);
  rt_->put(record("a4", "Crashed", "crashed", "c1", 30500));
  rt_->put(record("a5", "Elsewhere", "running", "c2", 30600));
  EXPECT_EQ(rt_->appNameForPort(30300), "First");
  const struct {
    int port;
    bool owned;
  } cases[] = {{30300, true}, {30400, false}, {30500, false}, {30600, false}, {30700, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt_->ownsPort(c.port), c.owned) << c.port;
    EXPECT_EQ(app_->portOwner(c.port), c.owned) << c.port;
  }
}

// The local services view goes out as the App knows it, with the installed flags
// from the ports the apps own at the step: an owner asked before it, that still
// saw an app's port, leaves no tick behind when the app stops owning it.
TEST_F(AppsRuntimeTest, PublishedLocalServicesAllowTheListAndThePortsAppsOwnNow) {
  {
    std::lock_guard lock(app_->mu);
    app_->localHTTPPorts = {8080};
    app_->localServices = {{30200, "notes", "Notes", "", "", "app", "a1"},
                           {8080, "web", "", "", "", "", ""}};
  }
  const auto rows = [&] {
    std::vector<std::tuple<int, bool, bool>> out;
    const nlohmann::json view = lastEvent("local_http:changed");
    for (const auto& r : view["rows"]) {
      out.emplace_back(r["port"].get<int>(), r["allowed"].get<bool>(), r["installed"].get<bool>());
    }
    return out;
  };
  rt_->put(record("a1", "Notes", "running"));
  rt_->changed();
  EXPECT_EQ(rows(),
            (std::vector<std::tuple<int, bool, bool>>{{30200, true, true}, {8080, true, false}}));

  {
    std::lock_guard lock(app_->mu);
    app_->portOwner = [](int port) { return port == 30200; };
  }
  rt_->put(record("a1", "Notes", "stopped"));
  rt_->changed();
  EXPECT_EQ(rows(),
            (std::vector<std::tuple<int, bool, bool>>{{30200, false, false}, {8080, true, false}}));
}

// A refused call to a port that no declaration names but an installed app
// holds is told to the person under the app's name.
TEST_F(AppsRuntimeTest, ARefusedCallToAnAppsPortNamesTheApp) {
  rt_->put(record("a1", "Notes", "installed", "c1", 30300));
  std::vector<std::string> notices;
  app_->ensureGrants()->notify = [&](const std::string&, const std::string& body) {
    std::lock_guard lock(mu_);
    notices.push_back(body);
  };
  localrt::SetLocalHTTPEnabled(*app_, false);
  auto reply = localrt::executeLocalHTTP(
      *app_, base::background(),
      {{"action", "local_http"},
       {"method", "GET"},
       {"port", 30300},
       {"target", "/"},
       {"requester", {{"kind", "agent"}, {"agent_slug", "ada"}, {"name", "Ada"}}}});
  EXPECT_EQ(reply["reason"], "master_off");
  EXPECT_EQ(lastEvent("local_http:refused"),
            nlohmann::json(
                {{"port", 30300}, {"label", "Notes"}, {"reason", "master_off"}, {"agent", "Ada"}}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(notices, std::vector<std::string>{
                         "Ada tried to reach Notes on port 30300, but agents are switched off "
                         "from reaching apps on this computer. Turn them on in Settings > Local "
                         "apps."});
}

// An agent asking to reach a local port is shown the app that listens there; a
// port no switched-on app of this account uses falls to what the service declared.
TEST_F(AppsRuntimeTest, AgentAccessPromptNamesTheAppOnThePort) {
  rt_->put(record("a1", "Kanban\tboard", "running", "c1", 30300));
  auto off = record("a2", "Off", "installed", "c1", 30400);
  off.Enabled = false;
  rt_->put(off);
  {
    std::lock_guard lock(app_->mu);
    localrt::localServiceDecl declared;
    declared.port = 30300;
    declared.label = "Declared";
    app_->localServices = {declared};
  }
  const struct {
    int port;
    std::string want;
  } cases[] = {
      {30300,
       "Reach Kanban board (port 30300). Approval allows broader computer access, subject to "
       "other permissions."},
      {30400,
       "Reach an unknown local app on port 30400. Approval allows broader computer access, "
       "subject to other permissions."},
  };
  for (const auto& c : cases) {
    nlohmann::json cmd = {{"action", "local_http"}, {"port", c.port}};
    EXPECT_EQ(permissions::agentAccessCommandDetail(*app_, "local_http", cmd), c.want) << c.port;
  }
}

TEST_F(AppsRuntimeTest, InstallsMessageForgetsSwitchesOffAndPublishesOnce) {
  rt_->put(record("a1", "Gone", "removed", "c2"));
  rt_->put(record("a2", "On", "running"));
  auto idle = record("a3", "Idle", "stopped");
  idle.Enabled = false;
  rt_->put(idle);
  testing_peers::LogCapture log;
  rt_->onAppInstalls({{"type", "app.installs"},
                      {"installs",
                       {{{"app_id", "a1"}, {"state", "removed"}},
                        {{"app_id", "a3"}, {"state", "installed"}, {"version_id", " v1 "}},
                        {{"app_id", "../x"}, {"state", "removed"}},
                        {{"app_id", "a4"}, {"state", "offered"}},
                        "junk"}}});
  EXPECT_FALSE(rt_->snapshot("a1")) << "a removed record is forgotten whatever its scope";
  EXPECT_TRUE(log.contains("apps: ignoring an install the cloud sent that is not valid: ")) << log.text();
  EXPECT_FALSE(rt_->snapshot("a4"));
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"apps:changed", "local_http:changed"}));
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_TRUE(launched().empty()) << "a switched-off app is not started";

  rt_->onAppInstalls(
      {{"type", "app.installs"}, {"installs", {{{"app_id", "a2"}, {"state", "disabled"}}}}});
  EXPECT_TRUE(eventually([&] { return rt_->snapshot("a2")->State == "stopped"; }));
  EXPECT_FALSE(rt_->snapshot("a2")->Enabled);
}

TEST_F(AppsRuntimeTest, RegistryLoadGivesFreshStates) {
  base::TempDir dir;
  appStore store{dir.path() + "/apps.json"};
  auto running = record("a1", "A", "running");
  auto waiting = record("a2", "B", "waiting_cloud");
  waiting.Enabled = false;
  ASSERT_TRUE(apps::save(store, {running, waiting, record("a3", "C", "crashed")}));
  rt_->loadRegistry(store);
  EXPECT_EQ(rt_->snapshot("a1")->State, "installed");
  EXPECT_EQ(rt_->snapshot("a2")->State, "stopped");
  EXPECT_EQ(rt_->snapshot("a3")->State, "crashed");
}

TEST_F(AppsRuntimeTest, CommandsKeepToLaneReadOnlyAndScope) {
  rt_->put(record("a1", "A", "running"));
  rt_->put(record("a2", "B", "removed"));
  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = true;
  }
  const std::string readOnly =
      "Read-only mode is on, so an agent cannot install, start or uninstall apps. Turn it off in "
      "the Nimbrook Rizodiv app settings.";
  nlohmann::json local = {{"action", "app_stop"}, {"app_id", "a1"}};
  local[std::string(kLaneKey)] = "local";
  const auto ctx = base::background();
  const struct {
    nlohmann::json cmd;
    nlohmann::json want;
  } cases[] = {
      {{{"action", "app_install"}, {"app_id", "a1"}},
       {{"ok", false}, {"code", "device_read_only"}, {"error", readOnly}, {"state", "refused"}}},
      {{{"action", "app_uninstall"}, {"app_id", "a1"}},
       {{"ok", false}, {"code", "device_read_only"}, {"error", readOnly}}},
      {{{"action", "app_run"}, {"app_id", "a1"}, {"token", "t"}},
       {{"ok", false}, {"code", "device_read_only"}, {"error", readOnly}}},
      {{{"action", "app_run"}, {"app_id", "a1"}, {"requester", {{"kind", "user"}}}},
       {{"ok", false}, {"code", "bad_request"}, {"error", "The run token or the run id is not valid."}}},
      {{{"action", "app_run"}, {"app_id", "a1"}, {"token", "t"}, {"run_id", "r/1"},
        {"requester", {{"kind", "user"}}}},
       {{"ok", false}, {"code", "bad_request"}, {"error", "The run token or the run id is not valid."}}},
      {{{"action", "app_run"}, {"app_id", "a1"}, {"token", "t"}, {"requester", {{"kind", "user"}}}},
       {{"ok", false}, {"code", "bad_request"}, {"error", "The run token or the run id is not valid."}}},
      {{{"action", "app_run"}, {"app_id", "a1"}, {"token", kGoodRunToken}, {"requester", {{"kind", "user"}}}},
       {{"ok", true}, {"state", "running"}, {"port", 30200}}},
      {local,
       {{"ok", false},
        {"code", "lane_refused"},
        {"error", "Only the Nimbrook cloud installs, runs, stops and removes apps on this computer."}}},
      {{{"action", "app_status"}, {"app_id", "a2"}}, {{"ok", true}, {"apps", nlohmann::json::array()}}},
      {{{"action", "app_stop"}, {"app_id", "a1"}}, {{"ok", true}, {"state", "stopped"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(executeAppVerb(*app_, ctx, c.cmd), c.want) << c.cmd.dump();
  auto status = executeAppVerb(*app_, ctx, {{"action", "app_status"}});
  ASSERT_EQ(status["apps"].size(), 1u);
  EXPECT_EQ(status["apps"][0]["state"], "stopped");
  auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Detail, "stopped by the cloud");
}

TEST_F(AppsRuntimeTest, AMalformedRunTokenLeavesAStoppedAppAlone) {
  appRecord stopped = record("a1", "A", "stopped");
  stopped.Enabled = false;
  stopped.LastError = "stopped by the person";
  rt_->put(stopped);
  const std::string p = kRunTokenPrefix;
  const struct {
    const char* name;
    std::string token;
    std::string runID;
  } cases[] = {
      {"no token", "", ""},
      {"not the run-token form", "t", ""},
      {"prefix only", p, ""},
      {"body too short", p + std::string(15, 'a'), ""},
      {"body too long", p + std::string(257, 'a'), ""},
      {"another prefix", "xx_" + std::string(16, 'a'), ""},
      {"a character outside the set", p + std::string(15, 'a') + ".", ""},
      {"good token, run id with a slash", kGoodRunToken, "r/1"},
      {"good token, run id too long", kGoodRunToken, std::string(65, 'r')},
  };
  const auto ctx = base::background();
  for (const auto& c : cases) {
    nlohmann::json cmd = {{"action", "app_run"}, {"app_id", "a1"}, {"token", c.token},
                          {"requester", {{"kind", "user"}}}};
    if (!c.runID.empty()) cmd["run_id"] = c.runID;
    EXPECT_EQ(executeAppVerb(*app_, ctx, cmd),
              (nlohmann::json{{"ok", false},
                              {"code", "bad_request"},
                              {"error", "The run token or the run id is not valid."}}))
        << c.name;
    auto now = rt_->snapshot("a1");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->State, "stopped") << c.name;
    EXPECT_FALSE(now->Enabled) << c.name;
    EXPECT_EQ(now->LastError, "stopped by the person") << c.name;
  }
}

TEST_F(AppsRuntimeTest, LogsAndFolderOfAnApp) {
  base::TempDir root;
  rt_->rootDir = [&] { return root.path(); };
  std::vector<std::string> revealed;
  rt_->reveal = [&](const std::string& p) -> base::Status {
    revealed.push_back(p);
    return {};
  };
  rt_->put(record("a1", "A", "running"));
  const std::string dir = root.path() + "/s-a1";
  std::filesystem::create_directories(dir + "/logs");
  {
    std::ofstream old(dir + "/logs/app.log.1");
    for (int i = 0; i < 400; ++i) old << "old " << i << "\n";
    std::ofstream cur(dir + "/logs/app.log");
    for (int i = 0; i < 300; ++i) cur << "new " << i << "\n";
    cur << "partial";
  }
  const struct {
    int64_t n;
    size_t want;
    std::string last;
    std::string first;
  } cases[] = {{0, 200, "partial", "new 101"}, {1000, 301, "partial", "new 0"}, {1, 1, "partial", "partial"}};
  for (const auto& c : cases) {
    auto lines = AppLogs(*app_, "a1", c.n);
    ASSERT_EQ(lines.size(), c.want) << c.n;
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_EQ(lines.front(), c.first);
  }
  EXPECT_TRUE(AppLogs(*app_, "other", 5).empty());

  EXPECT_EQ(OpenAppFolder(*app_, "a1"), "The app's folder was changed; reinstall it.");
  std::filesystem::create_directories(root.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(root.path() + "/elsewhere", dir + "/data");
  EXPECT_EQ(OpenAppFolder(*app_, "a1"), "The app's folder was changed; reinstall it.");
  std::filesystem::remove(dir + "/data");
  std::filesystem::create_directories(dir + "/data");
  EXPECT_EQ(OpenAppFolder(*app_, "a1"), "");
  EXPECT_EQ(revealed, (std::vector<std::string>{dir + "/data"}));
  EXPECT_EQ(OpenAppFolder(*app_, "zz"), "That app is not installed.");
}

TEST_F(AppsRuntimeTest, UninstallRemovesOnlyTheAppsOwnFolder) {
  base::TempDir root;
  rt_->rootDir = [&] { return root.path(); };
  const std::string outside = root.path() + "/../" + std::filesystem::path(root.path()).filename().string() + "-outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  std::filesystem::create_directories(root.path() + "/s-a1/data");
  std::ofstream(root.path() + "/s-a1/data/f") << "x";
  std::filesystem::create_directory_symlink(outside, root.path() + "/s-a2");
  rt_->put(record("a1", "Real", "running"));
  rt_->put(record("a2", "Linked", "running"));
  rt_->put(record("a3", "Gone", "stopped"));
  rt_->put(record("a4", "Elsewhere", "running", "c2"));

  const auto ctx = base::background();
  EXPECT_EQ(executeAppVerb(*app_, ctx, {{"action", "app_uninstall"}, {"app_id", "a1"}}),
            (nlohmann::json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/s-a1"));
  EXPECT_FALSE(rt_->snapshot("a1")) << "forgotten once the status listing it was queued";

  const std::string outsideMsg =
      "The app's folder is outside the apps folder, so it was not removed.";
  EXPECT_EQ(executeAppVerb(*app_, ctx, {{"action", "app_uninstall"}, {"app_id", "a2"}}),
            (nlohmann::json{{"ok", false}, {"code", "uninstall_failed"}, {"error", outsideMsg}}));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  auto a2 = rt_->snapshot("a2");
  EXPECT_EQ(a2->State, "failed");
  EXPECT_EQ(a2->LastError, outsideMsg);
  EXPECT_FALSE(a2->installed());

  ASSERT_TRUE(rt_->uninstall("a3"));
  auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Action, "app_uninstall");
  EXPECT_EQ(logs.back().Status, "ok");
  EXPECT_EQ(logs.back().Detail, "removed from this computer");

  EXPECT_EQ(UninstallApp(*app_, "a4"), "That app is not installed.");
  EXPECT_EQ(rt_->snapshot("a4")->State, "running");
  EXPECT_EQ(rt_->removeAppDir("../x").error().message(),
            "The app's name is not valid, so its folder was not removed.");
  std::filesystem::remove_all(outside);
}

TEST_F(AppsRuntimeTest, UnfinishedRemovalsOfEveryAccountCompleteAtStart) {
  base::TempDir root;
  rt_->rootDir = [&] { return root.path(); };
  std::filesystem::create_directories(root.path() + "/s-a1/bin");
  auto half = record("a1", "Half", "uninstalling", "c2");
  half.Artifact = {};
  half.InstalledAt = 0;
  {
    std::lock_guard lock(mu_);
    laneUp_ = false;  // keep the removed record for the check below
  }
  ASSERT_TRUE(apps::save(appStore{home + "/.nimbrook/apps.json"}, {half}));
  rt_->start(base::background());
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/s-a1"));
  EXPECT_EQ(rt_->snapshot("a1")->State, "removed");
}

// A process left by an earlier run of the program is ended before any app is
// stopped: at start before unfinished removals, and when an app is switched off
// before its own process is stopped.
TEST_F(AppsRuntimeTest, ProcessesOfAnEarlierRunEndBeforeAnAppIsStopped) {
  base::TempDir root;
  rt_->rootDir = [&] { return root.path(); };
  {
    std::lock_guard lock(mu_);
    laneUp_ = false;
  }
  // An orphan of `slug` with its run.pid, as a crash of the program leaves it.
  auto orphanOf = [&](const std::string& slug) {
    std::filesystem::create_directories(root.path() + "/" + slug);
    base::SpawnOptions o;
    o.argv = {"/bin/sleep", "600"};
    o.newSession = true;
    auto p = base::Process::spawn(o);
    EXPECT_TRUE(p);
    files::procStat st;
    EXPECT_TRUE(files::readProcStat(p->pid(), st));
    std::ofstream(root.path() + "/" + slug + "/run.pid") << p->pid() << "\n"
                                                         << st.startTicks << "\n";
    return std::move(*p);
  };
  const struct {
    const char* when;
    std::function<void()> act;
  } cases[] = {
      {"start",
       [&] {
         auto half = record("a1", "Half", "uninstalling");
         half.Artifact = {};
         half.InstalledAt = 0;
         ASSERT_TRUE(apps::save(appStore{home + "/.nimbrook/apps.json"}, {half}));
         rt_->start(base::background());
       }},
      {"switch off",
       [&] {
         rt_->put(record("a1", "On", "installed"));
         EXPECT_EQ(rt_->setEnabled("a1", false, {}), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    base::Process left = orphanOf("s-b1");
    std::filesystem::create_directories(root.path() + "/s-a1");
    std::filesystem::copy_file(root.path() + "/s-b1/run.pid", root.path() + "/s-a1/run.pid",
                               std::filesystem::copy_options::overwrite_existing);
    std::optional<bool> endedBeforeStop;
    rt_->stopFn = [&](const std::string&) {
      if (!endedBeforeStop) endedBeforeStop = left.waitFor(std::chrono::seconds(2)).has_value();
    };
    c.act();
    ASSERT_TRUE(endedBeforeStop.has_value()) << "no app was stopped";
    EXPECT_TRUE(*endedBeforeStop);
    EXPECT_TRUE(left.waitFor(std::chrono::seconds(10)).has_value());
  }
}

}  // namespace
}  // namespace rizodiv::apps
