// The supervisor of one shell command: a small process that starts `/bin/sh -c`
// only once the parent has opened its gate, reports the shell's exit on a
// private control pipe, and stays behind as the anchor of the command's process
// tree. It is the small supervisor executable installed beside the program
// where there is one (it loads nothing the supervisor does not use), else the
// program itself in its supervisor mode; both take the same arguments. Where
// the machine lets us, it starts in a cgroup v2 leaf of its own, and the parent
// then counts and kills the tree through the leaf.
// Either way descendants that lose their parent (also those that left the
// session with `setsid`) are reparented to the supervisor, so the tree can also
// be counted and killed from it; and should the supervisor itself be killed,
// what it kept is reparented to the program, which is a child subreaper too
// and kills it when the command ends.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/helper_executables.h"
#include "platform/cgroup.h"

namespace base {
class Process;
struct SpawnOptions;
}  // namespace base

namespace rizodiv::files {

// Enough rounds to outlast a tree that keeps forking while it is killed.
inline constexpr int kMaxKillRounds = 1000;

// The descriptor numbers the supervisor receives its two private pipes on.
inline constexpr int kSupervisorControlFd = 3;
inline constexpr int kSupervisorGateFd = 4;

// The start of every reply error about a shell that could not be started.
inline constexpr char kShellCannotStart[] = "Cannot start shell: ";

// The last argument of a supervisor whose shell runs under a pseudo-terminal.
inline constexpr char kShellSupervisorPtyFlag[] = "--pty";
// The name of the small supervisor executable, looked for beside the program.
inline constexpr char kShellSupervisorExecutable[] = "nimbrook-shell-supervisor";
static_assert(std::string_view(kShellSupervisorExecutable) == base::kHelperExecutables[0]);

// The supervisor mode itself: `controlArg` and `gateArg` are the descriptor
// numbers of the control pipe's writing end and the gate's reading end, in
// decimal. With `pty` the shell runs under a new pseudo-terminal whose output
// (both streams) goes to our standard output and which our standard input is
// typed into. Returns the exit code: 2 for bad arguments or a gate byte other
// than 1. Otherwise it does not return: it ends with code 1 (after killing what
// the shell left running) once the gate closes, or is killed by the parent.
int runShellSupervisor(const std::string& controlArg, const std::string& gateArg,
                       const std::string& command, bool pty);

// The tree keeper of one long-running process (an app, a CLI's server): starts
// `argv` (an absolute path first) as its only child, in its own group, and holds
// everything that child starts. It is a child subreaper, so what leaves the tree
// (setsid, a double fork) comes back to it and can be found below it. When the
// child ends, what it left running is killed and the keeper ends as the child
// did (its exit code, or its signal), so it stands in for the child to whoever
// waits. When the program that started it is gone, however it died, it kills
// the whole tree and ends. SIGTERM, SIGINT and SIGHUP sent to the group are for
// the child: the keeper ignores them and stays to end what the child leaves.
// Answers 2 for no program, 127 when it cannot be started.
int runTreeKeeper(const std::vector<std::string>& argv);

// `args` after the program name: nullopt unless the first is the supervisor
// flag or the tree keeper flag; then runs the supervisor for "CONTROL GATE
// COMMAND [--pty]" (2 for any other arguments) or the keeper for the rest.
std::optional<int> runShellSupervisorMode(const std::vector<std::string>& args);

// The executable to start supervisors from: the small supervisor executable
// beside `program` when it is there, else `program` itself.
std::string shellSupervisorExecutable(const std::string& program);

// The executable to start tree keepers from: the small supervisor executable
// beside `program`, else the program itself when it is the program (it has the
// mode). Empty when neither is there (a test binary): the caller then starts
// its process directly and keeps the tree without a keeper.
std::string treeKeeperExecutable(const std::string& program);

// `argv` run under a tree keeper started from `keeper`; `argv` itself when
// `keeper` is empty. The keeper is best started as leader of a session of its
// own: its group is then the tree's group.
std::vector<std::string> keptArgv(const std::string& keeper, std::vector<std::string> argv);

// The descriptors a started supervisor gets: its standard handles and the two
// private pipe ends. The caller keeps ownership.
struct shellSupervisorFds {
  int stdinRead = -1;
  int stdoutWrite = -1;
  int stderrWrite = -1;
  int controlWrite = -1;
  int gateRead = -1;
};

// The supervisor's process tree, owned: move-only. Destroying it ends the tree.
// Where the machine lets us, the tree lives in a cgroup v2 leaf of its own and is
// counted and killed through it; otherwise through the supervisor, which leads
// its own session and is the subreaper of everything below it.
class shellJob {
 public:
  shellJob() = default;
  explicit shellJob(pid_t supervisor, std::optional<platform::CgroupLeaf> leaf = std::nullopt);
  shellJob(shellJob&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        startTicks_(other.startTicks_),
        leaf_(std::exchange(other.leaf_, std::nullopt)) {}
  shellJob& operator=(shellJob&& other) noexcept;
  shellJob(const shellJob&) = delete;
  shellJob& operator=(const shellJob&) = delete;
  ~shellJob() { end(); }

  pid_t pid() const { return pid_; }
  // True when the tree is kept in a cgroup leaf.
  bool inCgroup() const { return leaf_.has_value(); }
  // Processes still alive in the tree, the supervisor included; zombies waiting
  // to be reaped do not count.
  size_t activeProcesses() const;
  // Waits for the supervisor itself to exit and reaps it, leaving the job
  // empty; its exit code, or -1 when a signal ended it.
  int wait();
  // Kills every descendant of the supervisor (repeating until none is left, so
  // a process forked during the kill is caught too), then the supervisor, and
  // reaps it. When the supervisor was already gone (killed from inside its own
  // tree), what it kept has been reparented to the program: those orphans are
  // killed too. Calling it again does nothing.
  void end();

 private:
  // Kills the program's adopted children started since the supervisor, with
  // everything below them.
  void endOrphans() const;

  pid_t pid_ = -1;
  unsigned long long startTicks_ = 0;  // the supervisor's start time
  std::optional<platform::CgroupLeaf> leaf_;
};

// Whether new supervisors, and the trees of apps and CLI servers, go into a
// cgroup v2 leaf when the machine offers one (the default). Off, every tree is
// kept through its supervisor or keeper alone; tests run that way too.
void setShellCgroupLeaves(bool enabled);
bool cgroupLeavesWanted();

// Starts `options` in `leaf` where there is one, so that the child is in it from
// its first instruction. A child that cannot be put there is started without
// it, and `leaf` is then dropped: the caller keeps the tree the other way.
base::Result<base::Process> spawnInLeaf(base::SpawnOptions options,
                                        std::optional<platform::CgroupLeaf>& leaf);

// A leaf is named by its kind's prefix, the program's pid, "-" and the number of
// the start: each is made before the process it holds, which is born in it
// (earlier versions named a command's and a Codex app-server's leaf by their
// process alone). A keeper cannot remove a leaf it is in, so a SIGKILL of the
// program leaves the empty leaf behind.
inline constexpr char kShellLeafPrefix[] = "nimbrook-shell-";
inline constexpr char kCodexLeafPrefix[] = "nimbrook-codex-";
inline constexpr char kLocalRuntimeLeafPrefix[] = "nimbrook-local-runtime-";

// At start: removes the leaves of those kinds below our own cgroup that are
// empty and whose process is gone, what runs before this one left behind,
// and answers how many. A leaf whose pid is in use again is left for a later
// start; app leaves are taken over by the apps themselves.
size_t removeLeftoverLeaves();
// The same below the cgroup folder `parent`.
size_t removeLeftoverLeaves(const std::string& parent);

// Starts `exe` in supervisor mode for `command` (under a pseudo-terminal with
// `pty`) as leader of a new session, with `fds` as its standard handles and
// private pipes and no other descriptor of ours, in a cgroup leaf of its own
// where the machine lets us; the supervisor waits at its gate. `env` is its whole environment; an
// empty `cwd` keeps ours. The first start makes the program a child subreaper.
base::Result<shellJob> startShellSupervisor(const std::string& exe, const std::string& command,
                                            const std::string& cwd,
                                            const std::vector<std::string>& env,
                                            const shellSupervisorFds& fds, bool pty = false);

// The live descendants of `root` (not `root` itself), found by a walk of /proc.
std::vector<pid_t> liveDescendants(pid_t root);

// Kills every live descendant of `root`, repeating until none is left.
void killDescendants(pid_t root);

// What /proc/<pid>/stat tells about a process; false once it is gone.
struct procStat {
  pid_t ppid = 0;
  char state = 0;
  bool exiting = false;  // it has begun to exit (its descriptors close before it turns zombie)
  unsigned long long startTicks = 0;  // since boot, in clock ticks
};
bool readProcStat(pid_t pid, procStat& out);
// Calls `visit` for every process that /proc shows.
void forEachProcess(const std::function<void(pid_t, const procStat&)>& visit);

// Spawn attributes for a child that starts with no signal blocked and every
// signal at its default action, whatever this process blocks or ignores; `flags`
// adds to those two.
void initCleanSignals(posix_spawnattr_t& attr, short flags);

}  // namespace rizodiv::files
