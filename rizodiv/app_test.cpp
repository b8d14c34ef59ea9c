#include "rizodiv/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/embedded.h"
#include "base/log.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/config.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/localrt/ollama_models.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/rate_limiter.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "testing/fake_tokens.h"
#include "testing/keyring_session.h"
#include "testing/log_capture.h"
#include "testing/recording_frontend.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;

using RecordingFrontend = testing_peers::RecordingFrontend;

using testing_peers::LogCapture;

using testing_peers::unsignedToken;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    base::setEnvForTest("HOME", home.path().c_str());
    ASSERT_TRUE(account::newOSTokenStore()->Delete().has_value());
    app = NewApp(clock);
    auto [ctx, cancel] = base::withCancel(base::background());
    cancelStartup = cancel;
    runtime = std::make_shared<webhost::RuntimeContext>(webhost::RuntimeContext{ctx, &window});
  }
  void TearDown() override {
    cancelStartup();
    base::waitForSpawnedTasks(5s);
  }

  void writeConfig(const std::string& text) {
    ::mkdir((home.path() + "/.nimbrook").c_str(), 0700);
    std::ofstream(configPath()) << text;
  }

  base::TempDir home;
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  RecordingFrontend window;
  std::shared_ptr<App> app;
  webhost::RuntimeContextPtr runtime;
  base::CancelFn cancelStartup;
};

TEST_F(AppTest, NewAppBuildsPartsWithTheirDefaults) {
  EXPECT_EQ(app->status, "disconnected");
  EXPECT_EQ(app->language, "en");
  EXPECT_TRUE(app->notify);
  EXPECT_TRUE(app->autoUpdate);
  EXPECT_TRUE(app->localAutoStart);
  EXPECT_EQ(app->syncFileLimitMB, 25);
  EXPECT_EQ(app->wsPingPeriod, 30s);
  EXPECT_EQ(app->wsPongWait, 40s);
  EXPECT_EQ(app->wsWriteWait, 10s);
  EXPECT_EQ(app->lastCommandFinished, clock.now());
  ASSERT_TRUE(app->limiter);
  EXPECT_EQ(app->limiter->execLimit(), 60);
  EXPECT_EQ(app->limiter->execWindow(), 60s);
  EXPECT_EQ(app->limiter->bytesWindow(), 1h);
  EXPECT_EQ(app->limiter->bytesLimit(), 104857600);
  EXPECT_EQ(app->browser->app, app.get());
  EXPECT_EQ(app->rizodiv->state(), "none");
  EXPECT_EQ(app->local->state(), "stopped");
  EXPECT_EQ(app->sync->state(), "off");
  EXPECT_EQ(app->models->baseURL, "http://127.0.0.1:11434");
  ASSERT_TRUE(app->portOwner);
  EXPECT_FALSE(app->portOwner(8080));
  ASSERT_TRUE(app->grants);
  EXPECT_EQ(app->Edition(), "full");
}

TEST_F(AppTest, EventsBeforeStartupAreDroppedAndWindowOpsDoNothing) {
  app->overrides->grant("shell_access", clock.now() - 1s, 60);
  app->sweepOverrides();
  app->bringToFront();
  app->HideWindow();
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(window.ops.empty());
  EXPECT_EQ(GetLogs(*app).size(), 1u);
}

TEST_F(AppTest, WithoutTokenTheCloudLaneDoesNotStart) {
  LogCapture log;
  app->startup(runtime);
  // No token was ever given: its kind is none.
  EXPECT_TRUE(log.contains("startup: not auto-starting (tokenKind=none agent=false folders=0)"))
      << log.text();
  EXPECT_TRUE(
      log.contains("startup: server=\"https://nimbrook.ai\" agent=\"\" folders=0 tokenKind=none"));
  EXPECT_EQ(app->cloudWeb, nullptr);
  EXPECT_TRUE(app->cloudWebServer.empty());
}

TEST_F(AppTest, AGivenTokenThatIsNoSignInIsInvalid) {
  LogCapture log;
  writeConfig(R"({"server":"https://127.0.0.1:9","token":"not-a-token"})");
  app->startup(runtime);
  EXPECT_TRUE(log.contains("startup: not auto-starting (tokenKind=invalid agent=false folders=0)"))
      << log.text();
}

TEST_F(AppTest, DeviceTokenStartsCloudLaneAfter300ms) {
  LogCapture log;
  // A local port nothing listens on: the lane's first dial fails at once.
  writeConfig(R"({"server":"https://127.0.0.1:9","token":")" +
              unsignedToken(R"({"device":true,"scope":"device","jti":"j"})") + "\"}");
  size_t before = clock.pendingTimers();
  app->startup(runtime);
  EXPECT_TRUE(log.contains("startup: auto-starting tunnel"));
  EXPECT_EQ(app->cloudWebServer, "https://127.0.0.1:9");
  // Three 15 s / 10 min tickers, the portal watch's look-again, the vault's 2 s
  // last-use flush and the delayed start.
  ASSERT_TRUE(clock.waitForTimers(before + 6, 5s));
  clock.advance(299ms);
  EXPECT_FALSE(log.contains("tunnel:"));
  clock.advance(1ms);
  for (int i = 0; i < 500 && !log.contains("tunnel:"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(log.contains("tunnelLoop: dialing https://127.0.0.1:9 as device token"));
  Disconnect(*app);
}

TEST_F(AppTest, StartupRestoresTheCloudWebSessionAndSurvivesABadFile) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string web =
      unsignedToken(R"({"rizodiv_device_id":"d1","exp":)" + std::to_string(now + 86400) + "}");
  writeConfig(R"({"server":"https://127.0.0.1:9","token":")" +
              unsignedToken(R"({"device":true,"scope":"device","jti":"j"})") + "\"}");
  struct Case {
    const char* name;
    std::string file;
    bool restored;
  } cases[] = {
      {"same server", R"({"server":"https://127.0.0.1:9/","web":{"token":")" + web + "\"}}", true},
      {"corrupt", "{\"server\":\"https://127.0.0.1:9\",\"web\":{\"tok", false},
      {"foreign server", R"({"server":"https://elsewhere.example","web":{"token":")" + web + "\"}}",
       false},
  };
  for (const auto& c : cases) {
    std::ofstream(account::cloudWebPath()) << c.file;
    auto fresh = NewApp(clock);
    // Without the portal watch: its first look finds no policy at this unreachable
    // service and drops the session, which is not what this test looks at.
    fresh->portal.reset();
    auto [ctx, cancel] = base::withCancel(base::background());
    fresh->startup(
        std::make_shared<webhost::RuntimeContext>(webhost::RuntimeContext{ctx, &window}));
    {
      std::lock_guard lock(fresh->mu);
      EXPECT_EQ(fresh->cloudWeb != nullptr, c.restored) << c.name;
      if (fresh->cloudWeb) {
        EXPECT_EQ(fresh->cloudWeb->token, web);
      }
      EXPECT_EQ(fresh->cloudWebServer, "https://127.0.0.1:9") << c.name;
    }
    EXPECT_EQ(::access(account::cloudWebPath().c_str(), F_OK) == 0, c.restored) << c.name;
    Disconnect(*fresh);
    cancel();
    base::waitForSpawnedTasks(5s);
  }
}

TEST_F(AppTest, NonCanonicalServerIsRewrittenInsideSyncBracket) {
  LogCapture log;
  writeConfig(R"({"server":"  NIMBROOK.AI// "})");
  app->startup(runtime);
  EXPECT_EQ(app->server, "https://nimbrook.ai");
  EXPECT_NE(base::fileContents(configPath()).find(R"("server": "https://nimbrook.ai")"),
            std::string::npos);
  EXPECT_TRUE(
      log.contains(R"(startup: migrating server URL "  NIMBROOK.AI// " -> "https://nimbrook.ai")"))
      << log.text();
  // The bracket was closed: the syncer was woken when it ended.
  EXPECT_TRUE(app->sync->wake.tryTake());
}

TEST_F(AppTest, OverrideSweeperLogsEachExpiredKindAndEmitsOneEvent) {
  size_t before = clock.pendingTimers();
  app->startup(runtime);
  // The three sweepers are waiting on their tickers.
  ASSERT_TRUE(clock.waitForTimers(before + 3, 5s));
  app->overrides->grant("shell_access", clock.now() + 10s, 10);
  app->overrides->grant("browser_control", clock.now() + 12s, 12);
  app->overrides->grant("all", clock.now() + 1h, 3600);
  window.events.clear();

  clock.advance(15s);
  for (int i = 0; i < 500 && window.eventNames().size() < 5; ++i) std::this_thread::sleep_for(2ms);

  auto names = window.eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "overrides"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "log"), 2);
  auto logs = GetLogs(*app);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "grant_expired");
  EXPECT_EQ(logs[0].Path, "browser_control");
  EXPECT_EQ(logs[1].Path, "shell_access");
  EXPECT_EQ(logs[1].Status, "ok");
  EXPECT_TRUE(app->overrides->isActive("shell_access"));  // still under "all"
  EXPECT_FALSE(app->overrides->isActiveStrict("shell_access"));
}

TEST_F(AppTest, QuitThenShutdownRunsTheClosingStepsTwiceWithoutError) {
  app->startup(runtime);
  bool cancelled = false;
  {
    std::lock_guard lock(app->mu);
    app->cancel = [&] { cancelled = true; };
  }
  app->Quit();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(window.ops, std::vector<std::string>{"quit"});
  cancelStartup();
  app->shutdown(runtime);
  app->shutdown(runtime);
  EXPECT_TRUE(app->local->released());
  EXPECT_FALSE(app->browser->open());
}

TEST_F(AppTest, WindowOperationsReachTheWindowOnceStarted) {
  app->startup(runtime);
  app->bringToFront();
  app->HideWindow();
  app->OpenURL("https://example.org/");
  EXPECT_EQ(window.ops,
            (std::vector<std::string>{"unminimise", "show", "hide", "open https://example.org/"}));
}

}  // namespace
}  // namespace rizodiv

namespace rizodiv {
namespace {

TEST(EmbeddedAssetsTest, PageAndBrowserHelperAreInTheProgram) {
  auto page = base::embeddedFile("frontend/dist/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<title>Nimbrook Rizodiv</title>"), std::string_view::npos);
  EXPECT_TRUE(base::embeddedFile("browser_helper/manifest.json").has_value());
  auto runner = base::embeddedFile("rizodiv/browser/website/runner/website_runner.js");
  ASSERT_TRUE(runner.has_value());
  EXPECT_NE(runner->find("Canonical semantic website runner"), std::string_view::npos);
  EXPECT_FALSE(base::embeddedFile("rizodiv/browser/website/runner/observe.test.js").has_value());
  EXPECT_FALSE(base::embeddedFile("base/testdata/embed/hello.txt").has_value());
}

}  // namespace
}  // namespace rizodiv
