#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <cstdlib>
#include <iostream>

#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/read_line.h"
#include "base/testing/scoped_env.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/apps/apps_test_fixture.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/permissions/grant_requests.h"
#include "testing/other_user.h"

namespace rizodiv::apps {
namespace {

using namespace std::chrono_literals;

const std::string kLaunchToken = "rt_abcdefghijklmnopqrstuvwx";

bool alive(pid_t pid) {
  files::procStat st;
  return files::readProcStat(pid, st) && st.state != 'Z' && st.state != 'X';
}

class AppsLaunchTest : public AppsServiceFixture {
 protected:
  void SetUp() override {
    AppsServiceFixture::SetUp();
    // Apps start under the tree keeper beside the program, as they do in it.
    const std::string keeper = TREE_KEEPER_EXE;
    setExecutableOverride(keeper.substr(0, keeper.rfind('/') + 1) + std::string(kExecutableName));
    rt_->launchFn = [this](const std::string& id) { rt_->launchRun(id, std::nullopt, 0, false); };
    // The cloud answers every run-token request at once with a good token.
    rt_->statusSender = [this]() -> std::function<bool(const std::string&)> {
      return [this](const std::string& m) {
        auto msg = nlohmann::json::parse(m);
        nlohmann::json reply;
        {
          std::lock_guard lock(mu_);
          if (laneDown_) return false;
          sent_.push_back(msg);
          reply = tokenReply_;
        }
        if (msg["type"] == "app.run.start" && !reply.is_null()) {
          reply["run_id"] = msg["run_id"];
          rt_->onRunToken(reply);
        }
        return true;
      };
    };
    tokenReply_ = {{"token", kLaunchToken}, {"expires_at", 123}};
  }

  // App a1 installed and allowed, its file the test app, behaving as `mode`.
  void install(const std::string& mode) {
    ASSERT_TRUE(rt_->prepareDirs("notes"));
    const std::string bytes = appBytes();
    const std::string bin = rt_->binPath("notes");
    std::ofstream(bin, std::ios::binary) << bytes;
    ::chmod(bin.c_str(), 0700);
    std::ofstream(data("mode")) << mode;
    appRecord r;
    r.ID = "a1";
    r.Server = server_;
    r.Company = "c7";
    r.Slug = "notes";
    r.Name = "Notes";
    r.VersionID = "r9";
    r.Version = "1.2.0";
    r.Port = port_;
    r.Enabled = true;
    r.State = "installed";
    r.Consent = {1, "local"};
    r.InstalledAt = 1;
    r.Artifact = {base::hexLower(base::sha256(bytes)), static_cast<int64_t>(bytes.size())};
    r.Platform = kAppPlatform;
    rt_->put(r);
  }

  std::string data(const std::string& name) const { return rt_->dataDir("notes") + "/" + name; }
  pid_t pidIn(const std::string& name) {
    pid_t pid = 0;
    waitFor([&] {
      std::ifstream in(data(name));
      return static_cast<bool>(in >> pid);
    });
    return pid;
  }
  appRecord rec() { return *rt_->snapshot("a1"); }
  // Moves the clock by `step` until `done`, giving the app real time in between.
  bool advanceUntil(const std::function<bool()>& done, base::Duration step) {
    return waitFor([&] {
      if (done()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(30ms);
      return done();
    });
  }
  void launchWithToken() { rt_->launchRun("a1", appRunToken{kLaunchToken, "", 0}, 0, false); }

  void TearDown() override {
    AppsServiceFixture::TearDown();
    files::setShellCgroupLeaves(true);
    clearExecutableOverrideForTest();
  }

  nlohmann::json tokenReply_;
};

TEST_F(AppsLaunchTest, RunsInItsDataFolderWithExactlyItsEnvironment) {
  base::ScopedEnv noLang("LANG", std::nullopt);
  rt_->healthWindow = std::chrono::hours(1);
  install("ok");
  launchWithToken();
  ASSERT_TRUE(advanceUntil([&] { return rec().State == "running"; }, 500ms)) << rec().LastError;

  const auto env = nlohmann::json::parse(base::fileContents(data("env.json")));
  const std::string dataDir = rt_->dataDir("notes");
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : env.items()) {
    // What the interpreter adds to its own environment is not ours.
    if (k != "LC_CTYPE") got[k] = v;
  }
  const std::string runID = got["NIMBROOK_RUN_ID"];
  EXPECT_TRUE(permissions::isUUID(runID)) << runID;
  const std::map<std::string, std::string> want{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", dataDir},
      {"TMPDIR", dataDir + "/tmp"},
      {"NIMBROOK_APP_TOKEN", kLaunchToken},
      {"NIMBROOK_API_BASE", server_ + "/api/apps/v1"},
      {"NIMBROOK_APP_PORT", std::to_string(port_)},
      {"NIMBROOK_APP_DATA_DIR", dataDir},
      {"NIMBROOK_APP_SLUG", "notes"},
      {"NIMBROOK_APP_ID", "a1"},
      {"NIMBROOK_APP_VERSION", "1.2.0"},
      {"NIMBROOK_RUN_ID", runID},
      {"NIMBROOK_APP_FOLDERS", "[]"},
  };
  EXPECT_EQ(got, want);

  const auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Action, "app_run");
  EXPECT_EQ(logs.back().Detail, "running on port " + std::to_string(port_));
  // The app printed its token; its log never holds it.
  ASSERT_TRUE(waitFor([&] { return !rt_->logTail("a1", 10).empty(); }));
  for (const auto& line : rt_->logTail("a1", 10)) {
    EXPECT_EQ(line.find(kLaunchToken), std::string::npos) << line;
  }
  EXPECT_TRUE(rt_->ownsPort(port_));

  const pid_t app = pidIn("app.pid");
  rt_->stop("a1");
  EXPECT_EQ(rec().State, "stopped");
  EXPECT_FALSE(alive(app));
}

TEST_F(AppsLaunchTest, WhatTheAppStartedEndsWithIt) {
  rt_->healthWindow = std::chrono::hours(1);
  install("child");
  launchWithToken();
  pid_t child = pidIn("child.pid");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(alive(child));
  // Killed from outside, the app takes its child along.
  ::kill(pidIn("app.pid"), SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !alive(child); }, 30s));
  ASSERT_TRUE(waitFor([&] { return rec().State == "starting" && !rec().LastError.empty(); }));
  EXPECT_EQ(rec().LastError, "Killed by signal 9; starting it again in 1 s.");

  // Restarted, and then stopped, the same.
  std::filesystem::remove(data("child.pid"));
  ASSERT_TRUE(advanceUntil([&] { return std::filesystem::exists(data("child.pid")); }, 1s));
  child = pidIn("child.pid");
  ASSERT_TRUE(alive(child));
  rt_->stop("a1");
  EXPECT_TRUE(waitFor([&] { return !alive(child); }, 30s));
}

// With no cgroup to hold it (an ordinary user in a terminal or SSH scope), a
// daemon that left the app's session and parentage still ends when the app is
// stopped, uninstalled or the program quits.
TEST_F(AppsLaunchTest, AnAppsDaemonEndsWithItWithoutACgroup) {
  files::setShellCgroupLeaves(false);
  rt_->healthWindow = std::chrono::hours(1);
  for (const std::string how : {"stop", "uninstall", "quit"}) {
    install("daemon");
    std::filesystem::remove(data("daemon.pid"));
    launchWithToken();
    const pid_t daemon = pidIn("daemon.pid");
    ASSERT_GT(daemon, 0) << how;
    ASSERT_TRUE(alive(daemon)) << how;
    files::procStat st;
    ASSERT_TRUE(files::readProcStat(daemon, st));
    EXPECT_NE(st.ppid, pidIn("app.pid")) << "not a daemon";
    if (how == "stop") {
      rt_->stop("a1");
    } else if (how == "uninstall") {
      ASSERT_TRUE(rt_->uninstall("a1"));
    } else {
      rt_->stopAll(std::chrono::seconds(5));
    }
    EXPECT_TRUE(waitFor([&] { return !alive(daemon); }, 5s)) << how;
  }
}

// Started only by the test below, as the program it kills.
TEST_F(AppsLaunchTest, DISABLED_HostKilledByTheTest) {
  const char* leaves = std::getenv(base::testing::kCgroupLeavesVariable);
  files::setShellCgroupLeaves(leaves == nullptr || std::string(leaves) != "0");
  rt_->healthWindow = std::chrono::hours(1);
  install("daemon");
  launchWithToken();
  const pid_t app = pidIn("app.pid");
  const pid_t daemon = pidIn("daemon.pid");
  std::cout << "tree " << app << " " << daemon << std::endl;
  std::this_thread::sleep_for(10min);
}

// Like a job object, the app's tree never outlives the program, however it
// ends: a SIGKILL of a program running an app whose daemon left its session
// leaves nothing 5 s later, with and without a cgroup, as root and as an
// ordinary user (for whom no cgroup can be made).
TEST(AppsKillTest, NothingAnAppStartedOutlivesAKilledProgram) {
  for (const auto& v : base::testing::killedProgramCases()) {
    SCOPED_TRACE(v.name());
    // The killed host's folders are left to us.
    base::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    auto host = base::Process::spawn(
        v.hostOptions("AppsLaunchTest.DISABLED_HostKilledByTheTest", tmp.path()));
    ASSERT_TRUE(host) << host.error().message();
    const std::string out = base::readLineStartingWith(host->stdoutFd().get(), "tree ", 90s);
    pid_t app = 0, daemon = 0;
    std::istringstream(out.substr(std::min<size_t>(out.size(), 5))) >> app >> daemon;
    ASSERT_GT(daemon, 0) << out;
    ASSERT_TRUE(alive(app) && alive(daemon)) << out;
    ASSERT_TRUE(host->kill(SIGKILL));
    host->wait();
    EXPECT_TRUE(waitFor([&] { return !alive(app) && !alive(daemon); }, 5s));
    ::kill(app, SIGKILL);
    ::kill(daemon, SIGKILL);
  }
}

TEST_F(AppsLaunchTest, AnAppIgnoringTheRequestToEndIsForced) {
  rt_->healthWindow = std::chrono::hours(1);
  rt_->killGrace = 500ms;
  install("stubborn");
  launchWithToken();
  ASSERT_TRUE(advanceUntil([&] { return rec().State == "running"; }, 500ms));
  const pid_t app = pidIn("app.pid");
  rt_->stop("a1");
  EXPECT_FALSE(alive(app));
  EXPECT_EQ(rec().State, "stopped");
}

// Time moves only while the app waits for its restart, by the delay it waits:
// however long a start takes in real time (here each run ends a second after it
// starts), the health window cannot end before the exit is seen.
TEST_F(AppsLaunchTest, CrashesAreRestartedWithGrowingDelaysThenGivenUp) {
  install("slowexit1");
  launchWithToken();
  for (int delay : {1, 2, 4, 8, 16}) {
    const std::string want = "Exit status 1; starting it again in " + std::to_string(delay) + " s.";
    ASSERT_TRUE(waitFor([&] { return rec().LastError == want; }))
        << want << " / " << rec().LastError;
    EXPECT_EQ(rec().State, "starting");
    const base::TimePoint due = clock_.now() + std::chrono::seconds(delay);
    ASSERT_TRUE(waitFor([&] {
      const auto pending = clock_.pendingDeadlines();
      return std::find(pending.begin(), pending.end(), due) != pending.end();
    })) << "no restart waits "
        << delay << " s";
    clock_.advance(std::chrono::seconds(delay));
  }
  ASSERT_TRUE(waitFor([&] { return rec().State == "crashed"; })) << rec().LastError;
  EXPECT_EQ(rec().LastError,
            "It stopped 6 times in 10 minutes (exit status 1) and was not restarted.");
  // The activity entry is written just after the state is published.
  ASSERT_TRUE(waitFor([&] {
    const auto logs = GetLogs(*app_);
    return !logs.empty() && logs.back().Detail.ends_with("giving up");
  }));
  const auto logs = GetLogs(*app_);
  EXPECT_EQ(logs.back().Action, "app_crash");
  EXPECT_EQ(logs.back().Detail, "exit status 1 — last line: boom — giving up");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu_);
    return !notes_.empty();
  }));
  std::lock_guard lock(mu_);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_NE(notes_[0].find("Notes keeps stopping"), std::string::npos);
}

TEST_F(AppsLaunchTest, ExitCodeThreeSwitchesTheAppOff) {
  install("exit3");
  launchWithToken();
  ASSERT_TRUE(waitFor([&] { return rec().State == "stopped"; }));
  EXPECT_FALSE(rec().Enabled);
  EXPECT_EQ(rec().LastError, "The Nimbrook cloud has switched this app off.");
  ASSERT_TRUE(waitFor([&] {
    const auto logs = GetLogs(*app_);
    return !logs.empty() && logs.back().Status == "app_disabled";
  }));
  clock_.advance(1min);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec().State, "stopped");
}

TEST_F(AppsLaunchTest, AnAppThatNeverAnswersHealthIsEndedAndRestarted) {
  install("sick");
  launchWithToken();
  const pid_t app = pidIn("app.pid");
  ASSERT_TRUE(advanceUntil([&] { return rec().State == "health_timeout"; }, 21s));
  EXPECT_EQ(rec().LastError, "It did not answer /health within 20 s; starting it again in 1 s.");
  EXPECT_FALSE(alive(app));
}

// Another user's program that takes the app's port while the app is starting
// answers every health check with 200; it neither gets the probe nor makes the
// app "running".
TEST_F(AppsLaunchTest, AnotherUsersProgramOnThePortDoesNotPassForTheApp) {
  if (auto why = testing_peers::otherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  install("quiet");
  launchWithToken();
  pidIn("app.pid");
  testing_peers::OtherUserPeer other({"listen", "127.0.0.1", std::to_string(port_)});
  ASSERT_EQ(other.line(), std::to_string(port_));
  std::string got;
  ASSERT_TRUE(advanceUntil(
      [&] {
        try {
          got = other.line(std::chrono::milliseconds(100));
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      500ms));
  EXPECT_EQ(got, "got ");
  EXPECT_EQ(rec().State, "starting");
}

TEST_F(AppsLaunchTest, AnUpdateReplacesTheFileOfARunningAppAndAFailedOneKeepsIt) {
  rt_->healthWindow = std::chrono::hours(1);
  install("ok");
  launchWithToken();
  ASSERT_TRUE(advanceUntil([&] { return rec().State == "running"; }, 500ms));
  const pid_t before = pidIn("app.pid");

  const std::string newer = appBytes() + "\n# 1.3.0\n";
  publishing update;
  update.version = "1.3.0";
  update.versionID = "r10";
  publish(newer, update);
  // Allowed before with the same permissions: nobody is asked again.
  EXPECT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "installed");
  ASSERT_TRUE(advanceUntil(
      [&] { return rec().Version == "1.3.0" && rec().State == "running"; }, 500ms))
      << rec().State << " " << rec().LastError;
  EXPECT_FALSE(alive(before));
  EXPECT_NE(pidIn("app.pid"), before);
  EXPECT_EQ(base::fileContents(rt_->binPath("notes")), newer);
  EXPECT_TRUE(messagesOfType("app.consent").empty());
  EXPECT_TRUE(rec().Enabled);
  EXPECT_EQ(rec().Consent.At, 1);

  // A download that fails its check leaves the running version alone.
  const pid_t running = pidIn("app.pid");
  update.version = "1.4.0";
  update.versionID = "r11";
  update.servedBytes = std::string(newer.size(), 'x');
  publish(newer + "#", update);
  EXPECT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "installed");
  ASSERT_TRUE(waitFor([&] { return !rec().LastError.empty(); }));
  EXPECT_EQ(rec().LastError, "The download is not the size the signed manifest says.");
  EXPECT_EQ(rec().Version, "1.3.0");
  EXPECT_EQ(rec().State, "running");
  EXPECT_TRUE(alive(running));
  EXPECT_EQ(base::fileContents(rt_->binPath("notes")), newer);
}

TEST_F(AppsLaunchTest, StartsRefusedBeforeAnyProcess) {
  const struct {
    std::string name;
    std::function<void()> setUp;
    std::string state;
    std::string message;
  } cases[] = {
      {"lane down", [&] { std::lock_guard lock(mu_); laneDown_ = true; }, "waiting_cloud", "Waiting for the Nimbrook cloud."},
      {"switched off",
       [&] { tokenReply_ = {{"code", "app_disabled"}, {"token", kLaunchToken}}; },
       "stopped", "The Nimbrook cloud has switched this app off."},
      {"refused", [&] { tokenReply_ = {{"error", "Not today."}}; }, "failed", "Not today."},
      {"no token", [&] { tokenReply_ = nlohmann::json::object(); }, "failed",
       "The Nimbrook cloud would not start this app."},
      {"token form", [&] { tokenReply_ = {{"token", "xx_abcdefghijklmnopqrstu"}}; }, "failed",
       "The Nimbrook cloud sent a run token this version cannot use."},
      {"file changed", [&] { std::ofstream(rt_->binPath("notes"), std::ios::app) << "#"; },
       "failed",
       "The app's file on this computer is not the one that was installed. Reinstall the app."},
      {"no consent", [&] { rt_->update("a1", [](appRecord& r) { r.Consent = {}; }); }, "failed",
       "This app is waiting for you to allow it again. Choose its folder again in Nimbrook."},
      {"plain http elsewhere",
       [&] { rt_->update("a1", [](appRecord& r) { r.Server = "http://apps.test"; }); }, "failed",
       "The Nimbrook server this computer is signed in to is not an https address, which an app "
       "refuses to talk to. The app was not started."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install("ok");
    rt_->update("a1", [this](appRecord& r) { r.Server = server_; });
    std::filesystem::remove(data("env.json"));
    c.setUp();
    if (c.name == "plain http elsewhere") {
      // The scope follows the record's server.
      std::lock_guard lock(app_->mu);
      app_->server = "http://apps.test";
    }
    rt_->publishCurrent();
    rt_->launchRun("a1", std::nullopt, 0, false);
    EXPECT_EQ(rec().State, c.state);
    EXPECT_EQ(rec().LastError, c.message);
    EXPECT_FALSE(std::filesystem::exists(data("env.json")));
    {
      std::lock_guard lock(mu_);
      laneDown_ = false;
    }
    tokenReply_ = {{"token", kLaunchToken}};
    std::lock_guard lock(app_->mu);
    app_->server = server_;
  }
}

TEST_F(AppsLaunchTest, NoAnswerToTheTokenRequestWaitsForTheCloud) {
  install("ok");
  tokenReply_ = nullptr;
  std::thread start([&] { rt_->launchRun("a1", std::nullopt, 0, false); });
  EXPECT_TRUE(advanceUntil([&] { return rec().State == "waiting_cloud"; }, 2s));
  start.join();
  EXPECT_EQ(rec().LastError, "The Nimbrook cloud did not answer. Waiting for it.");
  ASSERT_EQ(messagesOfType("app.run.start").size(), 1u);
  EXPECT_EQ(messagesOfType("app.run.start")[0]["version_id"], "r9");
}

TEST_F(AppsLaunchTest, APortHeldByAnotherProgramIsNamed) {
  install("ok");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  launchWithToken();
  ::close(fd);
  EXPECT_EQ(rec().State, "port_in_use");
  EXPECT_EQ(rec().LastError, "Port " + std::to_string(port_) + " is in use by another program.");
  EXPECT_FALSE(std::filesystem::exists(data("env.json")));
}

TEST_F(AppsLaunchTest, AProcessLeftByAnEarlierRunIsEndedAtStart) {
  ASSERT_TRUE(rt_->prepareDirs("notes"));
  auto spawnSleeper = [] {
    base::SpawnOptions o;
    o.argv = {"/bin/sleep", "600"};
    o.newSession = true;
    return std::move(*base::Process::spawn(o));
  };
  const std::string pidFile = rt_->appDir("notes") + "/run.pid";
  auto writePid = [&](pid_t pid, unsigned long long ticks) {
    std::ofstream(pidFile) << pid << "\n" << ticks << "\n";
  };
  base::Process left = spawnSleeper();
  files::procStat st;
  ASSERT_TRUE(files::readProcStat(left.pid(), st));
  writePid(left.pid(), st.startTicks);
  rt_->reapAllOrphans();
  EXPECT_TRUE(left.waitFor(10s).has_value());
  EXPECT_FALSE(std::filesystem::exists(pidFile));

  // A pid that was reused by another process since is left alone.
  base::Process other = spawnSleeper();
  ASSERT_TRUE(files::readProcStat(other.pid(), st));
  writePid(other.pid(), st.startTicks + 1);
  rt_->reapAllOrphans();
  EXPECT_FALSE(other.waitFor(200ms).has_value());
  EXPECT_FALSE(std::filesystem::exists(pidFile));
}

}  // namespace
}  // namespace rizodiv::apps
