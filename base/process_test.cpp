#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/proc_alive.h"
#include "base/testing/refused_calls.h"
#include "base/testing/refused_mounts.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBig = 16 * 1024 * 1024;

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};
std::optional<ProcStat> procStat(pid_t pid) {
  std::string text = fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 2));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.pgrp >> st.session;
  return st;
}

// True once `pid` no longer runs (gone, or a zombie waiting for whoever adopted
// it); gives it up to five seconds to die.
bool goneSoon(pid_t pid) {
  for (auto until = SteadyClock::now() + 5s; SteadyClock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto st = procStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') return true;
  }
  return false;
}

TEST(ProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus want;
    int shellCode;
  } cases[] = {
      {"exit 0", {true, 0, 0}, 0},
      {"exit 3", {true, 3, 0}, 3},
      {"exit 255", {true, 255, 0}, 255},
      {"kill -TERM $$", {false, -1, SIGTERM}, 128 + SIGTERM},
      {"kill -KILL $$", {false, -1, SIGKILL}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    auto p = Process::spawn(shell(c.script));
    ASSERT_TRUE(p) << p.error().message();
    ExitStatus st = p->wait();
    EXPECT_EQ(st, c.want) << c.script;
    EXPECT_EQ(st.exitCodeLikeShell(), c.shellCode) << c.script;
    EXPECT_EQ(p->wait(), c.want) << "a second wait repeats the status";
  }
}

TEST(ProcessTest, ADetachedChildOutlivesItsProcess) {
  SpawnOptions options;
  options.argv = {"sleep", "600"};
  options.newSession = true;
  auto child = Process::spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  pid_t pid = child->pid();
  child->detach();
  { Process gone = std::move(*child); }
  EXPECT_TRUE(base::testing::processAlive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessTest, EnvironmentIsInheritedOrReplacedWhole) {
  base::setEnvForTest("RIZODIV_PROCESS_TEST", "inherited");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::string program;
    std::string want;  // output of env(1)
  } cases[] = {
      {"inherited", std::nullopt, "/usr/bin/env", ""},
      {"replaced", std::vector<std::string>{"ONLY=1", "EMPTY="}, "/usr/bin/env",
       "ONLY=1\nEMPTY=\n"},
      {"looked up in the default path", std::vector<std::string>{"ONLY=1"}, "env", "ONLY=1\n"},
      {"looked up in the given PATH", std::vector<std::string>{"PATH=/usr/bin"}, "env",
       "PATH=/usr/bin\n"},
  };
  for (const Case& c : cases) {
    SpawnOptions o;
    o.argv = {c.program};
    o.env = c.env;
    auto r = runCapture(o, "", kBig, kBig, 10s);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    if (c.env) {
      EXPECT_EQ(r->out, c.want) << c.name;
    } else {
      EXPECT_NE(r->out.find("\nRIZODIV_PROCESS_TEST=inherited\n"), std::string::npos) << r->out;
    }
  }
  base::setEnvForTest("RIZODIV_PROCESS_TEST", nullptr);
}

TEST(ProcessTest, RunsInTheGivenWorkingFolder) {
  TempDir tmp;
  SpawnOptions o;
  o.argv = {"pwd", "-P"};
  o.workingDir = tmp.path();
  auto r = runCapture(o, "", kBig, kBig, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, std::filesystem::canonical(tmp.path()).string() + "\n");
}

TEST(ProcessTest, OutputAndErrorGoToAGivenDescriptorAppended) {
  TempDir tmp;
  const std::string log = tmp.path() + "/out.log";
  std::ofstream(log) << "before\n";
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  o.stdoutMode = o.stderrMode = StdioMode::kFd;
  o.stdioFds[1] = o.stdioFds[2] = fd.get();
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wait().code, 0);
  EXPECT_EQ(fileText(log), "before\nout\nerr\n");
  // The descriptor stays ours and open.
  EXPECT_EQ(::write(fd.get(), "after\n", 6), 6);
}

TEST(ProcessTest, StartFailuresAreErrorsInTheParent) {
  TempDir tmp;
  const std::string notExecutable = tmp.join("script.sh");
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  ::chmod(notExecutable.c_str(), 0644);

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string workingDir;
    std::string message;
    int err;  // 0: no errno to check
  } cases[] = {
      {"missing path",
       {"/nonexistent/prog"},
       "",
       "exec /nonexistent/prog: No such file or directory",
       ENOENT},
      {"missing in PATH",
       {"no-such-program-rizodiv"},
       "",
       "exec: \"no-such-program-rizodiv\": executable file not found in $PATH",
       ENOENT},
      {"not executable",
       {notExecutable},
       "",
       "exec " + notExecutable + ": Permission denied",
       EACCES},
      {"missing working folder",
       {"/bin/true"},
       "/nonexistent-dir",
       "chdir /nonexistent-dir: No such file or directory",
       ENOENT},
      {"no program", {}, "", "spawn: no program given", 0},
      {"NUL in an argument",
       {"/bin/echo", std::string("a\0b", 3)},
       "",
       "spawn: argument contains a NUL byte",
       0},
  };
  for (const Case& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    o.workingDir = c.workingDir;
    auto p = Process::spawn(o);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
    if (c.err != 0) {
      EXPECT_TRUE(p.error().hasErrno(c.err)) << c.name;
    }
    // A child that failed to start has been reaped already.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
  }
}

TEST(ProcessTest, PipesStdinThroughCat) {
  SpawnOptions o;
  o.argv = {"cat"};
  o.stdinMode = o.stdoutMode = StdioMode::kPipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  const std::string line = "hello, child\n";
  ASSERT_EQ(::write(p->stdinFd().get(), line.data(), line.size()), ssize_t(line.size()));
  p->closeStdin();
  EXPECT_EQ(readAll(p->stdoutFd().get()), line);
  EXPECT_EQ(p->wait(), (ExitStatus{true, 0, 0}));
}

TEST(ProcessTest, CaptureFeedsAllOfStdinThenClosesIt) {
  std::string large(300 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& input : {std::string(), std::string("x"), large}) {
    SpawnOptions o;
    o.argv = {"cat"};
    auto r = runCapture(o, input, kBig, kBig, 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->status, (ExitStatus{true, 0, 0}));
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->out == input);
  }
}

TEST(ProcessTest, CaptureKeepsOnlyTheCapOfLargeOutputWithoutHanging) {
  struct Case {
    const char* script;
    bool onStderr;
  } cases[] = {{"head -c 1048576 /dev/zero", false}, {"head -c 1048576 /dev/zero >&2", true}};
  for (const Case& c : cases) {
    auto r = runCapture(shell(c.script), "", 1000, 1000, 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut) << c.script;
    EXPECT_EQ(r->status, (ExitStatus{true, 0, 0})) << c.script;
    EXPECT_EQ((c.onStderr ? r->err : r->out), std::string(1000, '\0')) << c.script;
    EXPECT_TRUE(c.onStderr ? r->errTruncated : r->outTruncated) << c.script;
    EXPECT_EQ((c.onStderr ? r->out : r->err), "") << c.script;
    EXPECT_FALSE(c.onStderr ? r->outTruncated : r->errTruncated) << c.script;
  }
}

TEST(ProcessTest, CaptureDoesNotDeadlockWhenChildFillsStderrBeforeReadingStdin) {
  const std::string input(1024 * 1024, 'i');
  struct Case {
    const char* script;
    size_t outSize;
  } cases[] = {
      {"head -c 1000000 /dev/zero >&2; cat", input.size()},
      // Takes a little input first, so our next write finds only part of the
      // pipe free while the child goes on to fill stderr.
      {"head -c 5000 >/dev/null; head -c 1000000 /dev/zero >&2; cat", input.size() - 5000},
  };
  for (const Case& c : cases) {
    auto r = runCapture(shell(c.script), input, kBig, 100, 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut) << c.script;
    EXPECT_EQ(r->status, (ExitStatus{true, 0, 0})) << c.script;
    EXPECT_EQ(r->out.size(), c.outSize) << c.script;
    EXPECT_EQ(r->err.size(), 100u) << c.script;
    EXPECT_TRUE(r->errTruncated) << c.script;
  }
}

TEST(ProcessTest, CaptureSurvivesAChildThatIgnoresItsInput) {
  auto r = runCapture(shell("exit 5"), std::string(4 * 1024 * 1024, 'x'), kBig, kBig, 20s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, (ExitStatus{true, 5, 0}));
  EXPECT_FALSE(r->timedOut);
}

TEST(ProcessTest, CaptureTimeoutKillsTheWholeGroup) {
  const auto start = SteadyClock::now();
  auto r = runCapture(shell("sleep 30 & echo $!; sleep 30"), "", kBig, kBig, 300ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status, (ExitStatus{false, -1, SIGKILL}));
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(goneSoon(grandchild)) << "background sleep " << grandchild << " survived";
}

TEST(ProcessTest, CaptureReturnsSoonAfterExitWhenABackgroundChildHoldsTheOutput) {
  const auto start = SteadyClock::now();
  auto r = runCapture(shell("sleep 30 & echo $!; exit 4"), "", kBig, kBig, 20s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->status, (ExitStatus{true, 4, 0}));
  pid_t grandchild = std::stoi(r->out);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "what the command left running is left alone";
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, DestructorKillsTheGroupAndReaps) {
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    SpawnOptions o = shell("sleep 30 & echo $!; wait");
    o.stdoutMode = StdioMode::kPipe;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    child = p->pid();
    std::string line;
    char c;
    while (::read(p->stdoutFd().get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was not reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(goneSoon(grandchild)) << "background sleep " << grandchild << " survived";
}

TEST(ProcessTest, MovedProcessKeepsItsChild) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  const pid_t pid = p->pid();
  std::optional<Process> owner;
  {
    Process moved = std::move(*p);
    owner.emplace(std::move(moved));
  }
  EXPECT_EQ(owner->pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0) << "destroying a moved-from Process killed the child";
  owner.reset();
  EXPECT_TRUE(goneSoon(pid));
}

TEST(ProcessTest, WaitForGivesUpAtTheTimeoutThenSeesTheSignal) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  const auto start = SteadyClock::now();
  EXPECT_FALSE(p->waitFor(100ms));
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  EXPECT_FALSE(p->waitFor(0ms));

  ASSERT_TRUE(p->kill(SIGTERM));
  auto st = p->waitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{false, -1, SIGTERM}));
  EXPECT_TRUE(p->kill(SIGKILL)) << "signalling a reaped child is a no-op";
  EXPECT_EQ(p->wait(), *st);
}

TEST(ProcessTest, GroupAndSessionFollowTheOptions) {
  struct Case {
    bool newProcessGroup;
    bool newSession;
  } cases[] = {{true, false}, {false, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.newProcessGroup = c.newProcessGroup;
    o.newSession = c.newSession;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    auto st = procStat(p->pid());
    ASSERT_TRUE(st);
    const bool ownGroup = c.newProcessGroup || c.newSession;
    EXPECT_EQ(st->pgrp, ownGroup ? p->pid() : ::getpgrp());
    EXPECT_EQ(st->session, c.newSession ? p->pid() : ::getsid(0));
    auto killed = p->killGroup(SIGKILL);
    EXPECT_EQ(bool(killed), ownGroup);
    if (!ownGroup) {
      EXPECT_NE(killed.error().message().find("without a group of its own"), std::string::npos);
      ASSERT_TRUE(p->kill(SIGKILL));
    }
    EXPECT_EQ(p->wait(), (ExitStatus{false, -1, SIGKILL}));
  }
}

TEST(ProcessTest, KillOnParentDeathEndsTheChildWithItsParent) {
  for (bool killOnParentDeath : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // An intermediate parent spawns the child and dies without cleaning up.
    pid_t parent = ::fork();
    if (parent == 0) {
      SpawnOptions o;
      o.argv = {"sleep", "30"};
      o.killOnParentDeath = killOnParentDeath;
      auto p = Process::spawn(o);
      pid_t pid = p ? p->pid() : -1;
      [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), ssize_t(sizeof child));
    ::close(fds[0]);
    ::waitpid(parent, nullptr, 0);
    ASSERT_GT(child, 0);
    if (killOnParentDeath) {
      EXPECT_TRUE(goneSoon(child));
    } else {
      auto st = procStat(child);
      ASSERT_TRUE(st);
      EXPECT_NE(st->state, 'Z');
      ::kill(child, SIGKILL);
    }
  }
}

TEST(ProcessTest, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor opened without close-on-exec, an ignored SIGPIPE and a blocked
  // signal in the parent: none of them reaches the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved);

  SpawnOptions o;
  o.argv = {"cat"};
  o.stdinMode = o.stdoutMode = StdioMode::kPipe;
  auto p = Process::spawn(o);

  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, oldPipe);
  ::close(leaky);
  ASSERT_TRUE(p) << p.error().message();
  // Once cat echoes a line it is past start-up, where the loader briefly holds
  // files of its own open.
  ASSERT_EQ(::write(p->stdinFd().get(), "x\n", 2), 2);
  char echo[2];
  ASSERT_EQ(::read(p->stdoutFd().get(), echo, 2), 2);

  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  const std::string status = fileText("/proc/" + std::to_string(p->pid()) + "/status");
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

TEST(ProcessTest, ExtraDescriptorsArriveFromThreeOnAndNothingElse) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  UniqueFd toChildRead(toChild[0]), toChildWrite(toChild[1]);
  UniqueFd fromChildRead(fromChild[0]), fromChildWrite(fromChild[1]);

  // cat reads descriptor 3 and writes descriptor 4, as a browser on a private pipe.
  SpawnOptions o = shell("exec cat <&3 >&4");
  o.extraFds = {toChildRead.get(), fromChildWrite.get()};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  toChildRead.reset();
  fromChildWrite.reset();
  ASSERT_EQ(::write(toChildWrite.get(), "hello\n", 6), 6);
  char echo[6];
  ASSERT_EQ(::read(fromChildRead.get(), echo, 6), 6);
  EXPECT_EQ(std::string(echo, 6), "hello\n");

  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "4"}));
  toChildWrite.reset();
  EXPECT_EQ(p->wait().code, 0);
}

TEST(ProcessTest, ExtraDescriptorsLeaveStartFailuresReported) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  o.extraFds = {r.get(), w.get()};
  auto p = Process::spawn(o);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("No such file"), std::string::npos) << p.error().message();

  o.argv = {"true"};
  o.extraFds = {12345};
  EXPECT_FALSE(Process::spawn(o).has_value());
}

TEST(ProcessTest, RaisedDescriptorLimitIsNotPassedToChildren) {
  // Exit codes say which step failed.
  auto check = [] {
    rlimit low{};
    ::getrlimit(RLIMIT_NOFILE, &low);
    if (low.rlim_max < 1024) std::_Exit(3);  // nothing to raise to
    low.rlim_cur = 512;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(4);
    auto limits = raiseDescriptorLimit();
    if (!limits || limits->found != 512 || limits->raised != low.rlim_max) std::_Exit(5);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != low.rlim_max) std::_Exit(6);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "ulimit -Sn"};
    auto shell = runCapture(options, "", 1024, 1024, std::chrono::seconds(60));
    if (!shell || shell->out != "512\n") std::_Exit(7);
    std::_Exit(0);
  };
  // In a child process of the test, so the limits of this one stay as they are.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessTest, AStartCopiesNothingOfTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized build forks its children";
#endif
  // A fork write-protects every page the program holds, and the program then
  // takes a fault for each page it writes, however many there are. A child that
  // shares the program's memory until it execs leaves the pages as they were.
  constexpr size_t kPages = 16384;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kPages * page;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Small pages: a fault for each, not one per huge page.
  ::madvise(mapped, size, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mapped);
  auto writeEveryPage = [&] {
    for (size_t i = 0; i < kPages; ++i) bytes[i * page] = static_cast<char>(bytes[i * page] + 1);
  };
  // This thread's own faults: the other threads of the test program play no part.
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  writeEveryPage();
  // The fewest of three tries: the kernel may move or reclaim a page now and then
  // (a fault too), never all of them at every try as a fork does.
  long fewest = static_cast<long>(kPages);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long before = faults();
    SpawnOptions o;
    o.argv = {"true"};
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->wait().code, 0);
    writeEveryPage();
    fewest = std::min(fewest, faults() - before);
  }
  ::munmap(mapped, size);
  EXPECT_LT(fewest, static_cast<long>(kPages / 8))
      << "faults after one start, for " << kPages << " pages written";
}

TEST(ProcessTest, AUserNamespaceGivesAnOrdinaryUserWithNoPowerOutside) {
  TempDir dir;
  const std::string secret = dir.path() + "/another-users-secret";
  { std::ofstream(secret) << "x"; }
  ::chmod(secret.c_str(), 0600);
  // A file of another user is out of reach of everyone but root; root's children are
  // told apart from root by it.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
  }
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c",
                  "id -u; id -g; echo made > \"$0/made\"; cat \"$0/another-users-secret\" "
                  "2>/dev/null || echo refused",
                  dir.path()};
  options.userNamespaceUid = 4321;
  auto run = runCapture(options, "", 1024, 1024, std::chrono::seconds(60));
  if (!run && run.error().is(kNoUserNamespace)) {
    GTEST_SKIP() << "this computer makes no user namespaces: " << run.error().message();
  }
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->out, root ? "4321\n4321\nrefused\n" : "4321\n4321\nx\n");
  // What it makes is the program's own user's outside.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// A root program's child as an ordinary user outside as well: root's files are out of
// its reach, and of the closed folder above the one it works in it sees only the way
// down to that folder.
TEST(ProcessTest, ARootChildRunsAsAnOrdinaryUserOutsideReachingOnlyItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a child another user";
  constexpr int kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string closed = dir.path() + "/closed";
  const std::string folder = closed + "/inner/work";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  { std::ofstream(closed + "/roots-secret") << "x"; }
  const std::string rootsFile = dir.path() + "/roots-file";
  { std::ofstream(rootsFile) << "root's\n"; }
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0644), 0);
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c",
                  "id -u; id -G; cat /proc/self/uid_map | tr -s ' ' ' '; ls -A \"$0/closed\"; "
                  "echo made > \"$0/closed/inner/work/made\"; "
                  "(echo mine >> \"$0/roots-file\") 2>/dev/null || echo refused",
                  dir.path()};
  options.asUser = kUser;
  options.reachableFolders = {folder};
  options.userNamespaceUid = 4321;
  auto run = runCapture(options, "", 4096, 4096, std::chrono::seconds(60));
  if (!run && run.error().is(kNoUserNamespace)) {
    GTEST_SKIP() << "this computer makes no namespaces: " << run.error().message();
  }
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->out, "4321\n4321\n 4321 65534 1\ninner\nrefused\n") << run->err;
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));
  std::ostringstream kept;
  kept << std::ifstream(rootsFile).rdbuf();
  EXPECT_EQ(kept.str(), "root's\n");
}

// Only a kernel that refuses the user namespace itself makes one impossible: a step of
// preparing the child's folders that fails is an error of its own, naming the step.
TEST(ProcessTest, AFailedMountStepIsNoMissingUserNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a child another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string closed = dir.path() + "/closed";
  const std::string folder = closed + "/work";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  SpawnOptions options;
  options.argv = {"/bin/true"};
  options.asUser = 65534;
  options.userNamespaceUid = 4321;
  if (auto bare = Process::spawn(options); !bare) {
    GTEST_SKIP() << "this computer makes no user namespaces: " << bare.error().message();
  }
  options.reachableFolders = {folder};
  std::optional<Result<Process>> spawned;
  const std::string why = withCoveringMountsRefused([&] { spawned = Process::spawn(options); });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(spawned->has_value());
  const Error& error = spawned->error();
  EXPECT_FALSE(error.is(kNoUserNamespace)) << error.message();
  EXPECT_EQ(error.message(), "cover the folder " + closed + ": Operation not permitted");
}

// Until it execs, a child that shares the program's memory also runs on the starting
// thread's descriptor, so it must not act on a cancellation pending there: only the
// thread itself does, once it waits for the child. The child here fails to exec, and
// reports that through the status pipe.
TEST(ProcessTest, ACancellationPendingOnTheStartingThreadIsActedOnByThatThreadAlone) {
  auto check = [] {
    // A thread of the C library's own, which a cancellation may end.
    auto start = [](void*) -> void* {
      ::pthread_cancel(::pthread_self());
      SpawnOptions o;
      o.argv = {"/nonexistent/program"};
      o.stdinMode = o.stdoutMode = o.stderrMode = StdioMode::kInherit;
      auto p = Process::spawn(o);
      return p ? nullptr : reinterpret_cast<void*>(1);
    };
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, start, nullptr) != 0) ::_exit(2);
    void* result = nullptr;
    ::pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) ::_exit(3);
    // The program is whole: it starts a child as ever.
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "exit 7"};
    auto p = Process::spawn(o);
    ::_exit(p && p->wait().code == 7 ? 0 : 4);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// Started only by the test below, with the dynamic linker telling what it binds.
TEST(ProcessTest, DISABLED_StartForTheBindingTest) {
  SpawnOptions o;
  o.argv = {"/bin/true"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  o.workingDir = "/";
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  std::cout << "child " << p->pid() << std::endl;
  EXPECT_EQ(p->wait().code, 0);
}

// A child that shares the program's memory never runs the dynamic linker on it: it
// calls nothing that a first call would have to bind (each line the linker writes
// starts with the pid of the process it writes in).
TEST(ProcessTest, AChildBindsNoSymbolBeforeItsProgramRuns) {
  TempDir dir;
  SpawnOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=ProcessTest.DISABLED_StartForTheBindingTest",
            "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("LD_DEBUG=bindings");
  env.push_back("LD_DEBUG_OUTPUT=" + dir.path() + "/bindings");
  o.env = env;
  auto run = runCapture(o, "", 1 << 20, 1 << 20, 60s);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->status.code, 0) << run->out << run->err;
  const size_t at = run->out.find("child ");
  ASSERT_NE(at, std::string::npos) << run->out;
  const std::string child = std::to_string(std::stoi(run->out.substr(at + 6)));
  size_t lines = 0;
  std::vector<std::string> inChild;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::istringstream in(fileText(entry.path()));
    for (std::string line; std::getline(in, line);) {
      ++lines;
      const size_t digits = line.find_first_not_of(' ');
      if (digits != std::string::npos && line.compare(digits, child.size() + 1, child + ":") == 0) {
        inChild.push_back(line);
      }
    }
  }
  ASSERT_GT(lines, 0u) << "the dynamic linker wrote nothing";
  EXPECT_TRUE(inChild.empty()) << inChild.size()
                               << " bindings in the child, the first: " << inChild.front();
}

// A child's pidfd comes with its start: none is opened afterwards (here where that is
// refused).
TEST(ProcessTest, AChildsPidfdComesWithItsStart) {
  std::optional<Result<Process>> spawned;
  const std::string why = testing::withCallsRefused(
      {{SYS_pidfd_open, -1, 0, ENOSYS}}, [&] { spawned = Process::spawn(shell("sleep 30")); });
  ASSERT_EQ(why, "");
  ASSERT_TRUE(spawned && *spawned) << (spawned ? (*spawned).error().message() : "");
  Process& child = **spawned;
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::istringstream in(fileText(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (line == "Pid:\t" + std::to_string(child.pid())) found = true;
    }
  }
  EXPECT_TRUE(found) << "no pidfd of " << child.pid();
  ASSERT_TRUE(child.kill(SIGKILL));
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

}  // namespace
}  // namespace base
