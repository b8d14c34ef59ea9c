#include "rizodiv/files/shell_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/private_file.h"
#include "base/process.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/child_modes.h"

namespace rizodiv::files {

namespace {

std::atomic<bool> cgroupLeaves{true};
// How long ending a command waits to reap what it killed.
constexpr std::chrono::seconds kTreeReapWait{2};

// Orphans of a tree whose supervisor was killed come to the program rather
// than to init, where no command could reach them any more; the program then
// owes them the reap init would have done.
void becomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    base::startAdoptedChildReaper();
  });
}

// The program's children it did not start itself, started at or after `since`
// (clock ticks since boot); those already ended are reaped instead.
std::vector<pid_t> adoptedChildren(unsigned long long since) {
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  auto hold = base::holdChildStarts();
  forEachProcess([&](pid_t pid, const procStat& st) {
    if (st.ppid != self || base::isStartedChild(pid)) return;
    if (st.state == 'Z' || st.state == 'X') {
      ::waitpid(pid, nullptr, WNOHANG);
    } else if (st.startTicks >= since) {
      out.push_back(pid);
    }
  });
  return out;
}

// Reaps the killed members of a tree as they come to the program, for a
// moment; one that takes longer (stuck in the kernel) is left to the
// program's reaper thread.
void reapKilledTree(const std::vector<pid_t>& tree) {
  const pid_t self = ::getpid();
  const auto until = std::chrono::steady_clock::now() + kTreeReapWait;
  for (;;) {
    base::reapAdoptedChildren();
    const bool pending = std::ranges::any_of(tree, [&](pid_t pid) {
      procStat st;
      return readProcStat(pid, st) && (st.ppid == self || st.state != 'Z');
    });
    if (!pending || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

shellJob::shellJob(pid_t supervisor, std::optional<platform::CgroupLeaf> leaf)
    : pid_(supervisor), leaf_(std::move(leaf)) {
  procStat st;
  if (readProcStat(supervisor, st)) startTicks_ = st.startTicks;
}

void shellJob::endOrphans() const {
  for (int round = 0; round < kMaxKillRounds; ++round) {
    auto orphans = adoptedChildren(startTicks_);
    if (orphans.empty()) return;
    for (pid_t pid : orphans) {
      // Stopped first, so it forks nothing more while what is below it goes.
      ::kill(pid, SIGSTOP);
      killDescendants(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

shellJob& shellJob::operator=(shellJob&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    startTicks_ = other.startTicks_;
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
  procStat st;
  bool alive = readProcStat(pid_, st) && st.state != 'Z' && st.state != 'X';
  return liveDescendants(pid_).size() + (alive ? 1 : 0);
}

int shellJob::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  base::forgetStartedChild(pid_);
  pid_ = -1;
  // What the supervisor left behind goes with it.
  leaf_.reset();
  return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void shellJob::end() {
  if (pid_ <= 0) return;
  // A supervisor that is ending or has ended before we signal it was killed
  // from inside its tree (it never exits on its own while the parent holds the
  // gate). Its control pipe closes while it exits, before its children are
  // reparented, so "ending" counts too.
  procStat st;
  const bool supervisorGone =
      !readProcStat(pid_, st) || st.exiting || st.state == 'Z' || st.state == 'X';
  // What the kill leaves dead comes to the program once the supervisor is
  // gone: reaped here rather than left as zombies of ours.
  const std::vector<pid_t> tree = liveDescendants(pid_);
  if (leaf_ && leaf_->kill()) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    // The supervisor stays alive until the tree is gone, so that what loses its
    // parent during the kill is reparented to it and found by the next round.
    ::kill(pid_, SIGSTOP);
    killDescendants(pid_);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (supervisorGone) endOrphans();
  }
  base::forgetStartedChild(pid_);
  pid_ = -1;
  leaf_.reset();
  reapKilledTree(tree);
}

base::Result<shellJob> startShellSupervisor(const std::string& exe, const std::string& command,
                                            const std::string& cwd,
                                            const std::vector<std::string>& env,
                                            const shellSupervisorFds& fds, bool pty) {
  becomeSubreaper();
  // Through the program's one way of starting a child: the supervisor, and so
  // the shell and all it starts, gets the descriptor limit the program was
  // started with rather than the one it raised for itself, every signal at its
  // default and an empty mask, and no descriptor of ours beyond these.
  base::SpawnOptions options;
  std::vector<std::string> args{exe, kShellSupervisorFlag, std::to_string(kSupervisorControlFd),
                                std::to_string(kSupervisorGateFd), command};
  if (pty) args.emplace_back(kShellSupervisorPtyFlag);
  options.argv = std::move(args);
  options.env = env;
  options.workingDir = cwd;
  options.stdinMode = options.stdoutMode = options.stderrMode = base::StdioMode::kFd;
  options.stdioFds[0] = fds.stdinRead;
  options.stdioFds[1] = fds.stdoutWrite;
  options.stdioFds[2] = fds.stderrWrite;
  static_assert(kSupervisorControlFd == 3 && kSupervisorGateFd == 4);
  options.extraFds = {fds.controlWrite, fds.gateRead};
  // A session of its own: the tree can be signalled as a group and has no
  // terminal of ours.
  options.newSession = true;
  // The supervisor is born in its leaf, so nothing has to be moved there. No leaf
  // to be had (no cgroup v2, or not ours to write): the session and the subreaper
  // keep the tree. A leaf we made but cannot put the supervisor in is a failure to
  // start; the gate is still closed, so nothing of the command has run.
  std::optional<platform::CgroupLeaf> leaf;
  if (cgroupLeaves.load()) {
    static std::atomic<unsigned long> leavesMade{0};
    auto made = platform::CgroupLeaf::create(kShellLeafPrefix + std::to_string(::getpid()) + "-" +
                                             std::to_string(++leavesMade));
    if (made) {
      leaf = std::move(*made);
      options.cgroupFd = leaf->dirFd();
    }
  }
  auto started = base::Process::spawn(options);
  if (!started) return base::fail(started.error());
  // The job owns the supervisor from here: it signals, waits for and forgets it.
  // It stays one of the children this program started until then: the reaper of
  // adopted orphans would otherwise take a supervisor that has just ended (it leads a
  // session of its own) before the job waits for it, which then finds no child, or
  // signals a pid that may name another process by then.
  const pid_t pid = started->pid();
  {
    auto hold = base::holdChildStarts();
    base::noteStartedChild(pid);
  }
  started->detach();
  return shellJob(pid, std::move(leaf));
}

base::Result<base::Process> spawnInLeaf(base::SpawnOptions options,
                                        std::optional<platform::CgroupLeaf>& leaf) {
  if (leaf) {
    options.cgroupFd = leaf->dirFd();
    if (auto started = base::Process::spawn(options)) return started;
    leaf.reset();
    options.cgroupFd = -1;
  }
  return base::Process::spawn(options);
}

std::string treeKeeperExecutable(const std::string& program) {
  std::string small = shellSupervisorExecutable(program);
  if (small != program) return small;
  const size_t slash = program.rfind('/');
  const std::string_view name = std::string_view(program).substr(slash + 1);
  return name == kExecutableName ? program : std::string();
}

std::vector<std::string> keptArgv(const std::string& keeper, std::vector<std::string> argv) {
  if (keeper.empty()) return argv;
  argv.insert(argv.begin(), {keeper, kTreeKeeperFlag});
  return argv;
}

void setShellCgroupLeaves(bool enabled) { cgroupLeaves.store(enabled); }

size_t removeLeftoverLeaves() {
  auto dir = platform::ownCgroupV2Dir();
  return dir ? removeLeftoverLeaves(*dir) : 0;
}

size_t removeLeftoverLeaves(const std::string& parent) {
  // The pid a leaf is named by; 0 when the name is not one of our leaves.
  auto leafPid = [](std::string_view name) -> pid_t {
    for (std::string_view prefix : {kShellLeafPrefix, kCodexLeafPrefix, kLocalRuntimeLeafPrefix}) {
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = name.substr(prefix.size());
      // A leaf adds the start's number to the program's pid (earlier versions named a
      // command's and a Codex app-server's by their process alone).
      const bool numbered =
          prefix == kLocalRuntimeLeafPrefix || rest.find('-') != std::string_view::npos;
      if (numbered) {
        const size_t dash = rest.find('-');
        const std::string_view start =
            dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
        if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) {
          return 0;
        }
        rest = rest.substr(0, dash);
      }
      pid_t pid = 0;
      const auto [stop, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      if (err == std::errc() && stop == rest.data() + rest.size() && pid > 0) return pid;
    }
    return 0;
  };
  std::vector<std::pair<std::string, pid_t>> named;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeErr;
    if (!it->is_directory(typeErr)) continue;
    if (const pid_t pid = leafPid(it->path().filename().string()); pid > 0) {
      named.emplace_back(it->path().string(), pid);
    }
  }
  size_t removed = 0;
  for (const auto& [path, pid] : named) {
    // The program that made it may still use it: only a leaf whose process is
    // gone is a leftover.
    if (::kill(pid, 0) == 0 || errno == EPERM) continue;
    // The kernel removes only a leaf with nothing in it.
    if (::rmdir(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool cgroupLeavesWanted() { return cgroupLeaves.load(); }

std::string shellSupervisorExecutable(const std::string& program) {
  return executableBeside(program, kShellSupervisorExecutable);
}

}  // namespace rizodiv::files
