#include "rizodiv/files/shell_scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/as_nobody.h"
#include "base/testing/direct_cgroup_starts.h"
#include "base/testing/file_contents.h"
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
    std::string text = base::fileContents(path);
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

// The program raises its own descriptor limit; the commands it runs get the one
// it was started with (a program that waits with select() fails above 1024).
TEST_P(ShellScopeTest, CommandsGetTheDescriptorLimitTheProgramStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit " << before.rlim_max;
  // A start limit below the hard one, so that the raise shows. The program
  // remembers the first limit it raised from; every run here starts from the
  // same one.
  const rlim_t started = std::min<rlim_t>(before.rlim_max / 2, 1024);
  const rlimit low{started, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_TRUE(base::raiseDescriptorLimit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(raised.rlim_cur, before.rlim_max);

  shellScope scope;
  for (const char* exe : {SHELL_SUPERVISOR_EXE, SHELL_TEST_CHILD}) {
    clearExecutableOverrideForTest();
    setExecutableOverride(exe);
    for (bool pty : {false, true}) {
      auto reply = scope.run("ulimit -Sn", "", "", pty, 60s, ourEnv());
      EXPECT_EQ(base::trimSpace(reply.value("stdout", "")), std::to_string(started))
          << exe << " pty " << pty << ": " << reply.dump();
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST_P(ShellScopeTest, StartFailuresCarryThePrefix) {
  shellScope scope;
  auto badDir = scope.run("true", tmp.join("missing"), "", false, 60s, ourEnv());
  // The failure names what failed: the folder, not the program.
  EXPECT_EQ(badDir.value("error", ""),
            "Cannot start shell: chdir " + tmp.join("missing") + ": No such file or directory");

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
  for (pid_t pid : pidsIn(base::fileContents(pids))) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_P(ShellScopeTest, PseudoTerminalCarriesTheShellsStreams) {
  shellScope scope;
  auto reply = scope.run(
      "tty; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all-terminal; echo to-stderr >&2; "
      "read a; read b; echo \"got $a $b\"; stty size",
      "", "one\ntwo", true, 60s, ourEnv());
  EXPECT_EQ(reply.value("pty", false), true) << reply.dump();
  EXPECT_EQ(reply.value("returncode", -1), 0) << reply.dump();
  const std::string out = reply.value("stdout", "");
  EXPECT_TRUE(out.starts_with("/dev/pts/")) << out;
  // Both streams come through the terminal; the input typed in is not echoed.
  EXPECT_NE(out.find("\nall-terminal\nto-stderr\ngot one two\n24 80\n"), std::string::npos) << out;
  EXPECT_EQ(reply.value("stderr", "?"), "");

  auto capped = scope.run("head -c 300000 /dev/zero | tr '\\0' o", "", "", true, 60s, ourEnv());
  const std::string cappedOut = capped.value("stdout", "");
  EXPECT_EQ(cappedOut.size(), 200000u);
  EXPECT_EQ(cappedOut.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(capped.value("truncated_stdout", false), true);
  EXPECT_EQ(capped.value("returncode", -1), 0);
}

// Input given to a command under the pseudo-terminal is what it reads: a line
// longer than the terminal's line limit whole, and the bytes a terminal would
// take for keys (^C, ^Z, ^S, ^Q, ^V, ^D, ^U, ^W, DEL, a carriage return) as
// bytes; the command still sees the end of it.
TEST_P(ShellScopeTest, PseudoTerminalInputReachesTheCommandWholeAndAsBytes) {
  shellScope scope;
  std::string input(10000, 'x');
  input += "\nkeys:\x03\x1a\x13\x11\x16\x04\x15\x17\x7f\x1c\r\nafter\n";
  input += std::string(5000, 'y');
  const std::string got = tmp.join("got.bin");
  auto reply = scope.run("cat > '" + got + "'; echo read-all", "", input, true, 60s, ourEnv());
  EXPECT_EQ(reply.value("returncode", -1), 0) << reply.dump();
  EXPECT_EQ(reply.value("stdout", ""), "read-all\n") << reply.dump();
  EXPECT_EQ(base::fileContents(got), input);

  // A line read by the shell itself, longer than 4095 bytes.
  auto line =
      scope.run("read a; echo ${#a}", "", std::string(6000, 'z') + "\n", true, 60s, ourEnv());
  EXPECT_EQ(line.value("stdout", ""), "6000\n") << line.dump();
}

// A terminal has a type: the program's own when it has one, else a common one,
// so that programs that look it up work.
TEST_P(ShellScopeTest, PseudoTerminalShellsHaveATerminalType) {
  shellScope scope;
  std::vector<std::string> env;
  for (const std::string& e : ourEnv()) {
    if (!e.starts_with("TERM=")) env.push_back(e);
  }
  auto reply = scope.run("echo \"term=$TERM\"; tput cols; clear >/dev/null && echo cleared", "", "",
                         true, 60s, env);
  EXPECT_EQ(reply.value("returncode", -1), 0) << reply.dump();
  EXPECT_EQ(reply.value("stdout", ""), "term=xterm-256color\n80\ncleared\n") << reply.dump();

  env.push_back("TERM=vt100");
  auto own = scope.run("echo \"term=$TERM\"", "", "", true, 60s, env);
  EXPECT_EQ(own.value("stdout", ""), "term=vt100\n") << own.dump();
  // Without the pseudo-terminal nothing is added.
  env.pop_back();
  auto plain = scope.run("echo \"term=${TERM-unset}\"", "", "", false, 60s, env);
  EXPECT_EQ(plain.value("stdout", ""), "term=unset\n") << plain.dump();
}

TEST_P(ShellScopeTest, PseudoTerminalCommandsTimeOutWithTheirWholeTree) {
  base::ManualClock clock{base::TimePoint{} + 1000h};
  shellScope scope(clock);
  const std::string pids = tmp.join("pids");
  auto reply = std::async(std::launch::async, [&] {
    return scope.run("echo $$ >> " + pids + "; setsid sh -c 'echo $$ >> " + pids +
                         "; exec sleep 300' & sleep 300 & echo $! >> " + pids + "; wait",
                     "", "", true, 1500ms, ourEnv());
  });
  ASSERT_TRUE(waitForLines(pids, 3));
  clock.advance(1500ms);
  auto r = reply.get();
  EXPECT_EQ(r.value("error", ""), "Command timed out after 1.5s");
  EXPECT_EQ(r.value("pty", false), true);
  for (pid_t pid : pidsIn(base::fileContents(pids))) EXPECT_FALSE(alive(pid)) << pid;
}

// A command that kills its own supervisor (`kill -9 $PPID`) after moving work
// into a session of its own: what the supervisor kept is reparented to the
// program, which ends it with the command instead of leaving it to init.
constexpr char kSupervisorKiller[] =
    "setsid sh -c 'echo $$ >> PIDS; exec sleep 300' </dev/null >/dev/null 2>&1 & "
    "while [ ! -e GO ] || [ $(wc -l < PIDS) -lt 1 ]; do sleep 0.01; done; "
    "echo $$ >> PIDS; kill -9 $PPID; exec sleep 300";

// The command, with its file of pids and the file whose presence lets it go on.
std::string supervisorKiller(const std::string& pids, const std::string& go) {
  // One pass over the text: a path put in may itself hold "GO" or "PIDS".
  std::string command;
  for (std::string_view rest = kSupervisorKiller; !rest.empty();) {
    if (rest.starts_with("PIDS")) {
      command += pids;
      rest.remove_prefix(4);
    } else if (rest.starts_with("GO")) {
      command += go;
      rest.remove_prefix(2);
    } else {
      command += rest.front();
      rest.remove_prefix(1);
    }
  }
  return command;
}

TEST_P(ShellScopeTest, KillingTheSupervisorLeavesNothingRunning) {
  shellScope scope;
  const std::string pids = tmp.join("pids");
  const std::string go = tmp.join("go");
  ::close(::open(pids.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  auto start = std::chrono::steady_clock::now();
  auto reply =
      std::async(std::launch::async, [&] { return run(scope, supervisorKiller(pids, go)); });
  ASSERT_TRUE(waitForLines(pids, 1));
  // A child the program starts while the command runs is none of the command's.
  base::SpawnOptions options;
  options.argv = {"sleep", "300"};
  auto bystander = base::Process::spawn(options);
  ASSERT_TRUE(bystander) << bystander.error().message();
  ::close(::open(go.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  auto r = reply.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.value("error", ""), "Shell supervisor exited unexpectedly") << r.dump();
  const auto tree = pidsIn(base::fileContents(pids));
  ASSERT_EQ(tree.size(), 2u);
  for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_TRUE(alive(bystander->pid()));
}

TEST_P(ShellScopeTest, BackgroundWorkKeepsTheSlotUntilTheConnectionCloses) {
  auto scope = std::make_shared<shellScope>();
  std::vector<pid_t> background;
  for (size_t i = 0; i < kMaxShellCommandsPerScope; ++i) {
    auto start = std::chrono::steady_clock::now();
    // The sleep keeps the output pipe open; the reply still comes about 200 ms
    // after the shell exits, long before the sleep ends (the bound leaves room
    // for a machine running many tests per core).
    auto reply = run(*scope, "sleep 300 & echo $!");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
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
  EXPECT_FALSE(alive(pidsIn(base::fileContents(started)).at(0)));
  EXPECT_EQ(run(scope, "true"), nlohmann::json({{"error", "Command connection closed"}}));
}

// Our children that have ended and wait for a reap nobody will do.
std::vector<pid_t> ourZombies() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == ::getpid()) out.push_back(pid);
  }
  return out;
}

TEST_P(ShellScopeTest, KilledTreesLeaveNoZombiesOfTheProgram) {
  // Each tree forks, leaves its session and double-forks, so that what the kill
  // leaves dead is adopted by the program rather than reaped by the shell.
  const std::string pids = tmp.join("pids");
  const std::string tree = "echo $$ >> " + pids + "; setsid sh -c 'echo $$ >> " + pids +
                           "; sleep 300' & (sh -c 'echo $$ >> " + pids +
                           "; exec sleep 300' &) ; sleep 300 & echo $! >> " + pids + "; wait";
  constexpr int kRounds = 3;
  for (int i = 0; i < kRounds; ++i) {
    base::ManualClock clock{base::TimePoint{} + 1000h};
    shellScope timedOut(clock);
    auto reply = std::async(std::launch::async, [&] { return run(timedOut, tree, "", 1s); });
    ASSERT_TRUE(waitForLines(pids, 4 * (2 * i + 1)));
    clock.advance(1s);
    EXPECT_EQ(reply.get().value("error", ""), "Command timed out after 1s");

    shellScope dropped;
    auto closed = std::async(std::launch::async, [&] { return run(dropped, tree); });
    ASSERT_TRUE(waitForLines(pids, 4 * (2 * i + 2)));
    dropped.close();
    EXPECT_EQ(closed.get().value("error", ""), "Command connection closed");
  }
  // Whatever a kill leaves for later is reaped within moments.
  for (int i = 0; i < 500 && !ourZombies().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ourZombies(), std::vector<pid_t>{});
  for (pid_t pid : pidsIn(base::fileContents(pids))) EXPECT_FALSE(alive(pid)) << pid;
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
  const std::vector<std::vector<std::string>> wrong = {
      {"--nimbrook-shell-supervisor", "3", "4"},
      {"--nimbrook-shell-supervisor", "3", "4", "true", "x"},
      {"--nimbrook-shell-supervisor", "3", "4", "true", "--pty", "x"},
      {"--nimbrook-shell-supervisor", "x", "4", "true"},
      {"--nimbrook-shell-supervisor", "-1", "4", "true"},
      {"--nimbrook-shell-supervisor", "999999", "999998", "true"},
  };
  for (const auto& args : wrong) EXPECT_EQ(takeChildMode(args), 2) << args.size();

  // The program in its supervisor mode and the small supervisor executable keep
  // one contract.
  for (const char* exe : {SHELL_TEST_CHILD, SHELL_SUPERVISOR_EXE}) {
    for (const auto& args : wrong) {
      base::SpawnOptions options;
      options.argv = args;
      options.argv.insert(options.argv.begin(), exe);
      auto child = base::Process::spawn(options);
      ASSERT_TRUE(child) << child.error().message();
      EXPECT_EQ(child->wait().code, 2) << exe << " " << args.size();
    }
    for (bool pty : {false, true}) {
      for (char byte : {'\0', '\2'}) {
        Pipe in, out, err, control, gate;
        auto job = startShellSupervisor(
            exe, "echo ran", "", ourEnv(),
            {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()}, pty);
        ASSERT_TRUE(job) << job.error().message();
        ASSERT_EQ(::write(gate.w.get(), &byte, 1), 1);
        EXPECT_EQ(job->wait(), 2) << exe;
        out.w.reset();
        char buf[8];
        EXPECT_EQ(::read(out.r.get(), buf, sizeof buf), 0);
      }
    }
  }
}

TEST(ShellSupervisorTest, TheSmallSupervisorIsTakenFromBesideTheProgram) {
  base::TempDir dir;
  const std::string program = dir.join("program");
  EXPECT_EQ(shellSupervisorExecutable(program), program);
  const std::string small = dir.join("nimbrook-shell-supervisor");
  ::close(::open(small.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  EXPECT_EQ(shellSupervisorExecutable(program), program);  // not executable
  ::chmod(small.c_str(), 0755);
  EXPECT_EQ(shellSupervisorExecutable(program), small);
  EXPECT_EQ(shellSupervisorExecutable(SHELL_TEST_CHILD), SHELL_SUPERVISOR_EXE);
}

// The same command as an unprivileged user, for whom no cgroup can be made:
// the program's own subreaping is all that keeps the tree.
TEST(ShellSupervisorTest, KillingTheSupervisorLeavesNothingRunningForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  // Copies of the two executables where that user can run them.
  base::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string program = dir.join("shell_test_child");
  const std::string work = dir.join("work");
  std::filesystem::copy_file(SHELL_TEST_CHILD, program);
  std::filesystem::copy_file(SHELL_SUPERVISOR_EXE, dir.join("nimbrook-shell-supervisor"));
  std::filesystem::create_directory(work);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  const std::string pids = work + "/pids";
  ::close(::open(pids.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  ASSERT_EQ(::chmod(pids.c_str(), 0666), 0);
  const std::string go = work + "/go";
  ::close(::open(go.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));

  base::SpawnOptions options;
  options.argv = {"/usr/bin/setpriv",         "--reuid=65534", "--regid=65534",
                  "--clear-groups",           program,         "--run-shell",
                  supervisorKiller(pids, go), "60000"};
  options.workingDir = work;
  auto result = base::runCapture(options, "", 1 << 16, 1 << 16, std::chrono::milliseconds(60000));
  ASSERT_TRUE(result) << result.error().message();
  auto reply = nlohmann::json::parse(result->out, nullptr, false);
  EXPECT_EQ(reply.value("error", ""), "Shell supervisor exited unexpectedly")
      << result->out << result->err;
  const auto tree = pidsIn(base::fileContents(pids));
  ASSERT_EQ(tree.size(), 2u);
  for (pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
}

// The keeper stands in for the process it keeps: whoever waits for it sees
// that process's end, and what that process left running goes with it.
TEST(TreeKeeperTest, EndsAsTheKeptProcessDidAndTakesWhatItLeft) {
  base::TempDir dir;
  const std::string left = dir.join("left");
  struct kept {
    std::vector<std::string> argv;
    bool exited;
    int codeOrSignal;
  };
  const kept cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, true, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, false, SIGTERM},
      {{"/bin/sh", "-c", "(setsid sleep 300 & echo $! > " + left + ")"}, true, 0},
      {{dir.join("missing")}, true, 127},
      {{"relative"}, true, 2},
      {{}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? std::string() : c.argv.back());
    base::SpawnOptions options;
    options.argv = keptArgv(SHELL_SUPERVISOR_EXE, c.argv);
    options.newSession = true;
    auto keeper = base::Process::spawn(options);
    ASSERT_TRUE(keeper) << keeper.error().message();
    const auto status = keeper->wait();
    EXPECT_EQ(status.exited, c.exited);
    EXPECT_EQ(c.exited ? status.code : status.signal, c.codeOrSignal);
  }
  const auto daemon = pidsIn(base::fileContents(left));
  ASSERT_EQ(daemon.size(), 1u);
  EXPECT_FALSE(alive(daemon[0]));
}

// Whether we may make cgroup leaves of our own here.
bool cgroupsOffered() {
  return platform::CgroupLeaf::create("shell-probe-" + std::to_string(::getpid())).has_value();
}

// The folder of the shell supervisor's leaf that `pid` is in; empty when it is
// in none.
std::string shellLeafOf(pid_t pid) {
  auto own = platform::ownCgroupV2Dir();
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; own && std::getline(in, line);) {
    const std::string path = line.starts_with("0::") ? line.substr(3) : "";
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path.substr(slash + 1).starts_with(kShellLeafPrefix)) {
      return *own + path.substr(slash);
    }
  }
  return {};
}

// Like a job object, a command's tree never outlives the program, however it
// ends: a SIGKILL of a program running a command whose daemon left its session
// leaves nothing 5 s later, with and without a cgroup, as root and as an
// ordinary user.
TEST(ShellSupervisorTest, NothingACommandStartedOutlivesAKilledProgram) {
  for (const auto& v : base::testing::killedProgramCases()) {
    SCOPED_TRACE(v.name());
    // Copies of the two executables where either user can run them.
    base::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string program = dir.join("shell_test_child");
    std::filesystem::copy_file(SHELL_TEST_CHILD, program);
    std::filesystem::copy_file(SHELL_SUPERVISOR_EXE, dir.join(kShellSupervisorExecutable));
    const std::string pids = dir.join("pids");
    ::close(::open(pids.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
    ASSERT_EQ(::chmod(pids.c_str(), 0666), 0);
    const std::string command = "(setsid sh -c 'sleep 300 & echo $! >> " + pids +
                                "' &); sleep 300 & echo $! >> " + pids + "; wait";
    base::SpawnOptions options;
    options.argv = v.prefix();
    options.argv.insert(options.argv.end(), {program, "--run-shell", command, "600000"});
    options.env = v.env("/tmp");
    options.workingDir = dir.path();
    auto host = base::Process::spawn(options);
    ASSERT_TRUE(host) << host.error().message();
    ASSERT_TRUE(waitForLines(pids, 2));
    const auto tree = pidsIn(base::fileContents(pids));
    ASSERT_EQ(tree.size(), 2u);
    for (pid_t pid : tree) ASSERT_TRUE(alive(pid)) << pid;
    const std::string leaf = shellLeafOf(tree[1]);
    EXPECT_EQ(leaf.empty(), !v.cgroupLeaves || v.asNobody || !cgroupsOffered());
    ASSERT_TRUE(host->kill(SIGKILL));
    host->wait();
    for (pid_t pid : tree) {
      bool gone = false;
      for (int i = 0; i < 250 && !(gone = !alive(pid)); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(gone) << pid;
      ::kill(pid, SIGKILL);
    }
    if (leaf.empty()) continue;
    // Its keeper cannot remove the leaf it is in: the next start does, once
    // the keeper has gone too.
    bool removed = false;
    for (int i = 0; i < 500 && !removed; ++i) {
      removeLeftoverLeaves();
      removed = !std::filesystem::exists(leaf);
      if (!removed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(removed) << leaf << " was left behind";
  }
}

// A program killed while commands or Codex servers ran leaves their empty
// leaves behind; the next start removes those and nothing else: not a leaf
// whose process runs (it may be about to join it), not one with processes in
// it, not one of another kind or name.
// The leaves are planted in a cgroup folder of the test's own: every program
// start sweeps the folder it runs in, so leaves planted there could be taken by a
// parallel test or another instance before this test's sweep.
TEST(ShellSupervisorTest, StartRemovesTheEmptyLeavesAKilledRunLeft) {
  const auto own = platform::ownCgroupV2Dir();
  if (!own || !cgroupsOffered()) GTEST_SKIP() << "no cgroup of ours to write here";
  const std::string folder = *own + "/leaf-sweep-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  base::SpawnOptions options;
  options.argv = {"/bin/true"};
  auto endedPid = [&] {
    auto p = base::Process::spawn(options);
    EXPECT_TRUE(p);
    p->wait();
    return std::to_string(p->pid());
  };
  const std::string gone[] = {endedPid(), endedPid(), endedPid()};
  options.argv = {"/bin/sleep", "300"};
  auto running = base::Process::spawn(options);
  auto held = base::Process::spawn(options);
  ASSERT_TRUE(running && held);
  const std::string live = std::to_string(running->pid());
  struct leafCase {
    std::string name;
    bool removed;
  };
  const leafCase cases[] = {
      {kShellLeafPrefix + gone[0], true},
      {kCodexLeafPrefix + gone[1], true},
      {kLocalRuntimeLeafPrefix + gone[1] + "-2", true},
      {kShellLeafPrefix + live, false},
      {kLocalRuntimeLeafPrefix + live + "-1", false},
      {kCodexLeafPrefix + gone[2], false},  // `held` is in it
      {kCodexLeafPrefix + gone[1] + "-3", true},
      {kCodexLeafPrefix + live + "-2", false},
      {kShellLeafPrefix + gone[0] + "-1", true},
      {kShellLeafPrefix + live + "-4", false},
      {kShellLeafPrefix + gone[0] + "-x", false},
      {kLocalRuntimeLeafPrefix + gone[0], false},
      {kLocalRuntimeLeafPrefix + gone[0] + "-x", false},
      {"nimbrook-app-" + gone[0], false},
      {"other-" + gone[1], false},
  };
  for (const auto& c : cases)
    ASSERT_EQ(::mkdir((folder + "/" + c.name).c_str(), 0755), 0) << c.name;
  std::ofstream(folder + "/" + cases[5].name + "/cgroup.procs") << held->pid();

  // Another program starting in our cgroup meanwhile leaves the folder alone.
  (void)removeLeftoverLeaves();
  EXPECT_EQ(removeLeftoverLeaves(folder), 5u);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(folder + "/" + c.name), !c.removed) << c.name;
  }
  (void)held->kill(SIGKILL);
  held->wait();
  (void)running->kill(SIGKILL);
  running->wait();
  for (const auto& c : cases) {
    for (int i = 0; i < 100 && ::rmdir((folder + "/" + c.name).c_str()) != 0 && errno == EBUSY;
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(::rmdir(folder.c_str()), 0) << folder;
}

TEST(ShellSupervisorTest, KeepsTheTreeInACgroupLeafWhereTheMachineOffersOne) {
  bool offered = false;
  {
    auto probe = platform::CgroupLeaf::create("shell-probe-" + std::to_string(::getpid()));
    offered = probe.has_value();
  }
  // Born in the leaf, and, as on a kernel that cannot do that, moved there by
  // itself.
  struct leafCase {
    bool enabled;
    bool direct;
  };
  for (const auto [enabled, direct] :
       {leafCase{true, true}, leafCase{true, false}, leafCase{false, true}}) {
    SCOPED_TRACE(std::string(enabled ? "leaves" : "no leaves") + (direct ? "" : ", moved"));
    setShellCgroupLeaves(enabled);
    base::testing::setDirectCgroupStarts(direct);
    Pipe in, out, err, control, gate;
    auto job =
        startShellSupervisor(SHELL_TEST_CHILD, "sleep 300 & setsid sleep 300 & wait", "", ourEnv(),
                             {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
    base::testing::setDirectCgroupStarts(true);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->inCgroup(), enabled && offered) << enabled;
    // In its leaf while the gate is still shut: nothing of the command has run
    // outside it.
    EXPECT_EQ(!shellLeafOf(job->pid()).empty(), enabled && offered);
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
  // The supervisor sends the kill and exits; the process it killed may still be
  // on its way out, or be a zombie that came to us and awaits our reaper. It
  // ends within moments; the sleep it ran would last minutes.
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = !alive(background)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << background;
}

// The job alone reaps its supervisor: the program's reaper of adopted orphans, which
// reaps the ended children the program did not start itself, passes over one that has
// ended and that its job has not yet waited for.
TEST(ShellSupervisorTest, TheReaperOfOrphansLeavesAnEndedSupervisorToItsJob) {
  Pipe in, out, err, control, gate;
  auto job =
      startShellSupervisor(SHELL_TEST_CHILD, "exit 0", "", ourEnv(),
                           {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
  ASSERT_TRUE(job) << job.error().message();
  control.w.reset();
  const char one = 1;
  ASSERT_EQ(::write(gate.w.get(), &one, 1), 1);
  char buf[64] = {};
  ASSERT_GT(::read(control.r.get(), buf, sizeof buf), 0);
  gate.w.reset();
  // Ended, and left unreaped for whoever reaps it first.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(job->pid()), &info, WEXITED | WNOWAIT), 0);
  base::reapAdoptedChildren();
  EXPECT_EQ(job->wait(), 1);
}

// After the shell's exit code, the supervisor tells once that nothing of its
// tree is left, so the parent need not count it; never while a process the
// shell left (here in a session of its own) still runs.
TEST(ShellSupervisorTest, ReportsTheEmptyTreeOnlyAfterItsLastProcessEnds) {
  for (const char* exe : {SHELL_TEST_CHILD, SHELL_SUPERVISOR_EXE}) {
    base::TempDir dir;
    const std::string mark = dir.join("mark");
    Pipe in, out, err, control, gate;
    auto job = startShellSupervisor(
        exe,
        "setsid sh -c 'sleep 0.3; echo left > " + mark + "' </dev/null >/dev/null 2>&1 & exit 3",
        "", ourEnv(), {in.r.get(), out.w.get(), err.w.get(), control.w.get(), gate.r.get()});
    ASSERT_TRUE(job) << job.error().message();
    control.w.reset();
    const char one = 1;
    ASSERT_EQ(::write(gate.w.get(), &one, 1), 1);
    std::string said;
    while (said.find("done") == std::string::npos) {
      pollfd p{control.r.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << exe << " said only: " << said;
      char buf[64];
      ssize_t n = ::read(control.r.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << exe << " said only: " << said;
      said.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(said, "{\"returncode\":3}\n{\"done\":true}\n") << exe;
    EXPECT_EQ(base::fileContents(mark), "left\n") << exe;
    EXPECT_EQ(job->activeProcesses(), 1u) << exe;  // the supervisor alone
  }
}

}  // namespace
}  // namespace rizodiv::files
