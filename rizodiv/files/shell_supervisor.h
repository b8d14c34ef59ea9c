// The supervisor of one shell command: a second copy of our own executable that
// starts `/bin/sh -c` only once the parent has opened its gate, reports the
// shell's exit on a private control pipe, and stays behind as the anchor of the
// command's process tree. Descendants that lose their parent (also those that
// left the session with `setsid`) are reparented to the supervisor, so the
// whole tree can be counted and killed from it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace rizodiv::files {

// The descriptor numbers the supervisor receives its two private pipes on.
inline constexpr int kSupervisorControlFd = 3;
inline constexpr int kSupervisorGateFd = 4;

// The supervisor mode itself: `controlArg` and `gateArg` are the descriptor
// numbers of the control pipe's writing end and the gate's reading end, in
// decimal. Returns the exit code: 2 for bad arguments or a gate byte other than
// 1. Otherwise it does not return: it ends with code 1 (after killing what the
// shell left running) once the gate closes, or is killed by the parent.
int runShellSupervisor(const std::string& controlArg, const std::string& gateArg,
                       const std::string& command);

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
class shellJob {
 public:
  shellJob() = default;
  explicit shellJob(pid_t supervisor) : pid_(supervisor) {}
  shellJob(shellJob&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  shellJob& operator=(shellJob&& other) noexcept;
  shellJob(const shellJob&) = delete;
  shellJob& operator=(const shellJob&) = delete;
  ~shellJob() { end(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Processes still alive in the tree, the supervisor included; zombies waiting
  // to be reaped do not count.
  size_t activeProcesses() const;
  // Waits for the supervisor itself to exit and reaps it, leaving the job
  // empty; its exit code, or -1 when a signal ended it.
  int wait();
  // Kills every descendant of the supervisor (repeating until none is left, so
  // a process forked during the kill is caught too), then the supervisor, and
  // reaps it. Calling it again does nothing.
  void end();

 private:
  pid_t pid_ = -1;
};

// Starts `exe` in supervisor mode for `command` as leader of a new session,
// with `fds` as its standard handles and private pipes and no other descriptor
// of ours. `env` is its whole environment; an empty `cwd` keeps ours.
base::Result<shellJob> startShellSupervisor(const std::string& exe, const std::string& command,
                                            const std::string& cwd,
                                            const std::vector<std::string>& env,
                                            const shellSupervisorFds& fds);

// The live descendants of `root` (not `root` itself), found by a walk of /proc.
std::vector<pid_t> liveDescendants(pid_t root);

}  // namespace rizodiv::files
