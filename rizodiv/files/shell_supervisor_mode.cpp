// The supervisor's own side: what runs in the supervisor process, whether the
// program was started in its supervisor mode or the small supervisor
// executable was. It needs nothing but the C and C++ libraries, so that the
// small executable loads nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::files {

namespace {

constexpr char kShell[] = "/bin/sh";
// The size a pseudo-terminal reports until someone sets another.
constexpr unsigned short kPtyRows = 24, kPtyColumns = 80;
constexpr size_t kPtyCopyChunk = 64 * 1024;
// The terminal type a shell under the pseudo-terminal gets when the program has
// none, so that tput, clear and the like find their terminfo entry.
constexpr char kPtyTerm[] = "xterm-256color";
// The most input typed at once: what the terminal's line discipline takes whole
// into its empty buffer (the buffer less one byte), so that nothing typed waits
// on the way, where a change of mode would still reach it.
constexpr size_t kPtyInputChunk = 4095;
// How often, at first and at most, typing looks whether the command has read
// everything typed so far.
constexpr auto kPtyDrainFirstPoll = std::chrono::microseconds(100);
constexpr auto kPtyDrainPoll = std::chrono::milliseconds(10);
// The kernel's flag for a process that has begun to exit (PF_EXITING).
constexpr unsigned kProcessExiting = 0x4;

bool parseFd(const std::string& s, int& fd) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || value > 1u << 20) {
    return false;
  }
  fd = static_cast<int>(value);
  return ::fcntl(fd, F_GETFD) >= 0;
}

// The whole of `data` to `fd`; false once the reader has gone.
bool writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void writeStatus(int fd, const nlohmann::json& status) {
  // A reader that has gone away loses the status; there is nobody left to tell.
  std::string line = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  (void)writeFully(fd, line.data(), line.size());
}

// Puts /dev/null in place of descriptor `fd`, so that the number stays taken.
void replaceWithNull(int fd) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, 0);
  if (null != fd) ::close(null);
}

// Kills everything below us and ends with `code`.
[[noreturn]] void endTreeAndExit(int code) {
  killDescendants(::getpid());
  ::_exit(code);
}

[[noreturn]] void exitWhenGateEnds(int gate) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(gate, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  endTreeAndExit(1);
}

// Like a job object that kills its processes when the last handle closes: once
// the program that started us is gone, however it died (a SIGKILL closes no
// pipe it shared with a child that is stopped or busy), the whole tree ends.
// The program is watched through a pidfd, which a reused pid cannot fool; one
// that was already gone when we looked is our parent no longer. With a `gate`,
// the tree also ends once the parent closes it. One thread watches both.
void endTreeWithTheProgram(int gate = -1) {
  const pid_t program = ::getppid();
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  if (watch < 0) {
    if (errno == ESRCH) endTreeAndExit(1);
    // A kernel before 5.3: the gate or the caller's kill ends the tree.
    if (gate >= 0) std::thread(exitWhenGateEnds, gate).detach();
    return;
  }
  if (::getppid() != program) endTreeAndExit(1);
  std::thread([watch, gate] {
    // A gate of -1 is skipped.
    pollfd p[2] = {{watch, POLLIN, 0}, {gate, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (p[0].revents != 0) endTreeAndExit(1);
      if (p[1].revents == 0) continue;
      // More bytes on the gate mean nothing; its end is the end.
      char buf[64];
      const ssize_t r = ::read(gate, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) endTreeAndExit(1);
    }
  }).detach();
}

// A pseudo-terminal for the shell: the master stays here, the shell opens the
// other side by name as its controlling terminal.
struct ptyPair {
  int master = -1;
  std::string slavePath;
};

int openPty(ptyPair& pty) {
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) return errno;
  char name[PATH_MAX];
  if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
      ::ptsname_r(pty.master, name, sizeof name) != 0) {
    return errno;
  }
  pty.slavePath = name;
  // Input given up front is not typed: it is not echoed into the output, and it
  // reaches the command as the bytes it is. Without line editing no long line is
  // cut at the terminal's line limit, and no ^C, ^Z, ^S, ^V or carriage return
  // in it is taken for a key. Output keeps its own line ends, as through a pipe.
  termios mode{};
  if (::tcgetattr(pty.master, &mode) == 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    mode.c_iflag &=
        ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK);
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(pty.master, TCSANOW, &mode);
  }
  winsize size{};
  size.ws_row = kPtyRows;
  size.ws_col = kPtyColumns;
  ::ioctl(pty.master, TIOCSWINSZ, &size);
  return 0;
}

// Copies the terminal's output to our standard output until every holder of
// the terminal has closed it, then closes our standard output: the parent then
// sees the end of the command's output.
void copyPtyOutput(int master) {
  std::string buf(kPtyCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last holder of the terminal closed it
    if (!writeFully(STDOUT_FILENO, buf.data(), static_cast<size_t>(n))) break;
  }
  replaceWithNull(STDOUT_FILENO);
}

// True once the command has read everything written to the terminal. A poll of
// the terminal's own side first hands over what the kernel still holds on the
// way, so "nothing to read" there means nothing is left anywhere. The side is
// held only for the look: the output ends when the last holder closes it.
bool ptyInputDrained(int master) {
  int peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peer < 0) return true;  // nobody holds the terminal any more
  pollfd p{peer, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  ::close(peer);
  return n == 0 || (n > 0 && (p.revents & POLLIN) == 0);
}

// Line editing, turned on for the end of the input alone: it is what knows an
// end-of-file character. Every other special character is off, and the end-of-file
// character is one the last byte of input is not, so that byte stays a byte.
void endPtyInputMode(int master, char last) {
  termios mode{};
  if (::tcgetattr(master, &mode) != 0) return;
  mode.c_lflag |= ICANON;
  for (int c : {VERASE, VKILL, VEOL, VEOL2, VWERASE, VREPRINT, VLNEXT, VINTR, VQUIT, VSUSP}) {
    mode.c_cc[c] = _POSIX_VDISABLE;
  }
  mode.c_cc[VEOF] = last == '\x04' ? '\x05' : '\x04';
  ::tcsetattr(master, TCSANOW, &mode);
}

// The last byte of the input (none when empty) and the end of the input, typed
// with line editing on: once after a whole line, twice after an unfinished one
// (the first ends the line).
void typePtyInputEnd(int master, const std::string& input) {
  const char last = input.empty() ? '\n' : input.back();
  endPtyInputMode(master, last);
  termios mode{};
  const char eof = ::tcgetattr(master, &mode) == 0 ? static_cast<char>(mode.c_cc[VEOF]) : '\x04';
  std::string end = input.empty() ? std::string() : std::string(1, last);
  end += eof;
  if (last != '\n') end += eof;
  (void)writeFully(master, end.data(), end.size());
}

// Waits until the command has read everything typed so far.
void waitPtyInputDrained(int master) {
  std::chrono::microseconds pause = kPtyDrainFirstPoll;
  while (!ptyInputDrained(master)) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, kPtyDrainPoll);
  }
}

// Types the input into the terminal as bytes, without line editing, so that no
// long line is cut and no byte is taken for a key. Line editing, which alone
// knows an end of file, comes on only once the command has read all but the
// last byte: a read the command began without it would not see the end. Each
// piece is typed once the command has read the one before and is taken whole
// by the line discipline: a longer piece would wait partly in the kernel, where
// the command's read can leave it for a moment unseen by the look, and reach the
// line discipline after line editing came on (a ^D in it taken for an end, a
// long line in it cut).
void copyPtyInput(int master, std::string input) {
  std::string_view rest(input);
  rest.remove_suffix(1);
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kPtyInputChunk);
    if (!writeFully(master, rest.data(), n)) return;
    rest.remove_prefix(n);
    waitPtyInputDrained(master);
  }
  typePtyInputEnd(master, input);
}

// Everything on our standard input: the command's input is given whole, up front.
std::string readAllInput() {
  std::string input;
  std::string buf(kPtyCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf.data(), static_cast<size_t>(n));
  }
  replaceWithNull(STDIN_FILENO);
  return input;
}

}  // namespace

bool readProcStat(pid_t pid, procStat& out) {
  // Read with plain calls: a walk of /proc reads this for every process on the
  // machine, once or more per command.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view line(buf, static_cast<size_t>(n));
  buf[n] = '\0';
  // The command name may hold spaces and parentheses; the fields after it start
  // behind the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 > line.size()) return false;
  int parent = 0;
  unsigned flags = 0;
  unsigned long long start = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(buf + close + 2,
                  "%c %d %*d %*d %*d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &out.state, &parent, &flags, &start) != 4) {
    return false;
  }
  out.ppid = parent;
  out.exiting = (flags & kProcessExiting) != 0;
  out.startTicks = start;
  return true;
}

void forEachProcess(const std::function<void(pid_t, const procStat&)>& visit) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    procStat st;
    if (readProcStat(pid, st)) visit(pid, st);
  }
  ::closedir(d);
}

namespace {

// Appends the pids listed in one /proc/<pid>/task/<tid>/children file; false
// when the file cannot be opened.
bool readChildrenList(const char* path, std::vector<pid_t>& into) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    pid_t pid = 0;
    auto [next, ec] = std::from_chars(p, end, pid);
    if (ec == std::errc()) into.push_back(pid);
    p = next + 1;
  }
  return true;
}

// Whether this kernel lists each thread's children under /proc; where it does,
// a tree is walked from its root instead of reading every process on the
// machine, once or more per command.
bool kernelListsChildren() {
  static const bool lists = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(::getpid()),
                  static_cast<int>(::gettid()));
    return ::access(path, R_OK) == 0;
  }();
  return lists;
}

// The children of every thread of `pid`; none once it is gone.
std::vector<pid_t> listedChildren(pid_t pid) {
  std::vector<pid_t> out;
  char dirPath[24];
  std::snprintf(dirPath, sizeof dirPath, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(dirPath);
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t tid = 0;
    const char* name = e->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), tid);
    if (ec != std::errc() || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "%s/%d/children", dirPath, static_cast<int>(tid));
    (void)readChildrenList(path, out);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> liveDescendants(pid_t root) {
  if (kernelListsChildren()) {
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
      pid_t parent = todo.back();
      todo.pop_back();
      for (pid_t child : listedChildren(parent)) {
        procStat st;
        if (!readProcStat(child, st)) continue;
        todo.push_back(child);
        // A zombie holds no resources and goes when it is reaped.
        if (st.state != 'Z' && st.state != 'X') out.push_back(child);
      }
    }
    return out;
  }
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, char> states;
  forEachProcess([&](pid_t pid, const procStat& st) {
    children.emplace(st.ppid, pid);
    states[pid] = st.state;
  });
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

void killDescendants(pid_t root) {
  for (int round = 0; round < kMaxKillRounds; ++round) {
    auto pids = liveDescendants(root);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
}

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

int runShellSupervisor(const std::string& controlArg, const std::string& gateArg,
                       const std::string& command, bool pty) {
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
  endTreeWithTheProgram(gate);

  std::vector<char*> argv{const_cast<char*>(kShell), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ptyPair terminal;
  int slave = -1;
  int rc = 0;
  std::string input;
  if (pty) {
    if (const char* term = ::getenv("TERM"); term == nullptr || *term == '\0') {
      ::setenv("TERM", kPtyTerm, 1);
    }
    input = readAllInput();
    rc = openPty(terminal);
    // Held until the shell has started, so that output of a shell that ends at
    // once is kept for us rather than lost with a terminal nobody holds.
    if (rc == 0) slave = ::open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (rc == 0 && slave < 0) rc = errno;
    // No input: its end is typed before any read can begin.
    if (rc == 0 && input.empty()) typePtyInputEnd(terminal.master, input);
    // A session of its own, so the terminal the shell opens becomes its
    // controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.slavePath.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  }
  initCleanSignals(attr, pty ? POSIX_SPAWN_SETSID : 0);
  pid_t shell = -1;
  if (rc == 0) rc = ::posix_spawn(&shell, kShell, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (slave >= 0) ::close(slave);
  if (rc != 0) {
    writeStatus(control, {{"error", std::string(kShellCannotStart) + std::strerror(rc)}});
    writeStatus(control, {{"done", true}});
  } else if (pty) {
    // The terminal carries both output streams; standard error ends now.
    replaceWithNull(STDERR_FILENO);
    std::thread(copyPtyOutput, terminal.master).detach();
    if (!input.empty()) std::thread(copyPtyInput, terminal.master, std::move(input)).detach();
  } else {
    // Only the shell and what it starts keep the output pipes open, so their
    // end is the end of the command's output.
    for (int fd = 0; fd <= 2; ++fd) replaceWithNull(fd);
  }

  // Reap everything that ends in the tree; report the shell itself, and then
  // that the tree is empty, so the parent need not count it.
  bool emptyReported = rc != 0;
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      // No child is left, and so no descendant: orphans come to us, and a
      // child is reaped only once its own children have been handed over.
      if (!emptyReported) writeStatus(control, {{"done", true}});
      emptyReported = true;
      // The gate thread ends us.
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

int runTreeKeeper(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return 2;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  // Requests to end are sent to the whole group: they are for the kept
  // process, and we stay to end what it leaves behind.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
  endTreeWithTheProgram();

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  initCleanSignals(attr, 0);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    const std::string line = "cannot start " + argv[0] + ": " + std::strerror(rc) + "\n";
    (void)writeFully(STDERR_FILENO, line.data(), line.size());
    return 127;
  }
  // Only the kept tree holds its standard handles, so their end is its end.
  for (int fd = 0; fd <= 2; ++fd) replaceWithNull(fd);

  int childStatus = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // nothing is left below us
    }
    if (pid == child) {
      childStatus = status;
      // What the kept process left running ends with it.
      killDescendants(::getpid());
    }
  }
  // We end as the kept process did, so that whoever waits for us sees its end.
  if (WIFSIGNALED(childStatus)) {
    const int sig = WTERMSIG(childStatus);
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
  return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
}

std::optional<int> runShellSupervisorMode(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == kTreeKeeperFlag) {
    return runTreeKeeper(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (args.empty() || args[0] != kShellSupervisorFlag) return std::nullopt;
  if (args.size() == 5 && args[4] == kShellSupervisorPtyFlag) {
    return runShellSupervisor(args[1], args[2], args[3], true);
  }
  if (args.size() != 4) return 2;
  return runShellSupervisor(args[1], args[2], args[3], false);
}

}  // namespace rizodiv::files
