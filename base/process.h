// Child processes: the one way the program starts another program (shell
// commands, local apps, its own helper modes, test peers), and a helper that
// runs one to completion while capturing its output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"  // UniqueFd

namespace base {

enum class StdioMode {
  kInherit,  // the program's own descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Process owns
  kFd,       // a copy of SpawnOptions::stdioFds[i] (a log file opened for appending)
};

struct SpawnOptions {
  // argv[0] is the program: a path when it contains a '/', else it is looked up
  // in the PATH of the child's environment (relative PATH entries are skipped).
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Empty: the program's own working folder.
  std::string workingDir;
  StdioMode stdinMode = StdioMode::kNull;
  StdioMode stdoutMode = StdioMode::kNull;
  StdioMode stderrMode = StdioMode::kNull;
  // For StdioMode::kFd: the descriptors given to the child as its 0, 1 and 2;
  // they stay ours and open here.
  int stdioFds[3] = {-1, -1, -1};
  // The child leads a new process group, so killGroup reaches what it starts.
  bool newProcessGroup = true;
  // The child leads a new session (and so a new group), detached from our terminal.
  bool newSession = false;
  // With newSession: the terminal given as the child's standard input becomes
  // its controlling terminal (a program run on a pseudo-terminal).
  bool controllingTerminal = false;
  // Descriptors the child gets beside 0, 1 and 2: extraFds[i] becomes descriptor
  // 3 + i of the child (a private pipe, for one). They stay ours and open here.
  std::vector<int> extraFds;
  // The child gets SIGKILL when the thread that spawned it ends (the kernel ties
  // this to the spawning thread, not the process): spawn such children from a
  // thread that lives as long as they should.
  bool killOnParentDeath = false;
  // >= 0 (root only): the child runs as this user, with the group of the same number
  // and no other group, before anything else is set up for it; it keeps none of root's
  // rights. Never 0.
  int asUser = -1;
  // With asUser: folders the child must reach though a folder above them is closed to
  // that user. The child then gets a mount namespace of its own in which the first
  // closed folder above each is an empty one of the child's user (in memory), holding
  // only the way down to the folders under it, which stay where they are: the child
  // reaches them, and sees nothing else of the closed folder. Nothing is done for a
  // folder that no closed folder is above.
  std::vector<std::string> reachableFolders;
  // >= 0: the child runs in a user namespace of its own in which its user (asUser, else
  // this program's user) is `userNamespaceUid` (and its group the same number), and no
  // other user exists. It keeps what that user may do to files here but holds no
  // privilege over anything outside the namespace. A root program gives a program that
  // refuses to run as root an ordinary user this way, with asUser set so that the user
  // outside is not root. Where the kernel refuses to make a user namespace at all, the
  // spawn fails with an error that is(kNoUserNamespace); any other failure to prepare
  // the child (the mount namespace above among them) is an error of its own.
  int userNamespaceUid = -1;
  // >= 0: a descriptor of a cgroup v2 folder (a leaf) the child starts in. It is
  // there from its first instruction, so nothing it does or starts runs outside the
  // leaf, and no process has to be moved into it afterwards (a move waits for the
  // kernel, at times for tens of milliseconds). Where the kernel cannot start a child
  // in a cgroup (before 5.7) or refuses to, the child moves itself there before it
  // runs anything of the program; a child that cannot be put there is a failure to
  // start. The descriptor stays ours and open.
  int cgroupFd = -1;
};

// A spawn whose child could not be given a user namespace: the kernel or a container
// refuses to make one.
inline const Error& kNoUserNamespace =
    *new Error(Error::sentinel("no user namespace could be made for the program"));

// Blocks SIGPIPE on this thread while we write to a child that may already be
// gone (the write then fails with EPIPE), and discards a SIGPIPE raised
// meanwhile, so the program's own disposition never comes into play.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;
  ~ScopedSigpipeBlock();

 private:
  sigset_t pipeSet_;
  sigset_t saved_;
  bool wasPending_ = false;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool exited = false;  // true: ended through exit(code)
  int code = -1;        // exit code when `exited`, else -1
  int signal = 0;       // the killing signal when not `exited`, else 0

  // The number a shell would show in $?: the exit code, or 128 + signal; -1
  // when the status is unknown (something else reaped the child).
  int exitCodeLikeShell() const;
  // "exit status N", or "signal: <the signal's name>".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CaptureResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool outTruncated = false;  // output beyond the cap was read and dropped
  bool errTruncated = false;
  bool timedOut = false;  // the child was still running at the deadline and was killed
};

// A started child, owned: move-only. Destroying a Process whose child has not
// been reaped kills the child's process group (or the child alone, without a
// group of its own) with SIGKILL and reaps it, so no zombie and no stray
// process is left behind. A child that already ended is not revisited: what it
// left running in the background stays.
//
// Children get only descriptors 0, 1 and 2 (and those asked for in extraFds),
// their signal mask empty and every
// signal at its default action (a SIGPIPE the program ignores is not ignored
// by its children). A child starts without a copy of the program (it shares
// the program's memory until it execs), so a start costs the same however large
// the program is; only a child given another user or a user namespace is
// forked. wait/waitFor and kill/killGroup may run on different
// threads at once (a waiter and a canceller); other calls need one thread at a
// time.
class Process {
 public:
  // Starts the child. Failures to start, including a program that cannot be
  // executed or a working folder that cannot be entered, are errors here
  // ("exec /x: No such file or directory", "chdir /y: ..."), never a child that
  // exits 127.
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes asked for with StdioMode::kPipe (else invalid). The
  // caller may use them in place or move them out. Writing to stdin after the
  // child has gone raises SIGPIPE unless the program ignores it.
  UniqueFd& stdinFd() { return stdin_; }
  UniqueFd& stdoutFd() { return stdout_; }
  UniqueFd& stderrFd() { return stderr_; }
  // The child sees the end of its input.
  void closeStdin() { stdin_.reset(); }

  // Waits for the child to end and reaps it; later calls return the same status.
  ExitStatus wait();
  // As wait, giving up after `timeout` (nullopt); 0 only checks.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

  // Lets the child run on after this Process is gone: it is neither killed nor
  // reaped here (a program started to outlive us, such as a new version of
  // ourselves). Nothing else may be called afterwards.
  void detach();

  // Signals the child itself; nothing once it has been reaped.
  Status kill(int sig = SIGKILL);
  // Signals the child's whole process group; fails when the child was started
  // without newProcessGroup or newSession. Still reaches what is left of the
  // group after the child itself has been reaped.
  Status killGroup(int sig = SIGKILL);

 private:
  friend Result<CaptureResult> runCapture(const SpawnOptions&, std::string_view, size_t, size_t,
                                          std::chrono::milliseconds);

  Process() = default;
  void killAndReap();
  void recordStatus(const ExitStatus& status);

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // invalid when the kernel offers no pidfd
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool ownGroup_ = false;
  // Set, after status_ is written, once the child has been reaped; read by
  // kill/killGroup on another thread.
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

// Runs a child to its end: feeds it `stdinData` then closes its input, and
// reads its output and error at the same time (a child that fills one pipe
// while we still write the other never deadlocks). At most `stdoutCap` and
// `stderrCap` bytes are kept; the rest is read and dropped so the child never
// blocks. The stdio modes of `options` are ignored: all three are pipes.
//
// At `timeout` (counted from the start; zero or less allows no time at all) a
// child still running is killed with its group (or alone, without a group of
// its own). Once the child has ended, output still arriving from what it left
// running in the background is read for at most 200 ms more; those background
// processes are left alone.
Result<CaptureResult> runCapture(const SpawnOptions& options, std::string_view stdinData,
                                 size_t stdoutCap, size_t stderrCap,
                                 std::chrono::milliseconds timeout);

// The program named `name` (no slash) on our PATH, as spawn would find it: the
// first absolute PATH entry holding an executable regular file of that name.
Result<std::string> lookPath(const std::string& name);
// The program `options.argv[0]` names, as spawn would run it, as an absolute path:
// a bare name is looked up in the PATH of the child's environment, a relative
// path is taken from the child's working folder. An error when it is no
// executable file.
Result<std::string> resolveProgram(const SpawnOptions& options);

// The children this program started itself (through `Process`, or noted by
// another starter). Once the program is a child subreaper, orphans of trees it
// never started become its children too; this tells the two apart. A starter
// holds `holdChildStarts` from the fork until it has noted the new pid, and a
// reader holds it while it judges the program's children, so no child of ours
// is ever taken for an adopted one.
std::unique_lock<std::mutex> holdChildStarts();
// With the hold taken.
void noteStartedChild(pid_t pid);
bool isStartedChild(pid_t pid);
// Once the child is reaped (its pid may then be reused).
void forgetStartedChild(pid_t pid);

// Our children, those we adopted included, as /proc lists them now.
std::vector<pid_t> ownChildren();
// For a child subreaper that holds one tree and nothing else (a helper whose
// only child is the tree): kills every child, and what comes to us from below
// them as they die, until none is left, reaping them all. It waits for any
// child, so it runs only once no other code waits for one.
void killAllChildren();

// The orphans a child subreaper adopts have nobody waiting for them. Reaps
// every child of the program that has ended, that no starter noted above and
// that is not in the program's own process group (what a plain fork of ours
// left there is waited on by whoever forked it; every child started through
// `Process` or the shell supervisor leads a group of its own), and answers how
// many it reaped. Exit statuses that other code waits on are never taken.
size_t reapAdoptedChildren();
// From now on, reaps them on a thread of its own as they end (once per
// program; later calls do nothing).
void startAdoptedChildReaper();

struct DescriptorLimits {
  unsigned long found = 0;   // the soft limit the process had
  unsigned long raised = 0;  // the soft limit it has now
};

// Raises the process's soft limit of open descriptors to its hard limit, as
// servers do, so that many connections cannot starve file reads, pipes and
// sockets. Children started through Process::spawn afterwards get the limit
// found at the first call back. Call before other threads start.
Result<DescriptorLimits> raiseDescriptorLimit();

}  // namespace base
