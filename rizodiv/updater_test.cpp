#include "rizodiv/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "internal/autoupdate/handoff.h"
#include "rizodiv/build_info.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/x11/x11_operator.h"
#include "testing/app_fixture.h"

namespace rizodiv {
namespace {

// A hand-off that records what the updater decided.
class RecordingHandoff final : public updateHandoff {
 public:
  explicit RecordingHandoff(std::atomic<int>& commits, std::atomic<int>& aborts)
      : commits_(commits), aborts_(aborts) {}
  bool Commit() override {
    ++commits_;
    return true;
  }
  void Abort() override { ++aborts_; }

 private:
  std::atomic<int>& commits_;
  std::atomic<int>& aborts_;
};

class UpdaterTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    starts = commits = aborts = quits = 0;
    duringStart = nullptr;
    startUpdater(*app_, base::background());
    u = app_->updater;
    u->startHelper =
        [this](const base::ContextPtr& ctx,
               const std::string& workDir) -> base::Result<std::unique_ptr<updateHandoff>> {
      ++starts;
      startedWith = workDir;
      if (duringStart) duringStart();
      (void)ctx;
      return std::make_unique<RecordingHandoff>(commits, aborts);
    };
    u->quit = [this] { ++quits; };
  }

  // The desktop controller of `app` over the X11 back-end, with no display to
  // reach: its sessions are still held and paused as the updater sees them.
  std::shared_ptr<screen::rizodivController> desktopController(App& app) {
    screen::x11Options options;
    options.display = ":nowhere";
    options.env = [](const char*) { return std::string(); };
    auto controller = std::make_shared<screen::rizodivController>(
        &app, std::make_shared<screen::x11Operator>(options), clock_);
    controller->superviseEvery = std::chrono::seconds(0);
    std::lock_guard lock(app.mu);
    app.rizodiv = controller;
    controller_ = controller;
    return controller;
  }
  // Ends the desktop session while its App still stands.
  void dropController() {
    if (!controller_) return;
    controller_->teardown("test", false);
    {
      std::lock_guard lock(app_->mu);
      app_->rizodiv.reset();
    }
    controller_.reset();
  }
  void TearDown() override { dropController(); }
  std::shared_ptr<screen::rizodivController> controller_;

  // A verified release waiting in its work folder, as a feed check leaves it.
  void makeReady() {
    std::lock_guard lock(u->mu);
    u->status.ready = true;
    u->status.state = "ready";
    u->status.availableVersion = "9.9.9";
    u->workDir = "/updates/release-9.9.9";
    u->readyAt = clock_.now();
  }

  std::string state() {
    std::lock_guard lock(u->mu);
    return u->status.state;
  }

  std::shared_ptr<appUpdater> u;
  std::atomic<int> starts{0}, commits{0}, aborts{0}, quits{0};
  std::string startedWith;
  std::function<void()> duringStart;
};

TEST_F(UpdaterTest, StatusRightAfterStart) {
  {
    std::lock_guard lock(app_->mu);
    app_->autoUpdate = false;
  }
  UpdateStatus s = GetUpdateStatus(*app_);
  EXPECT_FALSE(s.supported);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.currentVersion, std::string(buildVersion()));
  EXPECT_EQ(updateStatusJson(s).dump(),
            R"({"supported":false,"enabled":false,"currentVersion":")" +
                std::string(buildVersion()) +
                R"(","availableVersion":"","state":"idle","ready":false})");
  s.error = "boom";
  s.checkedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(updateStatusJson(s)["error"], "boom");
  EXPECT_EQ(updateStatusJson(s)["checkedAt"], "2026-01-01T00:00:00Z");
}

TEST_F(UpdaterTest, AnInstallWithNoReadyReleaseChangesNothing) {
  clock_.advance(std::chrono::minutes(5));
  tryInstall(*app_, /*manual=*/true);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(state(), "idle");
}

TEST_F(UpdaterTest, InstallsOnlyWhileTheComputerIsIdle) {
  struct Case {
    const char* name;
    std::function<void(App&)> busy;
  };
  const Case cases[] = {
      {"a command finished 59 s ago",
       [&](App& a) {
         std::lock_guard lock(a.mu);
         a.lastCommandFinished = clock_.now() - std::chrono::seconds(59);
       }},
      {"a shell grant",
       [](App& a) { a.overrides->grant("shell_access", std::chrono::minutes(5)); }},
      {"a vault grant", [](App& a) { a.overrides->grant("vault_use", std::chrono::minutes(5)); }},
      {"an app grant", [](App& a) { a.overrides->grant("app:notes", std::chrono::minutes(5)); }},
      {"a pending prompt",
       [](App& a) {
         std::lock_guard lock(a.grants->mu);
         a.grants->pending = std::make_shared<permissions::grantPrompt>();
       }},
      {"an agent holding the desktop",
       [&](App& a) { desktopController(a)->startSession("Ada"); }},
      {"a paused desktop session",
       [&](App& a) {
         auto controller = desktopController(a);
         controller->startSession("Ada");
         controller->pause("person", std::chrono::minutes(5));
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    makeReady();
    clock_.advance(std::chrono::seconds(61));
    c.busy(*app_);
    tryInstall(*app_, /*manual=*/true);
    EXPECT_EQ(state(), "waiting") << c.name;
    EXPECT_EQ(starts, 0) << c.name;
    dropController();
  }

  // A grant that is not an app's by its name does not hold the update back.
  SetUp();
  makeReady();
  clock_.advance(std::chrono::seconds(61));
  app_->overrides->grant("app:_hidden", std::chrono::minutes(5));
  tryInstall(*app_, /*manual=*/true);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(startedWith, "/updates/release-9.9.9");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(quits, 1);
  std::lock_guard lock(app_->mu);
  EXPECT_TRUE(app_->installingUpdate);
}

TEST_F(UpdaterTest, ABusyGateKeepsTheUpdateWaiting) {
  makeReady();
  clock_.advance(std::chrono::seconds(61));
  {
    std::shared_lock command(app_->updateGate);
    tryInstall(*app_, /*manual=*/true);
  }
  EXPECT_EQ(state(), "waiting");
  EXPECT_EQ(starts, 0);
}

TEST_F(UpdaterTest, TurningAutomaticUpdatesOffCancelsOnlyAnAutomaticInstall) {
  for (bool manual : {false, true}) {
    SetUp();
    makeReady();
    clock_.advance(std::chrono::seconds(61));
    duringStart = [this] { SetAutoUpdate(*app_, false); };
    tryInstall(*app_, manual);
    if (manual) {
      EXPECT_EQ(commits, 1);
      EXPECT_EQ(quits, 1);
    } else {
      EXPECT_EQ(commits, 0);
      EXPECT_EQ(aborts, 1);
      EXPECT_EQ(quits, 0);
      EXPECT_EQ(state(), "ready");
    }
  }
}

TEST_F(UpdaterTest, AnAutomaticInstallWaitsAMinuteAfterTheReleaseIsReady) {
  makeReady();
  clock_.advance(std::chrono::seconds(59));
  {
    std::lock_guard lock(app_->mu);
    app_->lastCommandFinished = clock_.now() - std::chrono::hours(1);
  }
  tryInstall(*app_, /*manual=*/false);
  EXPECT_EQ(starts, 0);
  clock_.advance(std::chrono::seconds(2));
  tryInstall(*app_, /*manual=*/false);
  EXPECT_EQ(starts, 1);
}

TEST_F(UpdaterTest, AHelperThatCannotStartIsAnError) {
  makeReady();
  clock_.advance(std::chrono::seconds(61));
  u->startHelper = [](const base::ContextPtr&,
                      const std::string&) -> base::Result<std::unique_ptr<updateHandoff>> {
    return base::fail("no helper");
  };
  tryInstall(*app_, /*manual=*/true);
  UpdateStatus s = GetUpdateStatus(*app_);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "no helper");
  EXPECT_FALSE(s.ready);
}

TEST_F(UpdaterTest, StartupConfirmationWritesOnlyTheHealthyFileOfARelease) {
  base::TempDir dir;
  std::string root = dir.join("updates");
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/release-1").c_str(), 0700);
  ::mkdir((root + "/release-1/deeper").c_str(), 0700);
  ::mkdir((root + "/other").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    std::string written;  // empty: nothing may be written
  };
  const Case cases[] = {
      {{"--update-confirm", root + "/release-1/healthy"}, root + "/release-1/healthy"},
      {{"--update-confirm", root + "/release-1/../release-1/./healthy"},
       root + "/release-1/healthy"},
      {{"--update-confirm", dir.join("release-1/healthy")}, ""},
      {{"--update-confirm", root + "/other/healthy"}, ""},
      {{"--update-confirm", root + "/release-1/ready"}, ""},
      {{"--update-confirm", root + "/release-1/deeper/healthy"}, ""},
      {{"--update-confirm", "updates/release-1/healthy"}, ""},
      {{"--update-confirm"}, ""},
      {{"--other", root + "/release-1/healthy"}, ""},
      {{"--update-confirm", root + "/release-1/healthy", "x"}, ""},
  };
  for (const auto& c : cases) {
    ::unlink((root + "/release-1/healthy").c_str());
    confirmUpdatedStartup(*app_, c.args, root);
    std::ifstream in(root + "/release-1/healthy");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string what = c.args.size() > 1 ? c.args[1] : "";
    if (c.written.empty()) {
      EXPECT_FALSE(in.is_open()) << what;
      struct stat st {};
      EXPECT_NE(::stat((root + "/release-1/deeper/healthy").c_str(), &st), 0) << what;
      EXPECT_NE(::stat((root + "/other/healthy").c_str(), &st), 0) << what;
    } else {
      EXPECT_EQ(text, std::string(buildVersion())) << what;
      struct stat st {};
      ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
}  // namespace rizodiv

namespace rizodiv {
namespace {

// The program itself as the update helper: it verifies the release on its own
// and refuses one that its build's release-signing key does not verify.
TEST(UpdateHelperTest, TheProgramRefusesAReleaseItsKeyDoesNotVerify) {
  base::TempDir dir;
  std::string appDir = dir.join("app"), workDir = dir.join("updates/release-1");
  std::filesystem::create_directories(appDir);
  std::filesystem::create_directories(workDir);
  std::string exe = appDir + "/nimbrook-rizodiv";
  std::filesystem::copy_file(RIZODIV_BINARY, exe);
  std::string seed = *base::secureRandomBytes(32);
  std::string payload = R"({"schema":1,"version":"999.0.0"})";
  nlohmann::json env = {{"payload", base::base64Encode(payload)},
                        {"signature", base::base64Encode(base::ed25519Sign(seed, payload))}};
  std::ofstream(workDir + "/manifest.json") << env.dump();

  auto handoff =
      autoupdate::startHelperContext(base::background(), workDir, "1.0.0", exe, autoupdate::Target,
                                     autoupdate::prepareHelperContext);
  ASSERT_FALSE(handoff);
  EXPECT_EQ(handoff.error().message(), "update signature verification failed");
  std::ifstream log(workDir + "/installer.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("update signature verification failed"), std::string::npos) << text;
  // The installed program is untouched and nothing of the attempt is left beside it.
  EXPECT_EQ(std::filesystem::file_size(exe), std::filesystem::file_size(RIZODIV_BINARY));
  for (const auto& e : std::filesystem::directory_iterator(appDir)) {
    EXPECT_EQ(e.path().filename(), "nimbrook-rizodiv");
  }
}

}  // namespace
}  // namespace rizodiv
