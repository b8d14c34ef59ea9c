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
#include <vector>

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
};

inline std::vector<killedProgramCase> killedProgramCases() {
  std::vector<killedProgramCase> cases{{true, false}, {false, false}};
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) cases.push_back({true, true});
  return cases;
}

}  // namespace base::testing
