// The process entry run for real: the built executable in each of its modes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "testing/dbus_session.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tokens.h"
#include "testing/keyring_session.h"
#include "testing/webhost/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

// Each start gets a runtime folder of its own: the single-instance lock lives
// there, and starts of parallel tests must not find each other running. A HOME
// that is not a folder gets it beside itself.
std::vector<std::string> envWithHome(const std::string& home) {
  const std::string runtime =
      std::filesystem::is_directory(home) ? home + "/.run" : home + ".run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_RUNTIME_DIR=" + runtime};
}

base::CaptureResult runProgram(std::vector<std::string> args, const std::string& home) {
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = envWithHome(home);
  opts.stdoutMode = base::StdioMode::kPipe;
  opts.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(opts, "", 1 << 20, 1 << 20, 20s);
  EXPECT_TRUE(r.has_value());
  return r.value_or(base::CaptureResult{});
}

// The key store's self test with `extraEnv` added to a bare environment whose
// PATH starts with `binDir`; answers the result and how long it took.
std::pair<base::CaptureResult, std::chrono::steady_clock::duration> runSelfTest(
    const std::string& home, const std::string& binDir, std::vector<std::string> extraEnv) {
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY, "--vault-selftest"};
  opts.env = envWithHome(home);
  for (auto& e : *opts.env) {
    if (e.starts_with("PATH=")) e = "PATH=" + binDir + ":/usr/bin:/bin";
  }
  opts.env->insert(opts.env->end(), extraEnv.begin(), extraEnv.end());
  const auto start = std::chrono::steady_clock::now();
  auto r = base::runCapture(opts, "", 1 << 20, 1 << 20, 120s);
  EXPECT_TRUE(r.has_value());
  return {r.value_or(base::CaptureResult{}), std::chrono::steady_clock::now() - start};
}

// A program of `name` in `dir` that only leaves a mark that it ran.
std::string writeRecorder(const std::string& dir, const std::string& name) {
  const std::string mark = dir + "/" + name + ".ran";
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << mark << "\nexit 1\n";
  ::chmod(path.c_str(), 0755);
  return mark;
}

TEST(ProcessEntryTest, NoSessionBusMeansNoKeyStoreAndNoBusIsLaunched) {
  base::TempDir home, bin;
  const std::string mark = writeRecorder(bin.path(), "dbus-launch");
  // A display and no bus address: GLib would launch a bus for the first call.
  auto [r, took] = runSelfTest(home.path(), bin.path(), {"DISPLAY=:97"});
  EXPECT_EQ(r.status.exitCodeLikeShell(), 2) << r.out << r.err;
  EXPECT_NE(r.out.find("no session bus"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(mark)) << base::fileContents(mark);
}

// A service that owns the Secret Service's name on the bus at `address` and is
// then stopped: calls to it are delivered and never answered.
base::Result<base::Process> stoppedSecretService(const std::string& address) {
  base::SpawnOptions mockOpts;
  mockOpts.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.secrets",
                   "/org/freedesktop/secrets", "org.freedesktop.Secret.Service"};
  mockOpts.env = {"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
  mockOpts.killOnParentDeath = true;
  auto mock = base::Process::spawn(mockOpts);
  if (!mock) return mock;
  bool owned = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !owned && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    base::SpawnOptions probe;
    probe.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                  "string:org.freedesktop.secrets"};
    probe.env = mockOpts.env;
    auto out = base::runCapture(probe, "", 4096, 4096, 10s);
    owned = out && out->out.find("boolean true") != std::string::npos;
  }
  if (!owned) return base::fail("the stand-in Secret Service did not take its name");
  if (auto stopped = mock->kill(SIGSTOP); !stopped) return base::fail(stopped.error());
  return mock;
}

TEST(ProcessEntryTest, SecretServiceThatNeverAnswersCountsAsUnavailable) {
  base::TempDir home, busDir;
  auto bus = testing_peers::startPrivateBus(busDir.path());
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  const std::string address = "DBUS_SESSION_BUS_ADDRESS=" + bus->address;
  auto mock = stoppedSecretService(bus->address);
  ASSERT_TRUE(mock.has_value()) << mock.error().message();

  auto [r, took] = runSelfTest(home.path(), "/nonexistent", {address});
  (void)mock->kill(SIGKILL);
  // The self test makes several calls; the first one that runs out of time
  // makes the store unavailable for the rest.
  EXPECT_NE(r.status.exitCodeLikeShell(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("no answer within"), std::string::npos) << r.out;
  EXPECT_LT(took, 20s);
}

TEST(ProcessEntryTest, ChildAndHelperModesExitWithTheirCodes) {
  base::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--doc-extract-pdf-child"}, 2},
      {{"--doc-extract-pdf-child", "a"}, 2},
      {{"--doc-extract-pdf-child", "a", "b", "c"}, 2},
      {{"--doc-extract-pdf-child", "a", "b"}, 2},
      {{"--nimbrook-shell-supervisor", "a", "b"}, 2},
      {{"--nimbrook-shell-supervisor", "a", "b", "c"}, 2},
      {{"--cli-agent-mcp"}, 2},
      {{"--cli-agent-hook", "fd"}, 1},
      {{"--cli-agent-peers"}, 2},  // usage
      {{"--vault-selftest"}, 2},  // no Secret Service in this environment: unsupported
      {{"--apply-update", "/nonexistent/plan.json"}, 1},
  };
  for (const auto& c : cases) {
    auto r = runProgram(c.args, home.path());
    EXPECT_TRUE(r.status.exited) << c.args[0];
    EXPECT_EQ(r.status.code, c.code) << c.args[0] << " " << c.args.size() << "\n" << r.err;
  }
  // None of these reach the desktop start-up: no app log is written.
  EXPECT_FALSE(std::ifstream(home.path() + "/.nimbrook/app.log").good());
}

// How many times `text` occurs in `log`.
size_t occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Starts the desktop program headless and ends it with SIGTERM once start-up ran
// (its last line holds `startedLine`; the app log may already hold the lines of an
// earlier start). Answers the whole app log.
std::string runDesktopUntilStarted(std::vector<std::string> args, const std::string& home,
                                   const std::string& startedLine = "startup: not auto-starting") {
  const std::string log = home + "/.nimbrook/app.log";
  const size_t startsBefore = occurrences(base::fileContents(log), startedLine);
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = envWithHome(home);
  opts.stderrMode = base::StdioMode::kNull;
  auto p = base::Process::spawn(opts);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  // Wide: a loaded machine can take many seconds to start the program.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (occurrences(base::fileContents(log), startedLine) == startsBefore &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(30s);
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }
  return base::fileContents(log);
}

TEST(ProcessEntryTest, IncompleteModeArgumentsStartTheDesktopProgram) {
  const std::vector<std::string> cases[] = {
      {"--apply-update"},
      {"--vault-selftest", "extra"},
      {},
  };
  for (const auto& args : cases) {
    base::TempDir home;
    std::string log = runDesktopUntilStarted(args, home.path());
    EXPECT_NE(log.find("Nimbrook Rizodiv "), std::string::npos) << log;
    EXPECT_NE(log.find("startup: not auto-starting (tokenKind=none agent=false folders=0)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("signal 15 received, quitting"), std::string::npos) << log;
  }
}

TEST(ProcessEntryTest, MigrationMessagesReachTheAppLog) {
  base::TempDir home;
  // A legacy launch-at-login entry that cannot be replaced: a folder sits where the
  // new entry would be written.
  std::filesystem::create_directories(home.path() + "/.config/autostart/NimbrookRizodiv.desktop");
  std::ofstream(home.path() + "/.config/autostart/NimbrookLocal.desktop")
      << "[Desktop Entry]\nExec=\"/old/nimbrook-local\"\n";
  std::string log = runDesktopUntilStarted({}, home.path());
  EXPECT_NE(log.find("Windows migration: Run key: write new value: "), std::string::npos) << log;

  base::TempDir confirmHome;
  std::filesystem::create_directories(confirmHome.path() + "/.config/nimbrook-local");
  std::filesystem::create_directories(confirmHome.path() + "/.config/autostart");
  std::ofstream(confirmHome.path() + "/.config/autostart/NimbrookLocal.desktop")
      << "[Desktop Entry]\nExec=\"/old/nimbrook-local\"\n";
  log = runDesktopUntilStarted({"--update-confirm"}, confirmHome.path());
  EXPECT_NE(
      log.find("WebView2 profile migrated to " + confirmHome.path() + "/.config/nimbrook-rizodiv"),
      std::string::npos)
      << log;
  EXPECT_TRUE(
      std::ifstream(confirmHome.path() + "/.config/autostart/NimbrookLocal.desktop").good());
}

// A profile made while its folder was named "NimbrookRizodiv.exe" is the one the
// window uses after the move to the executable's name.
TEST(ProcessEntryTest, ExeNamedProfileMovesToTheExecutablesName) {
  base::TempDir home;
  const std::string config = home.path() + "/.config";
  std::filesystem::create_directories(config + "/NimbrookRizodiv.exe/Default");
  std::ofstream(config + "/NimbrookRizodiv.exe/Default/Preferences") << "{}";
  std::string log = runDesktopUntilStarted({}, home.path());
  EXPECT_NE(log.find("profile folder moved from " + config + "/NimbrookRizodiv.exe to " + config +
                     "/nimbrook-rizodiv"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::exists(config + "/nimbrook-rizodiv/Default/Preferences"));
  EXPECT_FALSE(std::filesystem::exists(config + "/NimbrookRizodiv.exe"));
}

TEST(ProcessEntryTest, UnwritableProgramFolderStillStartsAndQuits) {
  base::TempDir tmp;
  // HOME is a file: nothing can be created below it, so no log and no settings.
  const std::string home = tmp.join("not-a-folder");
  std::ofstream(home) << "x";
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.env = envWithHome(home);
  opts.stderrMode = base::StdioMode::kPipe;
  auto p = base::Process::spawn(opts);
  ASSERT_TRUE(p.has_value());
  // Start-up has run once its last line reaches standard error. Wide: a loaded
  // machine can take many seconds to start the program.
  std::string err;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (err.find("startup: not auto-starting") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd pfd{p->stderrFd().get(), POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0) {
      char buf[4096];
      ssize_t n = ::read(p->stderrFd().get(), buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_NE(err.find("startup: not auto-starting"), std::string::npos) << err;
  ASSERT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// Counts the lines of `log` that hold `text`.
size_t linesWith(const std::string& log, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

void writeConfigFile(const std::string& home, const std::string& text) {
  std::filesystem::create_directories(home + "/.nimbrook");
  std::ofstream(home + "/.nimbrook/config.json") << text;
}

// The fake cloud's record of the device's hello on its lane.
bool isDeviceHello(const nlohmann::json& e) {
  return e["kind"] == "message" && e["json"].is_object() && e["json"]["type"] == "device.hello";
}

// No Secret Service runs (no session bus at all): the token the person had in
// config.json is still there after a start, and the next start is signed in.
TEST(ProcessEntryTest, SignInInTheFileSurvivesTwoStartsWithoutAKeyring) {
  base::TempDir home;
  const std::string token = testing_peers::deviceToken("u-keep");
  // A server on this computer that refuses connections: the lane's attempts end at once.
  writeConfigFile(home.path(), nlohmann::json{{"server", "http://127.0.0.1:9"}, {"token", token}}.dump());
  const std::string config = home.path() + "/.nimbrook/config.json";
  for (int start = 1; start <= 2; ++start) {
    std::string log = runDesktopUntilStarted({}, home.path(), "auto-starting");
    EXPECT_EQ(linesWith(log, "tokenKind=device"), static_cast<size_t>(start)) << log;
    EXPECT_EQ(nlohmann::json::parse(base::fileContents(config))["token"], token) << start;
    // The person is told, once in each run, that the sign-in is not kept safely.
    EXPECT_EQ(linesWith(log, "(it stays in config.json): "),
              static_cast<size_t>(start))
        << log;
  }
}

// A settings file that does not parse is kept beside the place it had, and said so
// once: the next start finds no file and says nothing more.
TEST(ProcessEntryTest, UnusableSettingsFileIsKeptAsideAndNamedOnce) {
  base::TempDir home;
  const std::string broken = R"({"server": "https://portal.example.org", "readOnly": tr)";
  writeConfigFile(home.path(), broken);
  const std::string config = home.path() + "/.nimbrook/config.json";
  for (int start = 1; start <= 2; ++start) {
    std::string log = runDesktopUntilStarted({}, home.path());
    EXPECT_EQ(linesWith(log, "config: " + config + " cannot be used ("), 1u) << log;
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(home.path() + "/.nimbrook")) {
      if (e.path().filename().string().starts_with("config.json.bad-")) {
        kept.push_back(e.path().string());
      }
    }
    ASSERT_EQ(kept.size(), 1u) << log;
    EXPECT_EQ(base::fileContents(kept[0]), broken);
    struct stat st {};
    ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(log.find("the file is kept as " + kept[0]), std::string::npos) << log;
  }
}


// Starts the desktop program headless with `home`, `extraEnv` added; as root the
// program runs as nobody (the folder must then be open to it).
base::Result<base::Process> startDesktop(const std::string& home,
                                         const std::vector<std::string>& extraEnv = {},
                                         bool asNobody = false) {
  base::SpawnOptions opts;
  if (asNobody) opts.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  opts.argv.push_back(RIZODIV_BINARY);
  opts.env = envWithHome(home);
  opts.env->insert(opts.env->end(), extraEnv.begin(), extraEnv.end());
  opts.stderrMode = base::StdioMode::kNull;
  return base::Process::spawn(opts);
}

// Waits (wide: a loaded machine) until the app log of `home` holds `line`.
bool waitForLogLine(const std::string& home, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (base::fileContents(home + "/.nimbrook/app.log").find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void endDesktop(base::Process& p) {
  EXPECT_TRUE(p.kill(SIGTERM).has_value());
  auto status = p.waitFor(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// A process found through /proc.
struct Found {
  pid_t pid = 0;
  pid_t group = 0;
  std::string command;
  std::string env;  // "NAME=value" entries, each ended by a NUL
};

std::vector<Found> processes() {
  std::vector<Found> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = base::fileContents(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, group.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    if (!(rest >> state >> parent >> group) || state == "Z") continue;
    Found f{static_cast<pid_t>(std::stoi(name)), group,
            base::fileContents(e.path().string() + "/cmdline"),
            base::fileContents(e.path().string() + "/environ")};
    std::replace(f.command.begin(), f.command.end(), '\0', ' ');
    found.push_back(std::move(f));
  }
  return found;
}

// The processes the program started: those whose environment holds `mark` (which
// the program hands down to all it starts, even to what leaves its group or
// session: a bus launched for it, the daemons that bus starts, a browser's crash
// handler) or that are in one of `groups` (a browser writes over its own
// environment as it names its processes).
std::vector<Found> processesOfTheRun(const std::string& mark, const std::set<pid_t>& groups) {
  std::vector<Found> ours;
  for (auto& f : processes()) {
    if (('\0' + f.env).find('\0' + mark + '\0') != std::string::npos || groups.contains(f.group)) {
      ours.push_back(std::move(f));
    }
  }
  return ours;
}

std::string listed(const std::vector<Found>& found) {
  std::string out;
  for (const auto& f : found) out += std::to_string(f.pid) + " " + f.command.substr(0, 160) + "\n";
  return out;
}

// A session bus, its daemons, or a keyring: none of them is the program's to start.
bool busLike(const Found& f) {
  for (const char* name : {"dbus-daemon", "dbus-launch", "gnome-keyring", "at-spi"}) {
    if (f.command.find(name) != std::string::npos) return true;
  }
  return false;
}

// The value `name` has in `env`; "(unset)" when it has none.
std::string envValue(const std::string& env, const std::string& name) {
  const std::string key = '\0' + name + '=';
  const std::string all = '\0' + env;
  const size_t at = all.find(key);
  if (at == std::string::npos) return "(unset)";
  const size_t from = at + key.size();
  return all.substr(from, all.find('\0', from) - from);
}

// The whole program with a window on a private display, signed in to the fake
// cloud: its lane says hello within 30 s, SIGTERM ends it within 10 s, and
// nothing it started is left. `extraEnv` says which session bus it finds.
// Answers the bus address the window's browser handed to what it started.
std::string windowedStartSaysHelloAndLeavesNothing(const std::vector<std::string>& extraEnv) {
  auto display = testing_peers::XvfbDisplay::start();
  EXPECT_TRUE(display.has_value());
  if (!display) return {};
  testing_peers::FakeCloud cloud;
  base::TempDir home;
  writeConfigFile(home.path(), nlohmann::json{{"server", cloud.server()},
                                              {"token", testing_peers::deviceToken("u-window")}}
                                   .dump());
  const std::string mark = "NIMBROOK_TEST_RUN=" + std::to_string(std::random_device{}()) +
                           std::to_string(::getpid());
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.env = envWithHome(home.path());
  opts.env->insert(opts.env->end(),
                   {"DISPLAY=" + display->name(), "SSL_CERT_FILE=" + cloud.caFile(), mark});
  opts.env->insert(opts.env->end(), extraEnv.begin(), extraEnv.end());
  opts.stderrMode = base::StdioMode::kNull;
  const auto start = std::chrono::steady_clock::now();
  auto p = base::Process::spawn(opts);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  const std::string appLog = home.path() + "/.nimbrook/app.log";
  auto hello = cloud.waitFor(
      [](const nlohmann::json& e) {
        return e["kind"] == "message" && e["json"].is_object() &&
               e["json"]["type"] == "device.hello";
      },
      30s);
  EXPECT_TRUE(hello.has_value()) << base::fileContents(appLog);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // The window is up: its browser (a group of its own) and the crash handler the
  // browser starts with what it was given, and nothing started a bus for it.
  std::set<pid_t> groups = {p->pid()};
  std::string browserBus = "(no browser)";
  for (auto until = std::chrono::steady_clock::now() + 60s;
       browserBus == "(no browser)" && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& f : processesOfTheRun(mark, groups)) {
      if (f.command.starts_with(rizodiv::webhost::kChromiumBinary)) groups.insert(f.group);
      if (f.command.find("chrome_crashpad_handler") != std::string::npos) {
        browserBus = envValue(f.env, "DBUS_SESSION_BUS_ADDRESS");
      }
    }
  }
  EXPECT_NE(browserBus, "(no browser)")
      << listed(processesOfTheRun(mark, groups)) << base::fileContents(appLog);
  std::this_thread::sleep_for(3s);
  auto running = processesOfTheRun(mark, groups);
  EXPECT_TRUE(std::none_of(running.begin(), running.end(), busLike)) << listed(running);

  const auto term = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(10s);
  EXPECT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n"
                                  << base::fileContents(appLog);
  if (!status) return browserBus;
  EXPECT_LT(std::chrono::steady_clock::now() - term, 10s);
  EXPECT_TRUE(status->exited && status->code == 0) << status->text();
  // What it killed as it ended may take a moment to go.
  std::vector<Found> left = processesOfTheRun(mark, groups);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !left.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    left = processesOfTheRun(mark, groups);
  }
  EXPECT_TRUE(left.empty()) << listed(left);
  for (const auto& f : left) ::kill(f.pid, SIGKILL);
  return browserBus;
}

TEST(ProcessEntryTest, AWindowWithoutASessionBusStillConnectsAndLeavesNothingBehind) {
  if (!testing_peers::XvfbDisplay::installed() ||
      ::access(rizodiv::webhost::kChromiumBinary, X_OK) != 0) {
    GTEST_SKIP() << "needs Xvfb and Chromium";
  }
  // No bus address, and no bus in the runtime folder.
  EXPECT_EQ(windowedStartSaysHelloAndLeavesNothing({}), "disabled:");
}

TEST(ProcessEntryTest, ASecretServiceThatNeverAnswersHoldsUpNeitherTheLaneNorTheEnd) {
  if (!testing_peers::XvfbDisplay::installed() ||
      ::access(rizodiv::webhost::kChromiumBinary, X_OK) != 0) {
    GTEST_SKIP() << "needs Xvfb and Chromium";
  }
  base::TempDir busDir;
  auto bus = testing_peers::startPrivateBus(busDir.path());
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  auto mock = stoppedSecretService(bus->address);
  ASSERT_TRUE(mock.has_value()) << mock.error().message();
  const std::string address = "DBUS_SESSION_BUS_ADDRESS=" + bus->address;
  EXPECT_EQ(windowedStartSaysHelloAndLeavesNothing({address}), bus->address);
  (void)mock->kill(SIGKILL);
}

// The first `count` lines the desktop program writes to standard error, started
// with `home` and no display; it is then ended with SIGTERM.
std::vector<std::string> firstLinesWithoutADisplay(const std::string& home, size_t count) {
  base::SpawnOptions opts;
  opts.argv = {RIZODIV_BINARY};
  opts.env = envWithHome(home);
  opts.stderrMode = base::StdioMode::kPipe;
  auto p = base::Process::spawn(opts);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
         std::chrono::steady_clock::now() < until) {
    pollfd fd{p->stderrFd().get(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(p->kill(SIGTERM).has_value());
  EXPECT_TRUE(p->waitFor(30s).has_value());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; lines.size() < count && std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Started where no display answers, the program first says so in plain words, with
// what that means for its sign-in, what to do, and where its log is; its log lines
// follow.
TEST(ProcessEntryTest, AStartWithoutAWindowSaysSoFirst) {
  const std::string noWindow =
      "Nimbrook Rizodiv is running without a window: no desktop display answers here (DISPLAY "
      "or WAYLAND_DISPLAY).";
  for (const bool signedIn : {false, true}) {
    base::TempDir home;
    if (signedIn) {
      // A server on this computer that refuses connections.
      writeConfigFile(home.path(), nlohmann::json{{"server", "http://127.0.0.1:9"},
                                                  {"token", testing_peers::deviceToken("u-say")}}
                                       .dump());
    }
    const std::string config = home.path() + "/.nimbrook/config.json";
    auto lines = firstLinesWithoutADisplay(home.path(), 4);
    ASSERT_EQ(lines.size(), 4u) << signedIn;
    EXPECT_EQ(lines[0], noWindow) << signedIn;
    if (signedIn) {
      EXPECT_TRUE(lines[1].starts_with("It is signed in, and connects and serves agents"))
          << lines[1];
    } else {
      // No session bus either: a keyring this start cannot reach is not offered.
      EXPECT_TRUE(
          lines[1].starts_with("It is not signed in, and cannot be signed in without a "
                               "window. With no session bus here"))
          << lines[1];
      EXPECT_EQ(lines[1].find("sign in from its window"), std::string::npos) << lines[1];
      EXPECT_NE(lines[1].find("\"token\" in " + config), std::string::npos) << lines[1];
    }
    EXPECT_EQ(lines[2],
              "Its log is " + home.path() + "/.nimbrook/app.log; the lines below are from it.")
        << signedIn;
    EXPECT_NE(lines[3].find("Nimbrook Rizodiv"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(" started"), std::string::npos) << lines[3];
  }
}

// A display that takes the connection and never answers (a frozen X server, an
// ssh X11 forward whose session hangs) holds up neither the start, nor the lane,
// nor the end: the program runs without a window and SIGTERM still ends it.
TEST(ProcessEntryTest, ADisplayThatNeverAnswersHoldsUpNeitherTheLaneNorTheEnd) {
  testing_peers::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  testing_peers::FakeCloud cloud;
  base::TempDir home;
  writeConfigFile(home.path(), nlohmann::json{{"server", cloud.server()},
                                              {"token", testing_peers::deviceToken("u-silent")}}
                                   .dump());
  auto p =
      startDesktop(home.path(), {"SSL_CERT_FILE=" + cloud.caFile(), "DISPLAY=" + silent.name()});
  ASSERT_TRUE(p.has_value());
  const std::string appLog = home.path() + "/.nimbrook/app.log";
  EXPECT_TRUE(cloud.waitFor(isDeviceHello, 60s).has_value()) << base::fileContents(appLog);
  const auto term = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->kill(SIGTERM).has_value());
  auto status = p->waitFor(20s);
  if (!status) (void)p->kill(SIGKILL);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM\n"
                                  << base::fileContents(appLog);
  // The display's time limits and the program's own wait for its tasks, with room
  // for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - term, 15s);
  EXPECT_TRUE(status->exited && status->code == 0) << status->text();
}

// The portal watch's first look at the service runs beside the first dial of the
// lane. The portal page and, longer, the first upgrade are answered late, so that
// look lands while the dial waits: the first connection must still be the one
// that is kept.
TEST(ProcessEntryTest, TheFirstLaneConnectionOfAStartIsKept) {
  testing_peers::FakeCloud cloud;
  cloud.route("GET", "/app/", {{{"status", 200}, {"body", "portal"}, {"delay_ms", 2000}}});
  cloud.queueUpgrades(nlohmann::json::array({{{"accept", true}, {"delay_ms", 8000}}}));
  base::TempDir home;
  writeConfigFile(home.path(), nlohmann::json{{"server", cloud.server()},
                                              {"token", testing_peers::deviceToken("u-first")}}
                                   .dump());
  auto p = startDesktop(home.path(), {"SSL_CERT_FILE=" + cloud.caFile()});
  ASSERT_TRUE(p.has_value());
  auto hello = cloud.waitFor(
      [](const nlohmann::json& e) {
        return e["kind"] == "message" && e["json"].is_object() && e["json"]["type"] == "device.hello";
      },
      60s);
  ASSERT_TRUE(hello.has_value()) << base::fileContents(home.path() + "/.nimbrook/app.log");
  // Long enough for a dropped first connection to be seen and redialled.
  std::this_thread::sleep_for(3s);
  const std::string log = base::fileContents(home.path() + "/.nimbrook/app.log");
  EXPECT_EQ((*hello)["conn"], 1) << log;
  EXPECT_EQ(cloud.sockets(), std::vector<std::string>{"1"}) << log;
  size_t upgrades = 0;
  for (const auto& e : cloud.events()) upgrades += e["kind"] == "upgrade";
  EXPECT_EQ(upgrades, 1u) << log;
  endDesktop(*p);
}

// An auto-login desktop leaves the keyring that holds the sign-in locked when
// the program starts: the sign-in is kept, waited for, and used as soon as the
// person unlocks the keyring, without a restart.
TEST(ProcessEntryTest, ASignInBehindALockedKeyringConnectsOnceTheKeyringIsUnlocked) {
  auto keyring = testing_peers::KeyringSession::start();
  ASSERT_TRUE(keyring.has_value()) << keyring.error().message();
  const std::string address = (*keyring)->address();
  testing_peers::FakeCloud cloud;
  const std::string token = testing_peers::deviceToken("u-locked");
  const std::string target = "NimbrookRizodiv/device-token";
  ASSERT_TRUE(testing_peers::outsideStore(target, token, address));
  base::TempDir home;
  // As the file stands once the key store took the sign-in.
  writeConfigFile(home.path(),
                  nlohmann::json{{"server", cloud.server()}, {"token", ""}}.dump());
  ASSERT_TRUE(testing_peers::lockLoginCollection(address).has_value());

  auto p = startDesktop(home.path(), {"SSL_CERT_FILE=" + cloud.caFile(),
                                      "DBUS_SESSION_BUS_ADDRESS=" + address});
  ASSERT_TRUE(p.has_value());
  const std::string appLog = home.path() + "/.nimbrook/app.log";
  ASSERT_TRUE(waitForLogLine(home.path(), "startup: not auto-starting")) << base::fileContents(appLog);
  ASSERT_EQ(testing_peers::loginCollectionLocked(address).value_or(false), true);

  ASSERT_TRUE(testing_peers::unlockLoginCollection(address).has_value());
  const auto isHello = [](const nlohmann::json& e) {
    return e["kind"] == "message" && e["json"].is_object() && e["json"]["type"] == "device.hello";
  };
  auto hello = cloud.waitFor(isHello, 60s);
  ASSERT_TRUE(hello.has_value()) << base::fileContents(appLog);
  bool dialledWithIt = false;
  for (const auto& e : cloud.events()) {
    dialledWithIt = dialledWithIt || (e["kind"] == "upgrade" && e.dump().find(token) != std::string::npos);
  }
  EXPECT_TRUE(dialledWithIt) << base::fileContents(appLog);
  endDesktop(*p);

  // The keyring still holds the same sign-in, and the file none.
  EXPECT_EQ(testing_peers::outsideLookup(target, address), token);
  auto saved = nlohmann::json::parse(base::fileContents(home.path() + "/.nimbrook/config.json"),
                                     nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.value("token", "?"), "");
  EXPECT_EQ(saved.value("server", ""), cloud.server());
}

// The desktop program cannot be dumped: the kernel then hands its /proc entries
// to root, so another process of its user can neither read its memory nor attach
// to it. Run as nobody where the test is root, so the owner change shows.
TEST(ProcessEntryTest, TheDesktopProgramIsNotDumpable) {
  base::TempDir home;
  const bool root = ::geteuid() == 0;
  if (root) ::chmod(home.path().c_str(), 0777);
  auto p = startDesktop(home.path(), {}, root);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(waitForLogLine(home.path(), "startup: not auto-starting"));
  const uid_t user = root ? 65534 : ::geteuid();
  const std::string proc = "/proc/" + std::to_string(p->pid());
  struct stat st {};
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  std::string uidLine;
  std::istringstream status(base::fileContents(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) uidLine = line;
  }
  // The program runs as `user`, yet its entries belong to root.
  EXPECT_NE(uidLine.find("\t" + std::to_string(user) + "\t"), std::string::npos) << uidLine;
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((proc + "/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  endDesktop(*p);
}

}  // namespace

namespace {

// The ids of the windows titled `name` shown on `display` now.
std::vector<std::string> shownWindows(const std::string& display, const std::string& name) {
  base::SpawnOptions o;
  o.argv = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name};
  o.env = {"DISPLAY=" + display};
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kNull;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, 20s);
  std::vector<std::string> ids;
  if (!r) return ids;
  std::istringstream lines(r->out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// The profile folders of the window browsers running for `home`.
std::set<std::string> windowProfilesOf(const std::string& home) {
  std::set<std::string> profiles;
  for (const auto& f : processes()) {
    if (!f.command.starts_with(rizodiv::webhost::kChromiumBinary) ||
        f.command.find("--type=") != std::string::npos) {
      continue;
    }
    const size_t at = f.command.find("--user-data-dir=" + home);
    if (at == std::string::npos) continue;
    const size_t from = at + std::string("--user-data-dir=").size();
    profiles.insert(f.command.substr(from, f.command.find(' ', from) - from));
  }
  return profiles;
}

bool windowTestable() {
  return testing_peers::XvfbDisplay::installed() && ::access("/usr/bin/xdotool", X_OK) == 0 &&
         ::access(rizodiv::webhost::kChromiumBinary, X_OK) == 0;
}

}  // namespace

// A copy started where there was no display (over ssh, or before the desktop) gives way
// to a launch from the desktop: that launch ends with the program's window on its
// display, and nobody is told of a window brought forward that does not exist.
TEST(ProcessEntryTest, ALaunchWithADisplayTakesOverFromACopyWithout) {
  if (!windowTestable()) GTEST_SKIP() << "needs Xvfb, xdotool and Chromium";
  auto display = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(display.has_value()) << display.error().message();
  base::TempDir home;
  auto first = startDesktop(home.path());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(waitForLogLine(home.path(), "startup: not auto-starting"));
  auto second = startDesktop(home.path(), {"DISPLAY=" + display->name()});
  ASSERT_TRUE(second.has_value());
  // The first ends by itself, as a quit ends it.
  auto ended = first->waitFor(90s);
  ASSERT_TRUE(ended.has_value()) << base::fileContents(home.path() + "/.nimbrook/app.log");
  EXPECT_TRUE(ended->exited && ended->code == 0) << ended->text();
  std::vector<std::string> shown;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       shown.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    shown = shownWindows(display->name(), "Nimbrook Rizodiv");
  }
  const std::string log = base::fileContents(home.path() + "/.nimbrook/app.log");
  EXPECT_FALSE(shown.empty()) << log;
  EXPECT_EQ(log.find("its window was asked to come to the front"), std::string::npos) << log;
  endDesktop(*second);
}

// Two instance values in one home run side by side, each with a browser (and so a
// window) of its own: one profile would serve only the first browser.
TEST(ProcessEntryTest, TwoInstanceValuesEachHaveABrowserOfTheirOwn) {
  if (!windowTestable()) GTEST_SKIP() << "needs Xvfb, xdotool and Chromium";
  auto display = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(display.has_value()) << display.error().message();
  base::TempDir home;
  auto a = startDesktop(home.path(), {"DISPLAY=" + display->name(), "NIMBROOK_LOCAL_INSTANCE=a"});
  ASSERT_TRUE(a.has_value());
  auto b = startDesktop(home.path(), {"DISPLAY=" + display->name(), "NIMBROOK_LOCAL_INSTANCE=b"});
  ASSERT_TRUE(b.has_value());
  std::set<std::string> profiles;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       profiles.size() < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    profiles = windowProfilesOf(home.path());
  }
  // Both still there a while later: a browser that handed its start to the other's
  // would have ended by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(windowProfilesOf(home.path()).size(), 2u)
      << base::fileContents(home.path() + "/.nimbrook/app.log");
  endDesktop(*a);
  endDesktop(*b);
}
