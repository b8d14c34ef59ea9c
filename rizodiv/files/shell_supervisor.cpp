#include "rizodiv/files/shell_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/private_file.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_scope.h"

namespace rizodiv::files {

namespace {

constexpr char kShell[] = "/bin/sh";
// Enough rounds to outlast a tree that keeps forking while it is killed.
constexpr int kMaxKillRounds = 1000;

std::atomic<bool> cgroupLeaves{true};

bool parseFd(const std::string& s, int& fd) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value > 1u << 20) {
    return false;
  }
  fd = static_cast<int>(value);
  return ::fcntl(fd, F_GETFD) >= 0;
}

void writeStatus(int fd, const nlohmann::json& status) {
  // A reader that has gone away loses the status; there is nobody left to tell.
  (void)base::writeAll(
      fd, status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void killDescendants(pid_t root) {
  for (int round = 0; round < kMaxKillRounds; ++round) {
    auto pids = liveDescendants(root);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
}

// The parent and state of `pid` from /proc/<pid>/stat; false once it is gone.
bool readStat(pid_t pid, pid_t& ppid, char& state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses; the fields after it start
  // behind the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return false;
  int parent = 0;
  if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &parent) != 2) return false;
  ppid = parent;
  return true;
}

[[noreturn]] void exitWhenGateEnds(int gate) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(gate, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  killDescendants(::getpid());
  ::_exit(1);
}

// Spawn attributes for a child that starts with no signal blocked and every signal
// at its default action, whatever this process blocks or ignores; `flags` adds to
// those two.
void initCleanSignals(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

}  // namespace

std::vector<pid_t> liveDescendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, char> states;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      const char* name = e->d_name;
      auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
      if (ec != std::errc() || *end != '\0') continue;
      pid_t ppid = 0;
      char state = 0;
      if (!readStat(pid, ppid, state)) continue;
      children.emplace(ppid, pid);
      states[pid] = state;
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      todo.push_back(it->second);
      // A zombie holds no resources and goes when it is reaped.
      if (states[it->second] != 'Z' && states[it->second] != 'X') out.push_back(it->second);
    }
  }
  return out;
}

int runShellSupervisor(const std::string& controlArg, const std::string& gateArg,
                       const std::string& command) {
  int control = -1, gate = -1;
  if (!parseFd(controlArg, control) || !parseFd(gateArg, gate) || control == gate) return 2;
  // The shell inherits neither pipe.
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::fcntl(gate, F_SETFD, FD_CLOEXEC);
  // Orphans of the tree come to us, not to init: they stay countable and
  // killable, also after a `setsid`.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);

  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(gate, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || byte != 1) return 2;
  std::thread(exitWhenGateEnds, gate).detach();

  std::vector<char*> argv{const_cast<char*>(kShell), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
  posix_spawnattr_t attr;
  initCleanSignals(attr, 0);
  pid_t shell = -1;
  int rc = ::posix_spawn(&shell, kShell, nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    writeStatus(control, {{"error", std::string(kShellCannotStart) + std::strerror(rc)}});
    writeStatus(control, {{"done", true}});
  } else {
    // Only the shell and what it starts keep the output pipes open, so their
    // end is the end of the command's output.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) ::dup3(null, fd, 0);
    if (null > 2) ::close(null);
  }

  // Reap everything that ends in the tree; report the shell itself.
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      // Nothing left to reap; the gate thread ends us.
      ::sleep(3600);
      continue;
    }
    if (pid == shell) {
      int code = -1;
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
      writeStatus(control, {{"returncode", code}});
    }
  }
}

shellJob& shellJob::operator=(shellJob&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    leaf_ = std::exchange(other.leaf_, std::nullopt);
  }
  return *this;
}

size_t shellJob::activeProcesses() const {
  if (pid_ <= 0) return 0;
  if (leaf_) {
    // A leaf that cannot be read counts as empty, which ends the command.
    auto count = leaf_->processCount();
    return count ? *count : 0;
  }
  pid_t ppid = 0;
  char state = 0;
  bool alive = readStat(pid_, ppid, state) && state != 'Z' && state != 'X';
  return liveDescendants(pid_).size() + (alive ? 1 : 0);
}

int shellJob::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // What the supervisor left behind goes with it.
  leaf_.reset();
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void shellJob::end() {
  if (pid_ <= 0) return;
  if (leaf_ && leaf_->kill()) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    leaf_.reset();
    return;
  }
  // The supervisor stays alive until the tree is gone, so that what loses its
  // parent during the kill is reparented to it and found by the next round.
  ::kill(pid_, SIGSTOP);
  killDescendants(pid_);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

base::Result<shellJob> startShellSupervisor(const std::string& exe, const std::string& command,
                                            const std::string& cwd,
                                            const std::vector<std::string>& env,
                                            const shellSupervisorFds& fds) {
  // Copies above the target numbers, so that no dup2 of the list overwrites a
  // source still to be moved.
  const int sources[] = {fds.stdinRead, fds.stdoutWrite, fds.stderrWrite, fds.controlWrite,
                         fds.gateRead};
  std::vector<base::UniqueFd> high;
  for (int fd : sources) {
    base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    if (!copy.valid()) return base::fail(base::Error::fromErrno("dup", errno));
    high.push_back(std::move(copy));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 5; ++target) {
    posix_spawn_file_actions_adddup2(&actions, high[static_cast<size_t>(target)].get(), target);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  // A session of its own: the tree can be signalled as a group and has no
  // terminal of ours.
  initCleanSignals(attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> args{exe, kShellSupervisorFlag, std::to_string(kSupervisorControlFd),
                                std::to_string(kSupervisorGateFd), command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::fail(base::Error::fromErrno("exec " + exe, rc));
  }
  if (!cgroupLeaves.load()) return shellJob(pid);
  // No leaf to be had (no cgroup v2, or not ours to write): the session and the
  // subreaper keep the tree.
  auto leaf = platform::CgroupLeaf::create("nimbrook-shell-" + std::to_string(pid));
  if (!leaf) return shellJob(pid);
  // A leaf we made but cannot put the supervisor in is a failure to start; the
  // gate is still closed, so nothing of the command has run.
  if (auto added = leaf->add(pid); !added) {
    shellJob(pid).end();
    return base::fail(added.error());
  }
  return shellJob(pid, std::move(*leaf));
}

void setShellCgroupLeaves(bool enabled) { cgroupLeaves.store(enabled); }

}  // namespace rizodiv::files
