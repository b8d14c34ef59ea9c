#include "rizodiv/localrt/local_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/hash.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/as_nobody.h"
#include "base/testing/proc_alive.h"
#include "base/testing/read_line.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "platform/cgroup.h"
#include "rizodiv/app.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/localrt/local_platform.h"

namespace rizodiv::localrt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kSeed(32, '\x07');
const std::map<std::string, std::string> kFiles = {{"main.py", "print('hello')\n"},
                                                   {"lib/util.py", "x = 1\n"}};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Polls `done` for up to a minute: the stand-in is python3 on a busy machine.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Polls for up to `limit` of real time until `pid` has ended.
bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (base::testing::processAlive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string peerScript() {
  return std::string(RIZODIV_SOURCE_DIR) + "/testing/local_runtime_peer.py";
}

// A runtime folder, a signed bundle and a data home in a temporary folder.
class LocalRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher runs under the tree keeper beside the program, as it does in it.
    const std::string keeper = TREE_KEEPER_EXE;
    setExecutableOverride(keeper.substr(0, keeper.rfind('/') + 1) + std::string(kExecutableName));
    runtimeDir = tmp.path() + "/runtime";
    home = tmp.path() + "/home";
    bundle = tmp.path() + "/bundle";
    fs::create_directories(runtimeDir);
    fs::create_directories(home);
    makeBundle(kFiles);
    writeRuntime({{"PEER_TOKEN", "secret-1"}});
  }

  void TearDown() override {
    files::setShellCgroupLeaves(true);
    clearExecutableOverrideForTest();
  }

  std::string key() const { return base::hexLower(base::ed25519PublicKey(kSeed)); }

  // Writes `files` into the bundle and a manifest listing them, signed.
  void makeBundle(const std::map<std::string, std::string>& files,
                  const std::map<std::string, std::string>& extraEntries = {}) {
    nlohmann::json listed = nlohmann::json::object();
    for (const auto& [name, text] : files) {
      writeFile(bundle + "/" + name, text);
      listed[name] = base::hexLower(base::sha256(text));
    }
    for (const auto& [name, digest] : extraEntries) listed[name] = digest;
    signManifest(nlohmann::json{{"files", listed}}.dump());
  }
  void signManifest(const std::string& manifest) {
    writeFile(bundle + "/manifest.json", manifest);
    writeFile(bundle + "/manifest.sig", base::hexLower(base::ed25519Sign(kSeed, manifest)) + "\n");
  }

  void writeRuntime(const std::map<std::string, std::string>& env,
                    std::vector<std::string> cmd = {}) {
    if (cmd.empty()) cmd = {"/usr/bin/python3", peerScript()};
    nlohmann::json record = {{"format", 1},
                             {"version", "1.2.3"},
                             {"bundle", bundle},
                             {"launcher", {{"cmd", cmd}, {"env", env}}}};
    writeFile(runtimeDir + "/runtime.json", record.dump());
  }

  std::unique_ptr<localNimbrook> supervisor() {
    auto s = std::make_unique<localNimbrook>(runtimeDir, home, key());
    s->shutdownGrace = 5s;
    s->termGrace = 1s;
    return s;
  }

  pid_t servicePid() {
    std::string text;
    eventually([&] { return !(text = fileText(home + "/service.pid")).empty(); });
    return std::stoi(text);
  }

  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::ifstream in(home + "/requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  base::TempDir tmp;
  std::string runtimeDir, home, bundle;
};

TEST_F(LocalRuntimeTest, RuntimeRecordMustBeAFormatOneLauncherWithABundle) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    const char* error;
  };
  const Case cases[] = {
      {"missing", nullptr, "not installed on this computer: "},
      {"not json", "{", "not installed on this computer: runtime.json: "},
      {"format 2", R"({"format":2,"bundle":"b","launcher":{"cmd":["x"]}})",
       "not a format-1 runtime"},
      {"empty cmd", R"({"format":1,"bundle":"b","launcher":{"cmd":[]}})", "not a format-1 runtime"},
      {"no bundle", R"({"format":1,"launcher":{"cmd":["x"]}})", "not a format-1 runtime"},
      {"cmd not text", R"({"format":1,"bundle":"b","launcher":{"cmd":[1]}})",
       "not a format-1 runtime"},
  };
  for (const auto& c : cases) {
    fs::remove(runtimeDir + "/runtime.json");
    if (c.text) writeFile(runtimeDir + "/runtime.json", c.text);
    auto rt = readLocalRuntime(runtimeDir);
    ASSERT_FALSE(rt) << c.name;
    EXPECT_NE(rt.error().message().find(c.error), std::string::npos)
        << c.name << ": " << rt.error().message();
  }
  writeFile(
      runtimeDir + "/runtime.json",
      R"({"format":1,"version":"9","bundle":"b","launcher":{"cmd":["x","-y"],"env":{"A":"1"}}})");
  auto rt = readLocalRuntime(runtimeDir);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->cmd, (std::vector<std::string>{"x", "-y"}));
  EXPECT_EQ(rt->env.at("A"), "1");
  EXPECT_EQ(rt->version, "9");
}

TEST_F(LocalRuntimeTest, BundleVerificationRefusesWhatIsNotSignedAndListed) {
  EXPECT_TRUE(verifyPluginBundle(bundle, key()));
  // Unlisted data files pass; unlisted code files do not, whatever their case.
  writeFile(bundle + "/README.txt", "read me");
  EXPECT_TRUE(verifyPluginBundle(bundle, key()));

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::string good = fileText(bundle + "/manifest.json");
  const std::string lib = base::hexLower(base::sha256("x = 1\n"));
  const Case cases[] = {
      {"unlisted code", [&] { writeFile(bundle + "/lib/tool.PY", ""); },
       "unlisted code file lib/tool.PY"},
      {"tampered manifest", [&] { writeFile(bundle + "/manifest.json", good + " "); },
       "bad signature"},
      {"other key",
       [&] {
         signManifest(good);
         writeFile(bundle + "/manifest.sig", "00");
       },
       "bad signature"},
      {"no signature", [&] { fs::remove(bundle + "/manifest.sig"); }, "has no signed manifest"},
      {"escaping entry",
       [&] {
         writeFile(tmp.path() + "/outside.py", "");
         makeBundle(kFiles, {{"../outside.py", base::hexLower(base::sha256(""))}});
       },
       "missing or escaping file ../outside.py"},
      {"absolute entry",
       [&] {
         makeBundle(kFiles, {{"/etc/hostname", lib}});
       },
       "missing or escaping file /etc/hostname"},
      {"listed symlink",
       [&] {
         fs::create_symlink("util.py", bundle + "/lib/link.py");
         makeBundle(kFiles, {{"lib/link.py", lib}});
       },
       "symlink lib/link.py"},
      {"uppercase digest",
       [&] {
         std::string upper = lib;
         for (char& ch : upper)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         makeBundle({{"main.py", "print('hello')\n"}}, {{"lib/util.py", upper}});
       },
       "sha256 mismatch for lib/util.py"},
      {"changed file", [&] { writeFile(bundle + "/main.py", "evil()\n"); },
       "sha256 mismatch for main.py"},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle);
    makeBundle(kFiles);
    c.spoil();
    auto verified = verifyPluginBundle(bundle, key());
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().message().find(c.error), std::string::npos)
        << c.name << ": " << verified.error().message();
  }
}

TEST_F(LocalRuntimeTest, LauncherEnvironmentIsFixedPlusTheRecordsOwn) {
  base::setEnvForTest("HOME", "/home/someone");
  base::setEnvForTest("RIZODIV_NOT_PASSED", "1");
  localRuntime rt;
  rt.env = {{"PATH", "/opt/rt/bin"}, {"EXTRA", "x=y"}};
  auto env = launcherEnv(rt, "/data/home");
  base::setEnvForTest("RIZODIV_NOT_PASSED", nullptr);
  EXPECT_EQ(env.front(), "PATH=/opt/rt/bin");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("PATH="); }),
            1);
  EXPECT_EQ(env[1], "NIMBROOK_LOCAL_HOME=/data/home");
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/someone"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "EXTRA=x=y"), env.end());
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("RIZODIV_NOT_PASSED=")) << e;
}

TEST_F(LocalRuntimeTest, LastLinesJoinsTheTailWithBlanks) {
  writeFile(home + "/a.log", "\n one\ntwo\nthree\nfour\n\n");
  EXPECT_EQ(lastLines(home + "/a.log", 3), "two three four");
  EXPECT_EQ(lastLines(home + "/a.log", 9), "one two three four");
  EXPECT_EQ(lastLines(home + "/missing.log", 3), "");
}

TEST_F(LocalRuntimeTest, StartsWatchesAndStopsALaunchedRuntimeWithItsServices) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->state(), "starting");
  LocalNimbrookView view;
  ASSERT_TRUE(eventually([&] { return (view = s->View()).state == "running"; }))
      << view.state << view.error;
  EXPECT_TRUE(view.installed);
  EXPECT_EQ(view.version, "1.2.3");
  EXPECT_EQ(view.portal, "http://127.0.0.1:4242/");
  EXPECT_EQ(view.model, "small-model");
  EXPECT_EQ(view.localModels, 2);
  EXPECT_EQ(view.engines, 3);
  EXPECT_EQ(view.powerMode, "auto");
  EXPECT_TRUE(view.powerActive);
  EXPECT_TRUE(view.onBattery);
  // A second start while the launcher runs does nothing.
  EXPECT_TRUE(s->Start());
  EXPECT_EQ(fileText(home + "/logs/launcher.log"), "launcher ready\n");
  EXPECT_EQ(fs::status(home + "/logs").permissions() & fs::perms::all, fs::perms::owner_all);

  auto tunnel = s->deviceToken("https://cloud", "tok", "fp");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ(tunnel->token, "lane-token");

  const pid_t service = servicePid();
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_TRUE(eventually([&] { return !base::testing::processAlive(service); }));
  auto log = requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["path"], "/v1/shutdown");
  EXPECT_EQ(log.back()["body"], "{}");
  for (const auto& r : log) {
    EXPECT_EQ(r["authorization"], "Bearer secret-1");
    EXPECT_EQ(r["contentType"], "application/json");
  }
  EXPECT_NE(fileText(home + "/logs/launcher.log").find("shutting down"), std::string::npos);
}

TEST_F(LocalRuntimeTest, StopEndsARuntimeThatIgnoresShutdownAndSIGTERMWithItsWholeGroup) {
  writeRuntime({{"PEER_IGNORE_TERM", "1"}, {"PEER_IGNORE_SHUTDOWN", "1"}});
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  const pid_t service = servicePid();
  s->shutdownGrace = 200ms;
  s->termGrace = 200ms;
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_EQ(s->View().error, "");
  // The launcher's own service, not just the launcher, is gone.
  EXPECT_TRUE(eventually([&] { return !base::testing::processAlive(service); }));
}

// With a cgroup leaf, and without one (where the machine offers none) through
// the keeper the service comes back to.
TEST_F(LocalRuntimeTest, StopEndsAServiceThatLeftTheLaunchersProcessGroup) {
  writeRuntime({{"PEER_TOKEN", "secret-1"},
                {"PEER_IGNORE_TERM", "1"},
                {"PEER_IGNORE_SHUTDOWN", "1"},
                {"PEER_SERVICE_SETSID", "1"}});
  for (bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "cgroup leaves" : "no cgroup leaves");
    files::setShellCgroupLeaves(leaves);
    fs::remove(home + "/service.pid");
    fs::remove(home + "/ports.json");
    auto s = supervisor();
    s->shutdownGrace = 200ms;
    s->termGrace = 200ms;
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
    const pid_t service = servicePid();
    ASSERT_NE(::getpgid(service), ::getpgid(0));
    ASSERT_TRUE(s->Stop());
    EXPECT_EQ(s->state(), "stopped");
    EXPECT_TRUE(eventually([&] { return !base::testing::processAlive(service); }));
  }
}

// Started only by the test below, as the program it kills.
TEST_F(LocalRuntimeTest, DISABLED_HostKilledByTheTest) {
  const char* leaves = std::getenv(base::testing::kCgroupLeavesVariable);
  files::setShellCgroupLeaves(leaves == nullptr || std::string(leaves) != "0");
  // The stand-in, where the host's user can read it.
  const std::string script = tmp.path() + "/peer.py";
  fs::copy_file(peerScript(), script);
  writeRuntime({{"PEER_TOKEN", "secret-1"}, {"PEER_SERVICE_SETSID", "1"}},
               {"/usr/bin/python3", script});
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  std::cout << "tree " << servicePid() << std::endl;
  std::this_thread::sleep_for(10min);
}

// Like a job object, the local runtime never outlives the program, however it
// ends: a SIGKILL of a program running it, with a service that left the
// launcher's session, leaves nothing 5 s later, with and without a cgroup, as
// root and as an ordinary user; and the next start removes the empty leaf.
TEST(LocalRuntimeKillTest, NothingTheRuntimeStartedOutlivesAKilledProgram) {
  for (const auto& v : base::testing::killedProgramCases()) {
    SCOPED_TRACE(v.name());
    // The killed host's folders are left to us.
    base::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    auto host = base::Process::spawn(
        v.hostOptions("LocalRuntimeTest.DISABLED_HostKilledByTheTest", tmp.path()));
    ASSERT_TRUE(host) << host.error().message();
    const std::string out = base::readLineStartingWith(host->stdoutFd().get(), "tree ", 90s);
    pid_t service = 0;
    std::istringstream(out.substr(std::min<size_t>(out.size(), 5))) >> service;
    ASSERT_GT(service, 0) << out;
    // The keeper, the launcher and the service.
    const std::vector<pid_t> tree = files::liveDescendants(host->pid());
    EXPECT_GE(tree.size(), 3u) << out;
    EXPECT_NE(std::find(tree.begin(), tree.end(), service), tree.end());
    EXPECT_NE(::getsid(service), ::getsid(host->pid()));
    const auto own = platform::ownCgroupV2Dir();
    const std::string leaf =
        own ? *own + "/" + files::kLocalRuntimeLeafPrefix + std::to_string(host->pid()) + "-1"
            : std::string();
    const bool leafMade = !leaf.empty() && fs::exists(leaf);
    ASSERT_TRUE(host->kill(SIGKILL));
    host->wait();
    for (pid_t pid : tree) {
      EXPECT_TRUE(waitGone(pid, 5s)) << pid;
      ::kill(pid, SIGKILL);
    }
    if (!leafMade) continue;
    // Its keeper cannot remove the leaf it is in: the next start does, once
    // the keeper has gone too.
    bool removed = false;
    for (int i = 0; i < 500 && !removed; ++i) {
      files::removeLeftoverLeaves();
      removed = !fs::exists(leaf);
      if (!removed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(removed) << leaf << " was left behind";
  }
}

TEST_F(LocalRuntimeTest, ALauncherThatEndsOnItsOwnIsAFailureWithTheLogTail) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  (void)s->control("POST", "/test/crash", nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return s->state() == "failed"; }));
  auto view = s->View();
  EXPECT_EQ(view.state, "failed");
  EXPECT_EQ(view.error,
            "the Nimbrook Rizodiv local runtime stopped unexpectedly (exit status 3). "
            "second line third line fourth line");
  // It may be started again.
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(eventually([&] { return s->View().state == "running"; }));
  s->Release();
}

TEST_F(LocalRuntimeTest, StartFailuresAreRecorded) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"not installed", [&] { fs::remove(runtimeDir + "/runtime.json"); },
       "the Nimbrook Rizodiv local runtime is not installed on this computer: "},
      {"bad bundle", [&] { writeFile(bundle + "/main.py", "evil()\n"); },
       "plugin bundle " + bundle + ": sha256 mismatch for main.py"},
      {"no launcher", [&] { writeRuntime({}, {tmp.path() + "/no-such-launcher"}); },
       "could not start the launcher: "},
  };
  for (const auto& c : cases) {
    SetUp();
    c.spoil();
    auto s = supervisor();
    auto started = s->Start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().message().starts_with(c.error))
        << c.name << ": " << started.error().message();
    const bool absent = std::string(c.name) == "not installed";
    auto view = s->View();
    EXPECT_EQ(view.error, absent ? "" : started.error().message()) << c.name;
    EXPECT_EQ(view.state, absent ? "absent" : "failed") << c.name;
    EXPECT_EQ(s->state(), "failed") << c.name;
  }
}

TEST_F(LocalRuntimeTest, ARuntimeAlreadyAnsweringIsAdoptedAndStoppedThroughItsAPI) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", peerScript()};
  o.env = std::vector<std::string>{"NIMBROOK_LOCAL_HOME=" + home, "PEER_TOKEN=secret-2",
                                   "PATH=/usr/bin:/bin"};
  o.workingDir = home;
  auto peer = base::Process::spawn(o);
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(home + "/ports.json"); }));
  // The bundle no longer verifies: an adoption must not look at it.
  writeFile(bundle + "/main.py", "changed\n");

  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_FALSE(fs::exists(home + "/logs"));
  EXPECT_EQ(s->View().state, "running");
  writeFile(home + "/services.json", R"({"db": true, "portal": false})");
  EXPECT_EQ(s->View().state, "starting");
  writeFile(home + "/services.json", "{}");
  EXPECT_EQ(s->View().state, "starting");

  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_TRUE(peer->waitFor(30s).has_value());
  EXPECT_EQ(s->View().state, "stopped");
}

TEST_F(LocalRuntimeTest, ReleaseEndsALaunchedRuntimeAndNothingStartsAfterwards) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  const pid_t service = servicePid();
  s->Release();
  EXPECT_TRUE(s->released());
  EXPECT_TRUE(eventually([&] { return s->state() == "stopped"; }));
  EXPECT_TRUE(eventually([&] { return !base::testing::processAlive(service); }));
  ASSERT_TRUE(s->Start());
  EXPECT_EQ(s->state(), "stopped");
}

TEST_F(LocalRuntimeTest, ControlCallsNeedAPortAndATokenAndReportRefusals) {
  auto s = supervisor();
  writeFile(home + "/ports.json", R"({"control": 0, "pg": 0})");
  auto call = s->control("GET", "/v1/status", nullptr, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "the Nimbrook Rizodiv local runtime has no control port yet");
  writeFile(home + "/ports.json", R"({"control": 1, "pg": 0})");
  call = s->control("GET", "/v1/status", nullptr, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "the Nimbrook Rizodiv local runtime has no control token yet");
  auto power = s->SetPower("max");
  ASSERT_FALSE(power);
  EXPECT_EQ(power.error().message(), "unknown power saving mode \"max\"");

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  call = s->control("POST", "/test/refuse", nullptr, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(),
            "the Nimbrook Rizodiv local runtime refused: not now 409 Conflict");
  ASSERT_TRUE(s->SetPower("off"));
  EXPECT_EQ(requests().back()["body"], R"({"mode":"off"})");
  ASSERT_TRUE(s->Stop());
}

TEST_F(LocalRuntimeTest, TwoStopsAtOnceBothEndStopped) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  std::thread other([&] { EXPECT_TRUE(s->Stop()); });
  EXPECT_TRUE(s->Stop());
  other.join();
  EXPECT_EQ(s->state(), "stopped");
  // A start while nothing runs launches again.
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(eventually([&] { return s->View().state == "running"; }));
}

TEST_F(LocalRuntimeTest, PortalSessionAndAgentStartGoThroughTheRuntimeAndItsPortal) {
  writeRuntime({{"PEER_TOKEN", "secret-1"}, {"PEER_PORTAL", "self"}});
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  const std::string origin =
      "http://127.0.0.1:" + std::to_string(nlohmann::json::parse(fileText(home + "/ports.json"))["control"].get<int>());

  auto session = s->portalSession("https://cloud.test", "cloud-token", "fp-1");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->origin, origin);
  EXPECT_EQ(session->answer, (nlohmann::json{{"token", "portal-session"}, {"user", "u1"}}));
  EXPECT_EQ(nlohmann::json::parse(requests().back()["body"].get<std::string>()),
            (nlohmann::json{{"server", "https://cloud.test"}, {"token", "cloud-token"},
                            {"fingerprint", "fp-1"}}));

  // The slug is one path segment: its slash is escaped.
  ASSERT_TRUE(s->startAgent("https://cloud.test", "cloud-token", "fp-1", "sales/eu"));
  auto start = requests().back();
  EXPECT_EQ(start["path"], "/api/agents/sales%2Feu/start");
  EXPECT_EQ(start["authorization"], "Bearer portal-session");
  EXPECT_EQ(start["body"], "");

  // A refusal quotes at most 512 bytes of the answer, trimmed.
  auto refused = s->startAgent("https://cloud.test", "cloud-token", "fp-1", "refuse-me");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "starting refuse-me answered 500: busy " + std::string(505, 'x'));

  writeFile(home + "/session.json", R"({"user": "u1", "token": ""})");
  auto noSession = s->startAgent("https://cloud.test", "cloud-token", "fp-1", "sales");
  ASSERT_FALSE(noSession);
  EXPECT_EQ(noSession.error().message(), "no session on this computer's Nimbrook");

  for (const char* portal : {"", "/relative/only", "http://"}) {
    writeFile(home + "/portal.txt", portal);
    const size_t before = requests().size();
    auto none = s->portalSession("https://cloud.test", "cloud-token", "fp-1");
    ASSERT_FALSE(none) << portal;
    EXPECT_EQ(none.error().message(),
              "the Nimbrook Rizodiv local runtime has no portal address yet")
        << portal;
    // Only the status was asked; no session was opened.
    EXPECT_EQ(requests().size(), before + 1) << portal;
  }
  ASSERT_TRUE(s->Stop());
}

TEST_F(LocalRuntimeTest, DeviceTokenNeedsBothServerAndToken) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  auto signIn = s->deviceToken("https://cloud.test", "cloud-token", "fp-1");
  ASSERT_TRUE(signIn) << signIn.error().message();
  EXPECT_EQ(signIn->server, "ws://127.0.0.1:1/lane");
  EXPECT_EQ(signIn->token, "lane-token");
  EXPECT_EQ(requests().back()["path"], "/v1/device-token");
  for (const char* answer : {R"({"server": "", "token": "t"})", R"({"server": "http://l"})"}) {
    writeFile(home + "/tunnel.json", answer);
    auto incomplete = s->deviceToken("https://cloud.test", "cloud-token", "fp-1");
    ASSERT_FALSE(incomplete) << answer;
    EXPECT_EQ(incomplete.error().message(),
              "the Nimbrook Rizodiv local runtime gave no tunnel sign-in");
  }
  ASSERT_TRUE(s->Stop());
}

TEST_F(LocalRuntimeTest, SetAsideMovesTheLocalCopyBesideTheHomeAndStartsAgain) {
  auto s = supervisor();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().state == "running"; }));
  const pid_t firstService = servicePid();
  writeFile(home + "/pg/PG_VERSION", "15\n");
  writeFile(home + "/tenants/_user_data/a.txt", "a");
  writeFile(home + "/cloud_session.json", "{}");
  // A link is moved as a link, even one that leads nowhere.
  fs::create_symlink(tmp.path() + "/nowhere", home + "/engines");
  fs::remove(home + "/service.pid");

  auto aside = s->SetAside();
  ASSERT_TRUE(aside.status) << aside.status.error().message();
  const std::string name = fs::path(aside.folder).filename().string();
  EXPECT_EQ(fs::path(aside.folder).parent_path(), fs::path(tmp.path()));
  ASSERT_TRUE(name.starts_with("home-set-aside-")) << name;
  const std::string stamp = name.substr(std::string("home-set-aside-").size());
  ASSERT_EQ(stamp.size(), 17u) << stamp;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 4 || i == 7 || i == 10)
      EXPECT_EQ(stamp[i], '-') << stamp;
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
  }
  struct stat st {};
  ASSERT_EQ(::stat(aside.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fileText(aside.folder + "/pg/PG_VERSION"), "15\n");
  EXPECT_EQ(fileText(aside.folder + "/tenants/_user_data/a.txt"), "a");
  EXPECT_TRUE(fs::exists(aside.folder + "/cloud_session.json"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside.folder + "/engines")));
  EXPECT_FALSE(fs::exists(aside.folder + "/redis"));
  for (const char* gone : {"pg", "tenants", "engines", "cloud_session.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/" + gone))) << gone;
  }
  // The old runtime ended and a new one runs on the empty copy.
  EXPECT_TRUE(eventually([&] { return !base::testing::processAlive(firstService); }));
  EXPECT_TRUE(eventually([&] { return s->View().state == "running"; }));
  EXPECT_NE(servicePid(), firstService);
  ASSERT_TRUE(s->Stop());
}

TEST_F(LocalRuntimeTest, StartUpStartsTheRuntimeOnlyWhenWanted) {
  base::setEnvForTest("HOME", home.c_str());
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  auto app = rizodiv::NewApp(clock);
  std::shared_ptr<localNimbrook> s = supervisor();
  app->local = s;
  app->localAutoStart = false;
  base::CancelableContext ctx = base::withCancel(base::background());
  startLocalIfWanted(*app, ctx.context);
  EXPECT_EQ(s->state(), "stopped");

  app->localAutoStart = true;
  startLocalIfWanted(*app, ctx.context);
  EXPECT_TRUE(eventually([&] { return s->View().state == "running"; }));
  ctx.cancel();
  ASSERT_TRUE(s->Stop());
  EXPECT_TRUE(base::waitForSpawnedTasks(30s));
}

}  // namespace
}  // namespace rizodiv::localrt
