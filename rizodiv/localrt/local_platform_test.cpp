#include "rizodiv/localrt/local_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/localrt/local_runtime.h"
#include "testing/app_fixture.h"
#include "testing/dbus_session.h"
#include "testing/local_runtime_peer.h"
#include "testing/pg_server.h"
#include "testing/power_peer.h"

// A namespace of its own: the folder's tests are built as one unit.
namespace rizodiv::localrt::platform_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F done, std::chrono::seconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An App whose local runtime lives in the test's home, with a private bus in
// place of the system bus (so no real battery or network state leaks in).
class LocalPlatformTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto session = testing_peers::DbusSession::start();
    ASSERT_TRUE(session) << session.error().message();
    bus_ = std::move(*session);
    busEnv_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    runtimeDir = home + "/runtime";
    localHome = home + "/local";
    fs::create_directories(runtimeDir);
    fs::create_directories(localHome);
    app_->local = std::make_shared<localNimbrook>(runtimeDir, localHome, "00");
  }

  void install() {
    base::writeFileContents(runtimeDir + "/runtime.json",
              R"({"format":1,"bundle":"b","launcher":{"cmd":["/bin/false"]}})");
  }

  // A runtime already answering its control API: the supervisor adopts it.
  void startRuntime() {
    install();
    auto peer = testing_peers::startLocalRuntimePeer(localHome);
    ASSERT_TRUE(peer) << peer.error().message();
    runtime_.emplace(std::move(*peer));
    ASSERT_TRUE(eventually([&] { return app_->local->View().state == "running"; }));
  }

  std::vector<nlohmann::json> signals() {
    std::vector<nlohmann::json> out;
    std::ifstream in(localHome + "/requests.log");
    for (std::string line; std::getline(in, line);) {
      auto call = nlohmann::json::parse(line);
      if (call["path"] == "/v1/signals") out.push_back(nlohmann::json::parse(call["body"].get<std::string>()));
    }
    return out;
  }

  nlohmann::json savedConfig() { return nlohmann::json::parse(base::fileContents(configPath())); }

  std::unique_ptr<testing_peers::DbusSession> bus_;
  std::optional<base::ScopedEnv> busEnv_;
  std::string runtimeDir, localHome;
  std::optional<base::Process> runtime_;
  testing_peers::PowerPeer power_;
};

TEST_F(LocalPlatformTest, WithoutARuntimeTheViewIsAbsentWithTheSettings) {
  app_->syncFileLimitMB = 5;
  app_->forceOffline = true;
  const auto view = toJson(LocalNimbrook(*app_));
  EXPECT_EQ(view["installed"], false);
  EXPECT_EQ(view["state"], "absent");
  EXPECT_EQ(view["autoStart"], true);
  EXPECT_EQ(view["syncFileLimitMB"], 5);
  EXPECT_EQ(view["syncWaitForWifi"], true);
  EXPECT_EQ(view["syncLive"], true);
  EXPECT_EQ(view["forceOffline"], true);
  EXPECT_EQ(view["netLimited"], false);
  EXPECT_EQ(view["sync"]["state"], "off");
  EXPECT_NE(StartLocalNimbrook(*app_).find("is not installed on this computer"), std::string::npos);
}

TEST_F(LocalPlatformTest, SyncSettingsAreCheckedSavedAndReachTheHooks) {
  const syncHooks hooks = localSyncHooks(*app_);
  struct Case {
    int64_t mb;
    const char* answer;
    int64_t stored;
    int64_t bytes;
  };
  const Case cases[] = {
      {10, kChooseSyncLimit, 25, 25 * 1048576},
      {0, "", 0, 0},
      {-5, kChooseSyncLimit, 0, 0},
      {100, "", 100, 104857600},
      {5, "", 5, 5 * 1048576},
  };
  for (const auto& c : cases) {
    (void)app_->sync->wake.tryTake();
    EXPECT_EQ(SetSyncFileLimit(*app_, c.mb), c.answer) << c.mb;
    EXPECT_EQ(app_->syncFileLimitMB, c.stored) << c.mb;
    EXPECT_EQ(hooks.limits().MaxFileBytes, c.bytes) << c.mb;
    // A refusal neither saves nor wakes the sync loop.
    EXPECT_EQ(app_->sync->wake.tryTake(), std::string(c.answer).empty()) << c.mb;
    if (fs::exists(configPath())) {
      EXPECT_EQ(savedConfig()["syncFileLimitMB"], c.stored) << c.mb;
    }
  }

  SetSyncLive(*app_, false);
  EXPECT_FALSE(hooks.live());
  EXPECT_EQ(savedConfig()["syncLive"], false);
  SetSyncWaitForWiFi(*app_, false);
  EXPECT_EQ(savedConfig()["syncWaitForWifi"], false);
  SetLocalAutoStart(*app_, false);
  EXPECT_EQ(savedConfig()["localAutoStart"], false);
  EXPECT_FALSE(app_->localAutoStart);

  EXPECT_EQ(hooks.files(), localHome + "/tenants/_user_data");
  EXPECT_EQ(hooks.dsn(), syncHooks::database{}) << "no database while the runtime is not running";
  EXPECT_FALSE(hooks.saving());
  EXPECT_FALSE(hooks.pushed());
}

TEST_F(LocalPlatformTest, AMeteredNetworkLimitsTheSyncOnlyWhenWiFiIsWaitedFor) {
  ASSERT_TRUE(power_.start(bus_->address(), {"networkmanager"}));
  const syncHooks hooks = localSyncHooks(*app_);
  EXPECT_FALSE(hooks.limits().Limited);
  ASSERT_TRUE(power_.command("metered 1"));
  EXPECT_TRUE(hooks.limits().Limited);
  EXPECT_EQ(toJson(LocalNimbrook(*app_))["netLimited"], true);
  SetSyncWaitForWiFi(*app_, false);
  EXPECT_FALSE(hooks.limits().Limited);
}

TEST_F(LocalPlatformTest, SignalsReachTheRuntimeOnceForEachNewBatteryState) {
  startRuntime();
  struct Case {
    const char* name;
    platform::PowerReading reading;
    std::optional<bool> last;
    std::optional<bool> want;
    size_t sent;
  };
  const Case cases[] = {
      {"unknown: nothing sent", {true, false}, std::nullopt, std::nullopt, 0},
      {"first reading", {true, true}, std::nullopt, true, 1},
      {"same as last", {true, true}, true, true, 1},
      {"changed", {false, true}, true, false, 2},
      {"unknown keeps last", {true, false}, false, false, 2},
  };
  for (const auto& c : cases) {
    auto got = pushLocalSignals(*app_, [&] { return c.reading; }, c.last);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(signals().size(), c.sent) << c.name;
  }
  EXPECT_EQ(signals().back(), (nlohmann::json{{"on_battery", false}}));

  // A failed call keeps the last value, so the next pass tries again.
  base::writeFileContents(localHome + "/ports.json", R"({"control": 0})");
  EXPECT_EQ(pushLocalSignals(*app_, [] { return platform::PowerReading{true, true}; }, false),
            false);
}

TEST_F(LocalPlatformTest, ThePowerWatcherTellsARunningRuntimeAndHearsAWakeFromSleep) {
  ASSERT_TRUE(power_.start(bus_->address(), {"upower", "logind"}));
  ASSERT_TRUE(power_.command("battery true"));
  startRuntime();
  base::CancelableContext ctx = base::withCancel(base::background());
  base::spawnTask("power watcher", [&] { localPowerWatcher(*app_, ctx.context); });
  ASSERT_TRUE(eventually([&] { return signals().size() == 1; }));
  EXPECT_EQ(signals()[0], (nlohmann::json{{"on_battery", true}}));

  // The clock never moves here: only the end of a sleep brings the next pass.
  ASSERT_TRUE(power_.command("battery false"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(signals().size(), 1u);
  ASSERT_TRUE(power_.command("sleep false"));
  ASSERT_TRUE(eventually([&] { return signals().size() == 2; }));
  EXPECT_EQ(signals()[1], (nlohmann::json{{"on_battery", false}}));
  ctx.cancel();
  EXPECT_TRUE(base::waitForSpawnedTasks(30s));
}

TEST_F(LocalPlatformTest, WithoutUPowerTheBatteryIsNotAvailableAndNothingIsSent) {
  startRuntime();
  EXPECT_FALSE(localOnBattery().known);
  base::CancelableContext ctx = base::withCancel(base::background());
  base::spawnTask("power watcher", [&] { localPowerWatcher(*app_, ctx.context); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return !clock_.pendingDeadlines().empty(); }));
    clock_.advance(kPowerWatchPeriod);
  }
  ctx.cancel();
  EXPECT_TRUE(base::waitForSpawnedTasks(30s));
  EXPECT_TRUE(signals().empty());
}

TEST_F(LocalPlatformTest, StartUpRunsNothingWithoutARuntime) {
  base::CancelableContext ctx = base::withCancel(base::background());
  startLocalPlatform(*app_, ctx.context);
  // Every task ends at once without being told to.
  EXPECT_TRUE(base::waitForSpawnedTasks(30s));
  EXPECT_TRUE(clock_.pendingDeadlines().empty());
  ctx.cancel();
}

TEST(LocalConversationPath, TheSlugIsOnePathSegmentAndTheIdAQueryValue) {
  struct Case {
    std::string slug, id, path;
  };
  for (const Case& c : std::vector<Case>{
           {"sales/eu", "a b", "/app/agent/sales%2Feu/chat?c=a+b"},
           {"a b+c", "x+y&z=1", "/app/agent/a%20b%2Bc/chat?c=x%2By%26z%3D1"},
           {"../admin", "#frag", "/app/agent/..%2Fadmin/chat?c=%23frag"},
           {"plain-1", "0f.~_", "/app/agent/plain-1/chat?c=0f.~_"},
       }) {
    EXPECT_EQ(conversationPath(c.slug, c.id), c.path) << c.slug;
  }
}

// The runtime's database ("zuvuded", with the runtime's tables) on the suite's
// server, reached from a runtime home whose socket folder is the server's.
class LocalDatabaseTest : public LocalPlatformTest {
 protected:
  void SetUp() override {
    LocalPlatformTest::SetUp();
    auto& pg = testing_peers::pgServer::get();
    static const bool made = [&] {
      pg.psql("postgres", "CREATE DATABASE zuvuded");
      return testing_peers::pgRun(pg.psqlCommand("zuvuded") + " -v ON_ERROR_STOP=1 -f " +
                                  std::string(RIZODIV_SOURCE_DIR) + "/testing/sync_database.sql") == 0;
    }();
    ASSERT_TRUE(made);
    pg.psql("zuvuded", "TRUNCATE agents, agent_conversations");
    fs::create_directory_symlink(pg.socketDir(), localHome + "/run");
    base::writeFileContents(localHome + "/ports.json",
                            R"({"pg": )" + std::to_string(testing_peers::pgServer::kPort) + "}");
  }
  void sql(const std::string& q) { testing_peers::pgServer::get().psql("zuvuded", q); }
};

TEST_F(LocalDatabaseTest, TheLastConversationAndAudiencesComeFromTheRuntimesDatabase) {
  EXPECT_EQ(LastConversationPath(*app_), "");  // no conversation yet
  sql("INSERT INTO agents VALUES ('00000000-0000-0000-0000-00000000000a', 'sales/eu', 'idle', NULL),"
      " ('00000000-0000-0000-0000-00000000000b', 'outside', 'idle', 'external')");
  // The newest conversation is an outside agent's, and one on a channel: neither
  // is offered.
  sql("INSERT INTO agent_conversations VALUES"
      " ('00000000-0000-0000-0000-0000000000c1', '00000000-0000-0000-0000-00000000000a', 'portal',"
      "  now() - interval '1 hour'),"
      " ('00000000-0000-0000-0000-0000000000c2', '00000000-0000-0000-0000-00000000000b', 'portal', now()),"
      " ('00000000-0000-0000-0000-0000000000c3', '00000000-0000-0000-0000-00000000000a', 'telegram', now())");
  EXPECT_EQ(LastConversationPath(*app_), "/app/agent/sales%2Feu/chat?c=00000000-0000-0000-0000-0000000000c1");

  EXPECT_EQ(localAgentAudience(*app_, "outside"), "external");
  EXPECT_EQ(localAgentAudience(*app_, "sales/eu"), "");
  EXPECT_EQ(localAgentAudience(*app_, "nobody"), "");
  EXPECT_EQ(localAgentAudience(*app_, "x' OR '1'='1"), "");

  // Without the database's socket nothing is asked.
  fs::remove(localHome + "/ports.json");
  EXPECT_EQ(LastConversationPath(*app_), "");
  EXPECT_EQ(localAgentAudience(*app_, "outside"), "");
}

}  // namespace
}  // namespace rizodiv::localrt::platform_test
