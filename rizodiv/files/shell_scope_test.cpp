#include "rizodiv/files/shell_scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/private_file.h"
#include "base/testing/proc_alive.h"
#include "base/testing/temp_dir.h"
#include "platform/cgroup.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_supervisor.h"

extern char** environ;

namespace rizodiv::files {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ourEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool alive(pid_t pid) { return base::testing::processAlive(pid); }

std::vector<pid_t> pidsIn(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits (in real time, briefly) until `path` holds `lines` lines.
bool waitForLines(const std::string& path, size_t lines) {
  for (int i = 0; i < 500; ++i) {
    std::string text = slurp(path);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Every behaviour holds both where the tree is kept in a cgroup leaf (when the
// machine offers one) and where the supervisor alone keeps it.
class ShellScopeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setShellCgroupLeaves(GetParam());
    setExecutableOverride(SHELL_TEST_CHILD);
  }
  void TearDown() override {
    clearExecutableOverrideForTest();
    setShellCgroupLeaves(true);
  }

  nlohmann::json run(shellScope& scope, const std::string& command,
                     const std::string& stdinText = "", base::Duration timeout = 60s) {
    return scope.run(command, "", stdinText, false, timeout, ourEnv());
  }

  base::TempDir tmp;
};

TEST_P(ShellScopeTest, RepliesWithOutputAndExitCode) {
  shellScope scope;
  struct Case {
    std::string command;
    std::string stdinText;
    std::string out, err;
    int code;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", "", "out", "err", 3},
      // The command text reaches the shell exactly as written, quotes and all.
      {R"(printf '%s' "a \"b\" c")", "", R"(a "b" c)", "", 0},
      {"cat", "line one\nline two\n", "line one\nline two\n", "", 0},
      // Input is delivered whole and then closed, so reading to its end ends.
      {"wc -c", std::string(1 << 20, 'x'), "1048576\n", "", 0},
      {"kill -9 $$", "", "", "", 137},
      // The shell holds only its three standard descriptors: no pipe of ours.
      {"ls /proc/$$/fd | tr '\\n' ' '", "", "0 1 2 ", "", 0},
  };
  for (const auto& c : cases) {
    auto reply = run(scope, c.command, c.stdinText);
    EXPECT_EQ(reply.value("stdout", "?"), c.out) << c.command;
    EXPECT_EQ(reply.value("stderr", "?"), c.err) << c.command;
    EXPECT_EQ(reply.value("returncode", -99), c.code) << c.command;
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply.value("truncated_stdout", true), false);
    EXPECT_EQ(reply.value("truncated_stderr", true), false);
  }
}

TEST_P(ShellScopeTest, OutputIsCappedWhileThePipesKeepDraining) {
  shellScope scope;
  auto reply =
      run(scope,
          "head -c 300000 /dev/zero | tr '\\0' o; head -c 60000 /dev/zero | tr '\\0' e >&2; "
          "echo finished >&2; exit 0");
  EXPECT_EQ(reply["stdout"].get<std::string>(), std::string(200000, 'o'));
  EXPECT_EQ(reply["stderr"].get<std::string>(), std::string(50000, 'e'));
  EXPECT_TRUE(reply["truncated_stdout"].get<bool>());
  EXPECT_TRUE(reply["truncated_stderr"].get<bool>());
  EXPECT_EQ(reply.value("returncode", -1), 0);
}

TEST_P(ShellScopeTest, StartFailuresCarryThePrefix) {
  shellScope scope;
  auto noPty = scope.run("true", "", "", true, 60s, ourEnv());
  EXPECT_EQ(noPty, nlohmann::json(
                       {{"error", "Cannot start shell: PTY execution is unavailable on Linux"}}));

  auto badDir = scope.run("true", tmp.join("missing"), "", false, 60s, ourEnv());
  EXPECT_EQ(badDir.value("error", ""),
            "Cannot start shell: exec " SHELL_TEST_CHILD ": No such file or directory");

  clearExecutableOverrideForTest();
  setExecutableOverride(tmp.join("no-such-program"));
  auto noExe = run(scope, "true");
  EXPECT_TRUE(noExe.value("error", "").starts_with("Cannot start shell: ")) << noExe.dump();
}

TEST_P(ShellScopeTest, TimeoutKillsTheWholeTreeIncludingNewSessions) {
  base::ManualClock clock{base::TimePoint{} + 1000h};
  shellScope scope(clock);
  const std::string pids = tmp.join("pids");
  auto reply = std::async(std::launch::async, [&] {
    return run(scope,
               "echo $$ >> " + pids + "; setsid sh -c 'echo $$ >> " + pids +
                   "; exec sleep 300' & sleep 300 & echo $! >> " + pids + "; wait",
               "", 1500ms);
  });
  ASSERT_TRUE(waitForLines(pids, 3));
  clock.advance(1499ms);
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  auto r = reply.get();
  EXPECT_EQ(r.value("error", ""), "Command timed out after 1.5s");
  EXPECT_FALSE(r.contains("returncode"));
  EXPECT_TRUE(r.contains("stdout"));
  for (pid_t pid : pidsIn(slurp(pids))) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_P(ShellScopeTest, BackgroundWorkKeepsTheSlotUntilTheConnectionCloses) {
  auto scope = std::make_shared<shellScope>();
  std::vector<pid_t> background;
  for (size_t i = 0; i < kMaxShellCommandsPerScope; ++i) {
    auto start = std::chrono::steady_clock::now();
    // The sleep keeps the output pipe open; the reply still comes about 200 ms
    // after the shell exits.
    auto reply = run(*scope, "sleep 300 & echo $!");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(reply.value("returncode", -1), 0) << reply.dump();
    background.push_back(std::stoi(reply.value("stdout", "0")));
  }
  EXPECT_EQ(run(*scope, "true"),
            nlohmann::json({{"error", "Too many active shell commands in this connection"}}));
  for (pid_t pid : background) EXPECT_TRUE(alive(pid)) << pid;

  scope.reset();  // the connection ends: its scope closes and waits for cleanup
  for (pid_t pid : background) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_P(ShellScopeTest, ClosingTheConnectionEndsRunningCommands) {
  shellScope scope;
  const std::string started = tmp.join("started");
  auto reply = std::async(std::launch::async, [&] {
    return run(scope, "echo $$ > " + started + "; printf partial; sleep 300");
  });
  ASSERT_TRUE(waitForLines(started, 1));
  scope.close();
  auto r = reply.get();
  EXPECT_EQ(r.value("error", ""), "Command connection closed");
  EXPECT_FALSE(alive(pidsIn(slurp(started)).at(0)));
  EXPECT_EQ(run(scope, "true"), nlohmann::json({{"error", "Command connection closed"}}));
}

TEST_P(ShellScopeTest, CommandThatExitsQuicklyFreesItsSlot) {
  shellScope scope;
  for (size_t i = 0; i < kMaxShellCommandsPerScope + 4; ++i) {
    ASSERT_EQ(run(scope, "true").value("returncode", -1), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(TreeKeepers, ShellScopeTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "CgroupWhereOffered" : "SupervisorOnly";
});

struct Pipe {
  base::UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

TEST(ShellSupervisorTest, WrongArgumentsOrGateByteExitWithTwo) {
  EXPECT_EQ(takeChildMode({"--nimbrook-shell-supervisor", "3", "4"}), 2);
  EXPECT_EQ(takeChildMode({"--nimbrook-shell-supervisor", "3", "4", "true", "x"}), 2);
  EXPECT_EQ(takeChildMode({"--nimbrook-shell-supervisor", "x", "4", "true"}), 2);
  EXPECT_EQ(takeChildMode({"--nimbrook-shell-supervisor", "-1", "4", "true"}), 2);
  EXPECT_EQ(takeChildMode({"--nimbrook-shell-supervisor", "999999", "999998", "true"}), 2);

  for (char byte : {'\0', '\2'}) {
    Pipe in, out, err, control, gate;
    auto job =
        startShellSupervisor(SHELL_TEST_CHILD, "echo ran", "", ourEnv(),
                             {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_EQ(::write(gate.w.get(), &byte, 1), 1);
    EXPECT_EQ(job->wait(), 2);
    out.w.reset();
    char buf[8];
    EXPECT_EQ(::read(out.r.get(), buf, sizeof buf), 0);
  }
}

TEST(ShellSupervisorTest, KeepsTheTreeInACgroupLeafWhereTheMachineOffersOne) {
  bool offered = false;
  {
    auto probe = platform::CgroupLeaf::create("shell-probe-" + std::to_string(::getpid()));
    offered = probe.has_value();
  }
  for (bool enabled : {true, false}) {
    setShellCgroupLeaves(enabled);
    Pipe in, out, err, control, gate;
    auto job =
        startShellSupervisor(SHELL_TEST_CHILD, "sleep 300 & setsid sleep 300 & wait", "", ourEnv(),
                             {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->inCgroup(), enabled && offered) << enabled;
    const char one = 1;
    ASSERT_EQ(::write(gate.w.get(), &one, 1), 1);
    // The supervisor, the shell and its two sleeps, one of them in a new session.
    size_t count = 0;
    for (int i = 0; i < 500 && (count = job->activeProcesses()) < 4; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(count, 4u) << enabled;
    const pid_t supervisor = job->pid();
    const auto tree = liveDescendants(supervisor);
    job->end();
    EXPECT_EQ(job->activeProcesses(), 0u);
    for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
  }
  setShellCgroupLeaves(true);
}

TEST(ShellSupervisorTest, ClosedGateEndsTheSupervisorAndWhatTheShellLeft) {
  Pipe in, out, err, control, gate;
  auto job =
      startShellSupervisor(SHELL_TEST_CHILD, "setsid sleep 300 & echo $!", "", ourEnv(),
                           {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
  ASSERT_TRUE(job) << job.error().message();
  out.w.reset();
  control.w.reset();
  const char one = 1;
  ASSERT_EQ(::write(gate.w.get(), &one, 1), 1);
  char buf[64] = {};
  ASSERT_GT(::read(control.r.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"returncode\":0}\n");
  char pidText[32] = {};
  ASSERT_GT(::read(out.r.get(), pidText, sizeof pidText - 1), 0);
  pid_t background = std::atoi(pidText);
  EXPECT_TRUE(alive(background));

  gate.w.reset();
  EXPECT_EQ(job->wait(), 1);
  EXPECT_FALSE(alive(background));
}

}  // namespace
}  // namespace rizodiv::files
