// Runs a piece of a test in a child process as the unprivileged user, so that
// file permissions bind even though the tests run as root.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

extern char** environ;

namespace base::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

// Runs `fn` in a forked child and answers the text it produced. With `asNobody`
// and a root parent, the child first drops to nobody (group nogroup, no
// supplementary groups); a parent that is not root already is unprivileged.
inline std::string inChild(const std::function<std::string()>& fn, bool asNobody) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (asNobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    std::string text = fn();
    [[maybe_unused]] ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

// Tells a program started by a killed-program test whether to make cgroup
// leaves ("0": none, as where none can be made).
inline constexpr char kCgroupLeavesVariable[] = "KILLED_PROGRAM_CGROUP_LEAVES";

// The ways a test that kills a program with SIGKILL runs that program: with
// cgroup leaves where the machine offers them, without, and as nobody (only
// when we are root and setpriv is there to drop to it).
struct killedProgramCase {
  bool cgroupLeaves;
  bool asNobody;
  std::string name() const {
    return std::string(cgroupLeaves ? "cgroup leaves" : "no cgroup leaves") +
           (asNobody ? ", as nobody" : "");
  }
  // What the program's command line starts with.
  std::vector<std::string> prefix() const {
    if (!asNobody) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // The environment it gets: ours, with kCgroupLeavesVariable set and its
  // temporary files in `tmp`.
  std::vector<std::string> env(const std::string& tmp) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with(kCgroupLeavesVariable) &&
          !entry.starts_with("XDG_RUNTIME_DIR=")) {
        out.emplace_back(entry);
      }
    }
    out.push_back("TMPDIR=" + tmp);
    out.push_back(std::string(kCgroupLeavesVariable) + "=" + (cgroupLeaves ? "1" : "0"));
    return out;
  }
  // This test binary again, as the program: running only the disabled test
  // `test`, which prints a line and waits to be killed.
  std::vector<std::string> hostArgv(const std::string& test) const {
    std::vector<std::string> argv = prefix();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    argv.emplace_back(self, n > 0 ? static_cast<size_t>(n) : 0);
    argv.push_back("--gtest_also_run_disabled_tests");
    argv.push_back("--gtest_filter=" + test);
    return argv;
  }
  // How to start that program: hostArgv(`test`) with env(`tmp`), working in
  // `tmp`, its output on a pipe for the line it prints.
  base::SpawnOptions hostOptions(const std::string& test, const std::string& tmp) const {
    base::SpawnOptions options;
    options.argv = hostArgv(test);
    options.env = env(tmp);
    options.workingDir = tmp;
    options.stdoutMode = base::StdioMode::kPipe;
    return options;
  }
};

inline std::vector<killedProgramCase> killedProgramCases() {
  std::vector<killedProgramCase> cases{{true, false}, {false, false}};
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) cases.push_back({true, true});
  return cases;
}

}  // namespace base::testing
