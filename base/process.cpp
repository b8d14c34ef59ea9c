#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

#if defined(__x86_64__) || defined(__aarch64__)
extern "C" long rizodivClone3Run(void* args, size_t size, int (*fn)(void*), void* arg);
#endif

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where a program named without a '/' is looked for when the child's
// environment has no PATH.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// How long runCapture keeps reading after the child ended, for output that
// processes it left behind still send.
constexpr milliseconds kExitGrace{200};
// Poll step when the kernel offers no pidfd to wait on.
constexpr milliseconds kFallbackPollStep{10};
constexpr size_t kIoChunk = 64 * 1024;
// How often the reaper looks for adopted children that have ended.
constexpr milliseconds kAdoptedReapStep{250};

std::mutex startsMu;
// A multiset: a reaped pid may be reused by a new child before it is forgotten.
// Never destroyed: a Process held by another static object may end after this
// file's statics are gone, and its wait still forgets its pid here.
std::multiset<pid_t>& startedChildren() {
  static auto* pids = new std::multiset<pid_t>;
  return *pids;
}

// At most this many reachable folders: the child holds each open in an array of its own.
constexpr int kMaxReachable = 8;

// What a child that failed before exec tells the parent through the status pipe.
enum class ChildStep : int {
  kCgroup,  // moving into SpawnOptions::cgroupFd's cgroup
  kSession,
  kGroup,
  kParentDeath,
  kMountNamespace,  // making the child's own mount namespace
  kMountHold,       // opening a folder to reach before it is covered
  kMountCover,      // covering a closed folder
  kMountWayDown,    // making a folder of the way down in a cover
  kMountBind,       // mounting a folder to reach back in place
  kUser,
  kUserNamespace,     // the kernel refused the user namespace itself
  kUserNamespaceMap,  // the namespace was made but its user could not be mapped
  kStdio,
  kChdir,
  kExec
};
struct ChildFailure {
  ChildStep step;
  int err;
  int index;  // for the mount steps: which folder of the plan's lists
};

// Everything the child needs, prepared before it starts so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workingDir;  // nullptr: stay
  int stdio[3];            // descriptor to put at 0, 1, 2; -1 keeps ours
  const int* extra;        // descriptors to put at 3, 4, ...; all above them
  int extraCount;
  int statusFd;
  // The cgroup folder the child moves itself into first; -1: it stays in the one
  // it was started in.
  int joinCgroupFd;
  pid_t parentPid;
  bool newSession;
  bool controllingTerminal;
  bool newProcessGroup;
  bool killOnParentDeath;
  // The descriptor limit the child gets, or nullptr to keep ours.
  const rlimit* descriptorLimit;
  // The user the child becomes (with its group of the same number); -1: stays.
  int asUser;
  // The folders the child must reach through a cover (none: no mount namespace), each
  // mounted back at the last of its `wayDown` folders; the closed folders covered with
  // an empty one (mounted with `coverOptions`); and the folders made in the covers in
  // turn, from the top down.
  const char* const* reachable;
  const int* reachableAt;  // for each, its index in wayDown
  int reachableCount;
  const char* const* coverAt;
  int coverCount;
  const char* coverOptions;
  const char* const* wayDown;
  int wayDownCount;
  // The user and group maps of the child's own user namespace; empty: none.
  std::string_view uidMap;
  std::string_view gidMap;
};

// The descriptor limit the program was started with, once it raised its own.
std::atomic<bool> childLimitSet{false};
rlimit childLimit{};

// The child's system calls. Until it execs, a child that shares the program's memory
// also runs on the calling thread's descriptor (its thread pointer is that thread's),
// so it goes through no libc wrapper: a cancellable one (write, openat, close) marks
// that thread's cancellation state, and may even act on a cancellation pending there,
// and a first call through the lazy procedure linkage table runs the dynamic linker on
// the program's state. Each answers what the kernel does: a result, or -errno; errno
// is never touched.
#if defined(__x86_64__)
long childCall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
long childCall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
// Elsewhere through libc's syscall(), which acts on no cancellation; its address is
// taken here, so the loader binds it when the program starts rather than at a first
// call in the child. It sets errno (the calling thread's, which waits meanwhile).
long (*const libcSyscall)(long, ...) = &::syscall;
long childCall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long r = libcSyscall(nr, a, b, c, d, e);
  return r == -1 ? -errno : r;
}
#endif

template <typename T>
long arg(T* pointer) {
  return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

[[noreturn]] void childExit(int code) {
  for (;;) childCall(SYS_exit_group, code);
}

[[noreturn]] void childFail(int statusFd, ChildStep step, long err, int index = -1) {
  ChildFailure failure{step, static_cast<int>(err), index};
  // Nothing more can be done if the parent cannot hear us; it sees EOF and a
  // child that exited 127.
  childCall(SYS_write, statusFd, arg(&failure), sizeof failure);
  childExit(127);
}

// The kernel's own struct sigaction, which libc's differs from.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] void runChild(const ChildPlan& plan) {
  const int statusFd = plan.statusFd;
  // On failure, the step with the kernel's errno (the call answered -errno).
  auto check = [statusFd](long r, ChildStep step, int index = -1) {
    if (r < 0) childFail(statusFd, step, -r, index);
    return r;
  };
  // All signals are blocked (the parent blocked them around the start), so no
  // handler inherited from the parent can run here before the reset.
  const KernelSigaction dfl{};  // SIG_DFL
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      childCall(SYS_rt_sigaction, sig, arg(&dfl), 0, sizeof dfl.mask);
    }
  }

  // Before anything else, so that all the child becomes is held there. "0" names
  // the writer itself.
  if (plan.joinCgroupFd >= 0) {
    const long procs =
        check(childCall(SYS_openat, plan.joinCgroupFd, arg("cgroup.procs"), O_WRONLY | O_CLOEXEC),
              ChildStep::kCgroup);
    const long wrote = childCall(SYS_write, procs, arg("0"), 1);
    check(wrote == 0 ? -EIO : wrote, ChildStep::kCgroup);
    childCall(SYS_close, procs);
  }

  if (plan.newSession) {
    check(childCall(SYS_setsid), ChildStep::kSession);
  } else if (plan.newProcessGroup) {
    check(childCall(SYS_setpgid, 0, 0), ChildStep::kGroup);
  }
  if (plan.reachableCount > 0) {
    // Root's own mount namespace: nothing mounted here reaches the rest of the system.
    // The folders are held open before they are covered, and mounted back from there.
    check(childCall(SYS_unshare, CLONE_NEWNS), ChildStep::kMountNamespace);
    check(childCall(SYS_mount, 0, arg("/"), 0, MS_REC | MS_SLAVE, 0), ChildStep::kMountNamespace);
    int held[kMaxReachable];
    for (int i = 0; i < plan.reachableCount; ++i) {
      held[i] = static_cast<int>(check(
          childCall(SYS_openat, AT_FDCWD, arg(plan.reachable[i]), O_PATH | O_DIRECTORY | O_CLOEXEC),
          ChildStep::kMountHold, i));
    }
    for (int i = 0; i < plan.coverCount; ++i) {
      check(childCall(SYS_mount, arg("tmpfs"), arg(plan.coverAt[i]), arg("tmpfs"),
                      MS_NOSUID | MS_NODEV, arg(plan.coverOptions)),
            ChildStep::kMountCover, i);
    }
    for (int i = 0; i < plan.wayDownCount; ++i) {
      check(childCall(SYS_mkdirat, AT_FDCWD, arg(plan.wayDown[i]), 0700), ChildStep::kMountWayDown,
            i);
      check(childCall(SYS_fchownat, AT_FDCWD, arg(plan.wayDown[i]), plan.asUser, plan.asUser, 0),
            ChildStep::kMountWayDown, i);
    }
    for (int i = 0; i < plan.reachableCount; ++i) {
      // "/proc/self/fd/<held>", written without allocating.
      char source[32] = "/proc/self/fd/";
      char digits[12];
      int n = 0;
      for (int v = held[i]; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
      size_t at = sizeof "/proc/self/fd/" - 1;
      while (n > 0) source[at++] = digits[--n];
      source[at] = '\0';
      check(childCall(SYS_mount, arg(source), arg(plan.wayDown[plan.reachableAt[i]]), 0,
                      MS_BIND | MS_REC, 0),
            ChildStep::kMountBind, i);
      childCall(SYS_close, held[i]);
    }
  }
  if (plan.asUser >= 0) {
    // The kernel's own calls change this process alone (libc's would act on every
    // thread it knows of).
    const long id = plan.asUser;
    check(childCall(SYS_setgroups, 0, 0), ChildStep::kUser);
    check(childCall(SYS_setresgid, id, id, id), ChildStep::kUser);
    check(childCall(SYS_setresuid, id, id, id), ChildStep::kUser);
    // Changing user made the process's own /proc files root's; its namespace maps
    // below are written there.
    check(childCall(SYS_prctl, PR_SET_DUMPABLE, 1), ChildStep::kUser);
  }
  // After the change of user, which clears the request.
  if (plan.killOnParentDeath) {
    check(childCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL), ChildStep::kParentDeath);
    // The parent may have ended before the request took hold.
    if (childCall(SYS_getppid) != plan.parentPid) childExit(127);
  }
  if (!plan.uidMap.empty()) {
    // A process may map only its own user into a namespace it made, and its group
    // only once it gave up setting supplementary groups there.
    auto writeTo = [](const char* path, std::string_view text) {
      const long fd = childCall(SYS_openat, AT_FDCWD, arg(path), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return fd;
      const auto len = static_cast<long>(text.size());
      const long wrote = childCall(SYS_write, fd, arg(text.data()), len);
      childCall(SYS_close, fd);
      return wrote < 0 ? wrote : wrote == len ? 0 : -EIO;
    };
    // Only this refusal means that no user namespace can be made here at all.
    check(childCall(SYS_unshare, CLONE_NEWUSER), ChildStep::kUserNamespace);
    check(writeTo("/proc/self/setgroups", std::string_view("deny", 4)),
          ChildStep::kUserNamespaceMap);
    check(writeTo("/proc/self/uid_map", plan.uidMap), ChildStep::kUserNamespaceMap);
    check(writeTo("/proc/self/gid_map", plan.gidMap), ChildStep::kUserNamespaceMap);
  }
  // The sources are all above 2 (see aboveStdio), so no copy overwrites a source
  // still to be used, and none is its own target; the copy is not close-on-exec.
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0) {
      check(childCall(SYS_dup3, plan.stdio[target], target, 0), ChildStep::kStdio);
    }
  }
  if (plan.controllingTerminal) check(childCall(SYS_ioctl, 0, TIOCSCTTY, 0), ChildStep::kStdio);
  // Likewise the extra sources and the status pipe all lie above the targets.
  for (int i = 0; i < plan.extraCount; ++i) {
    check(childCall(SYS_dup3, plan.extra[i], 3 + i, 0), ChildStep::kStdio);
  }
  // A program that waits with select() cannot use descriptors past 1024; it
  // gets the limit it would have had without us.
  if (plan.descriptorLimit != nullptr) {
    childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(plan.descriptorLimit), 0);
  }
  if (plan.workingDir != nullptr) {
    check(childCall(SYS_chdir, arg(plan.workingDir)), ChildStep::kChdir);
  }
  // Our descriptors are close-on-exec by design; this also covers any opened
  // without it by a library. Kernels without close_range fall back on the design.
  childCall(SYS_close_range, 3 + plan.extraCount, ~0U, CLOSE_RANGE_CLOEXEC);

  const uint64_t none = 0;
  childCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&none), 0, sizeof none);
  const long r = childCall(SYS_execve, arg(plan.program), arg(plan.argv), arg(plan.envp));
  childFail(statusFd, ChildStep::kExec, -r);
}

// The stack a child starts on: what runChild needs, with room to spare; a guard page
// below it stops an overflow before it reaches the program's own memory.
constexpr size_t kSharedStartStack = 64 * 1024;

// A sanitizer's run-time keeps its own state in the program's memory, which its
// instrumentation of the child's own code changes; a child sharing that memory
// would change it under the program's feet.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int runChildOnItsStack(void* plan) { runChild(*static_cast<const ChildPlan*>(plan)); }

// clone3, which alone can start a child in a given cgroup, has no libc wrapper
// here, and a raw syscall() cannot be used with CLONE_VM: the child would come
// back from the syscall on its new, empty stack with the caller's registers and
// return into frames it does not have. So, as libc's own clone wrappers do, a
// few instructions make the call and, in the child, call `fn(arg)` on the new
// stack and exit with what it returns (runChild never returns: it execs or
// _exits). In the parent it answers the child's pid, or -errno.
// long clone3Run(CloneArgs* args, size_t size, int (*fn)(void*), void* arg)
#if defined(__x86_64__)
static_assert(SYS_clone3 == 435 && SYS_exit == 60);
asm(R"(
        .text
        .globl rizodivClone3Run
        .hidden rizodivClone3Run
        .type rizodivClone3Run, @function
        .p2align 4
rizodivClone3Run:
        .cfi_startproc
        movq %rcx, %r8          # the kernel keeps all but rax, rcx and r11
        movl $435, %eax         # clone3
        syscall
        testq %rax, %rax
        jz 1f
        ret                     # the parent: a pid, or -errno
1:
        .cfi_undefined rip      # the child: no frame to return to
        xorl %ebp, %ebp
        movq %r8, %rdi
        call *%rdx              # the stack's top is 16-byte aligned
        movl %eax, %edi
        movl $60, %eax          # exit
        syscall
        hlt
        .cfi_endproc
        .size rizodivClone3Run, .-rizodivClone3Run
)");
#define RIZODIV_HAVE_CLONE3_RUN 1
#elif defined(__aarch64__)
static_assert(SYS_clone3 == 435 && SYS_exit == 93);
asm(R"(
        .text
        .globl rizodivClone3Run
        .hidden rizodivClone3Run
        .type rizodivClone3Run, %function
        .p2align 2
rizodivClone3Run:
        .cfi_startproc
        mov x8, #435            // clone3; the kernel keeps x1-x30
        svc #0
        cbz x0, 1f
        ret                     // the parent: a pid, or -errno
1:
        .cfi_undefined x30      // the child: no frame to return to
        mov x29, #0
        mov x30, #0
        mov x0, x3
        blr x2
        mov x8, #93             // exit
        svc #0
        brk #0
        .cfi_endproc
        .size rizodivClone3Run, .-rizodivClone3Run
)");
#define RIZODIV_HAVE_CLONE3_RUN 1
#endif

// The kernel's struct clone_args (its version with `cgroup`).
struct CloneArgs {
  uint64_t flags = 0;
  uint64_t pidfd = 0;
  uint64_t childTid = 0;
  uint64_t parentTid = 0;
  uint64_t exitSignal = 0;
  uint64_t stack = 0;
  uint64_t stackSize = 0;
  uint64_t tls = 0;
  uint64_t setTid = 0;
  uint64_t setTidSize = 0;
  uint64_t cgroup = 0;
};
static_assert(sizeof(CloneArgs) == 88);
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// Cleared for good once the kernel shows it has no clone3 (or a filter refuses it,
// as some containers' do), or a clone3 that knows no CLONE_INTO_CGROUP.
std::atomic<bool> cloneThree{true};
std::atomic<bool> directCgroupStarts{true};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The stack a child starts on, unmapped once the child has exec'd or ended.
class ChildStack {
 public:
  ChildStack() {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = kSharedStartStack + page;
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    if (::mprotect(mapped, page, PROT_NONE) != 0) {
      ::munmap(mapped, size_);
      return;
    }
    base_ = static_cast<char*>(mapped);
    bottom_ = base_ + page;
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  bool valid() const { return base_ != nullptr; }
  char* bottom() const { return bottom_; }
  char* top() const { return base_ + size_; }

 private:
  char* base_ = nullptr;
  char* bottom_ = nullptr;
  size_t size_ = 0;
};

// Starts the child on `stack`, sharing the program's memory (as posix_spawn's
// children do) or with a copy of it (as a fork). Nothing of the program is copied
// for a sharing child, so its start costs the same however large the program and
// however many threads it runs, and no thread of the program takes a copy-on-write
// fault afterwards for a page it writes. Unlike posix_spawn's, the calling thread
// is not held by the kernel until the child has exec'd: the caller waits on the
// status pipe instead, and keeps `plan` and `stack` until then. The child changes no
// memory but its own stack, and its signal handlers are its own copy.
//
// With `cgroupFd` the child is born in that cgroup where the kernel can do it, else
// it moves itself there first. Answers the child's pid, with its pidfd in `pidfd`
// (-1 when the kernel gives none), or -errno.
long startChild(ChildPlan& plan, bool shareMemory, int cgroupFd, const ChildStack& stack,
                int& pidfd) {
  pidfd = -1;
#ifdef RIZODIV_HAVE_CLONE3_RUN
  if (cloneThree.load()) {
    const bool intoCgroup = cgroupFd >= 0 && directCgroupStarts.load();
    CloneArgs args;
    args.flags = (shareMemory ? CLONE_VM : 0) | CLONE_PIDFD | (intoCgroup ? kCloneIntoCgroup : 0);
    args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
    args.exitSignal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.bottom());
    args.stackSize = kSharedStartStack;
    args.cgroup = intoCgroup ? static_cast<uint64_t>(cgroupFd) : 0;
    plan.joinCgroupFd = intoCgroup ? -1 : cgroupFd;
    const long r = rizodivClone3Run(&args, sizeof args, runChildOnItsStack, &plan);
    if (r > 0) return r;
    pidfd = -1;
    if (r == -ENOSYS) {
      cloneThree.store(false);
    } else if (intoCgroup && r == -E2BIG) {
      directCgroupStarts.store(false);  // a clone3 from before 5.7
    } else if (!intoCgroup) {
      return r;
    }
    // Any other refusal of a start in the cgroup is met again below, where the
    // child's own move into it reports it.
  }
#endif
  plan.joinCgroupFd = cgroupFd;
  const pid_t pid =
      shareMemory ? ::clone(runChildOnItsStack, stack.top(), CLONE_VM | SIGCHLD, &plan) : ::fork();
  if (pid == 0) runChild(plan);  // the fork's child
  if (pid < 0) return -errno;
  // Opened while the child is unreaped, so it cannot refer to a reused pid.
  pidfd = pidfdOpen(pid);
  return pid;
}

// Moves a descriptor above 2 (keeping close-on-exec), so that the child's
// dup2 onto 0, 1 and 2 never overwrites a source it still needs. This matters
// when the program runs with one of its standard descriptors closed.
Result<UniqueFd> aboveStdio(UniqueFd fd, std::string_view op) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(Error::fromErrno(op, errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto read = aboveStdio(std::move(r), "pipe");
  if (!read) return fail(read.error());
  auto write = aboveStdio(std::move(w), "pipe");
  if (!write) return fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view pathOf(const std::optional<std::vector<std::string>>& env) {
  if (!env) {
    const char* path = ::getenv("PATH");
    return path != nullptr ? std::string_view(path) : kDefaultPath;
  }
  // The first entry is the one the child's getenv would see.
  for (const std::string& entry : *env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return kDefaultPath;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks the program up in the parent, where allocation is allowed, instead of
// leaving it to execvp in the child. Relative PATH entries (".", "") would make
// what runs depend on the working folder, so they are never searched.
Result<std::string> findProgram(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(Error::wrap("exec: \"" + name + "\": executable file not found in $PATH",
                          Error::fromErrno("exec " + name, ENOENT)));
}

// What a child of SpawnOptions::asUser needs covered to reach its reachableFolders.
struct Cover {
  std::vector<std::string> folders;  // those under a closed folder, every link followed
  std::vector<int> folderAt;         // for each, its index in wayDown
  std::vector<std::string> at;       // the closed folders covered
  std::string options;               // the covers' mount options
  std::vector<std::string> wayDown;  // the folders made under them, parents first
};

Error childError(const ChildFailure& failure, const std::string& program,
                 const SpawnOptions& options, const Cover& cover) {
  // The folder a mount step failed on, when the child named one.
  auto folder = [&](const std::vector<std::string>& list) {
    return failure.index >= 0 && static_cast<size_t>(failure.index) < list.size()
               ? " " + list[static_cast<size_t>(failure.index)]
               : std::string();
  };
  switch (failure.step) {
    case ChildStep::kCgroup:
      return Error::fromErrno("join cgroup", failure.err);
    case ChildStep::kSession:
      return Error::fromErrno("setsid", failure.err);
    case ChildStep::kGroup:
      return Error::fromErrno("setpgid", failure.err);
    case ChildStep::kParentDeath:
      return Error::fromErrno("prctl", failure.err);
    case ChildStep::kMountNamespace:
      return Error::fromErrno("make a mount namespace", failure.err);
    case ChildStep::kMountHold:
      return Error::fromErrno("open the folder" + folder(cover.folders), failure.err);
    case ChildStep::kMountCover:
      return Error::fromErrno("cover the folder" + folder(cover.at), failure.err);
    case ChildStep::kMountWayDown:
      return Error::fromErrno("make the folder" + folder(cover.wayDown) + " in a cover",
                              failure.err);
    case ChildStep::kMountBind:
      return Error::fromErrno("mount the folder" + folder(cover.folders) + " in a cover",
                              failure.err);
    case ChildStep::kUser:
      return Error::fromErrno("become user " + std::to_string(options.asUser), failure.err);
    case ChildStep::kUserNamespace:
      return Error::wrap(Error::fromErrno("user namespace", failure.err).message(),
                         kNoUserNamespace);
    case ChildStep::kUserNamespaceMap:
      return Error::fromErrno("map the user of a user namespace", failure.err);
    case ChildStep::kStdio:
      return Error::fromErrno("dup2", failure.err);
    case ChildStep::kChdir:
      return Error::fromErrno("chdir " + options.workingDir, failure.err);
    case ChildStep::kExec:
      break;
  }
  return Error::fromErrno("exec " + program, failure.err);
}

// Whether `user` (with the group of the same number and no other) may pass through
// the folder `st` describes.
bool passableBy(const struct stat& st, uid_t user) {
  if (st.st_uid == user) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == user) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

Result<Cover> coverFor(const SpawnOptions& options) {
  Cover cover;
  if (options.asUser < 0 || options.reachableFolders.empty()) return cover;
  if (options.reachableFolders.size() > static_cast<size_t>(kMaxReachable)) {
    return fail("spawn: too many folders to reach");
  }
  const auto user = static_cast<uid_t>(options.asUser);
  for (const std::string& asked : options.reachableFolders) {
    std::error_code ec;
    const std::string folder = std::filesystem::canonical(asked, ec).string();
    if (ec) return fail("spawn: the folder " + asked + ": " + ec.message());
    // The first closed folder from the top: the one covered.
    std::string above, closed;
    std::vector<std::string> way;
    for (const auto& part : std::filesystem::path(folder).relative_path()) {
      above += "/" + part.string();
      if (!closed.empty()) {
        way.push_back(above);
        continue;
      }
      if (above == folder) break;
      struct stat st {};
      if (::stat(above.c_str(), &st) != 0)
        return fail(Error::fromErrno("spawn: stat " + above, errno));
      if (!passableBy(st, user)) closed = above;
    }
    if (closed.empty()) continue;
    if (std::find(cover.at.begin(), cover.at.end(), closed) == cover.at.end()) {
      cover.at.push_back(closed);
    }
    for (const std::string& step : way) {
      if (std::find(cover.wayDown.begin(), cover.wayDown.end(), step) == cover.wayDown.end()) {
        cover.wayDown.push_back(step);
      }
    }
    cover.folders.push_back(folder);
    cover.folderAt.push_back(static_cast<int>(
        std::find(cover.wayDown.begin(), cover.wayDown.end(), folder) - cover.wayDown.begin()));
  }
  // A folder within another one reached: the cover would hide the other's content.
  for (const std::string& a : cover.folders) {
    for (const std::string& b : cover.folders) {
      if (a != b && b.starts_with(a + "/")) return fail("spawn: " + b + " lies within " + a);
    }
  }
  // Room for what the user's programs keep in a home folder that is covered.
  cover.options = "mode=0700,size=64m,uid=" + std::to_string(user) + ",gid=" + std::to_string(user);
  return cover;
}

SteadyClock::time_point deadlineAfter(milliseconds timeout) {
  auto now = SteadyClock::now();
  if (timeout.count() <= 0) return now;
  if (timeout >= std::chrono::duration_cast<milliseconds>(SteadyClock::time_point::max() - now)) {
    return SteadyClock::time_point::max();
  }
  return now + timeout;
}

// A poll timeout in whole milliseconds, rounded up so we never wake early and spin.
int pollTimeout(SteadyClock::duration remaining) {
  if (remaining <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(remaining).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

ExitStatus fromWaitStatus(int st) {
  if (WIFEXITED(st)) return ExitStatus{true, WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return ExitStatus{false, -1, WTERMSIG(st)};
  return ExitStatus{};
}

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return fail("exec: \"" + name + "\": not a bare program name");
  return findProgram(name, pathOf(std::nullopt));
}

Result<std::string> resolveProgram(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail("exec: no program");
  auto found = findProgram(options.argv[0], pathOf(options.env));
  if (!found) return found;
  std::string path = *found;
  if (!path.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path from = options.workingDir.empty()
                                           ? std::filesystem::current_path(ec)
                                           : std::filesystem::path(options.workingDir);
    if (ec) return fail(Error::fromErrno("getcwd", ec.value()));
    path = (from / path).lexically_normal().string();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("exec " + path, errno));
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return fail(Error::fromErrno("exec " + path, EACCES));
  }
  return path;
}

int ExitStatus::exitCodeLikeShell() const {
  if (exited) return code;
  return signal > 0 ? 128 + signal : -1;
}

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  return "signal: " + std::string(::strsignal(signal));
}

Result<Process> Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("spawn: no program given");
  // A NUL would silently cut an argument short and change what runs.
  for (const std::string& arg : options.argv) {
    if (hasNul(arg)) return fail("spawn: argument contains a NUL byte");
  }
  if (options.env) {
    for (const std::string& entry : *options.env) {
      if (hasNul(entry)) return fail("spawn: environment entry contains a NUL byte");
    }
  }
  if (hasNul(options.workingDir)) return fail("spawn: working folder contains a NUL byte");
  if (options.asUser == 0) return fail("spawn: a child is never given root as its user");

  auto program = findProgram(options.argv[0], pathOf(options.env));
  if (!program) return fail(program.error());

  // execve does not write through these pointers; its prototype predates const.
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  Process process;
  UniqueFd childEnds[3];
  UniqueFd* parentEnds[3] = {&process.stdin_, &process.stdout_, &process.stderr_};
  const StdioMode modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == StdioMode::kPipe) {
      auto pipe = makePipe();
      if (!pipe) return fail(pipe.error());
      // The child reads its stdin and writes its stdout and stderr.
      childEnds[i] = std::move(i == 0 ? pipe->read : pipe->write);
      *parentEnds[i] = std::move(i == 0 ? pipe->write : pipe->read);
    } else if (modes[i] == StdioMode::kNull) {
      UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null.valid()) return fail(Error::fromErrno("open /dev/null", errno));
      auto moved = aboveStdio(std::move(null), "open /dev/null");
      if (!moved) return fail(moved.error());
      childEnds[i] = std::move(*moved);
    } else if (modes[i] == StdioMode::kFd) {
      // A copy above 2, so the child's dup2 onto 0, 1 and 2 lands on nothing it needs.
      UniqueFd copy(::fcntl(options.stdioFds[i], F_DUPFD_CLOEXEC, 3));
      if (!copy.valid()) return fail(Error::fromErrno("spawn: stdio descriptor", errno));
      childEnds[i] = std::move(copy);
    }
  }
  // Copies of the extra descriptors above every target (3 + their count), so no
  // dup2 in the child lands on a source it still needs.
  const int firstFree = 3 + static_cast<int>(options.extraFds.size());
  std::vector<UniqueFd> extraCopies;
  std::vector<int> extra;
  for (int fd : options.extraFds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) return fail(Error::fromErrno("spawn: extra descriptor", errno));
    extraCopies.emplace_back(copy);
    extra.push_back(copy);
  }
  // Close-on-exec: EOF here means the exec succeeded.
  auto status = makePipe();
  if (!status) return fail(status.error());
  if (status->write.get() < firstFree) {
    int moved = ::fcntl(status->write.get(), F_DUPFD_CLOEXEC, firstFree);
    if (moved < 0) return fail(Error::fromErrno("pipe", errno));
    status->write = UniqueFd(moved);
  }

  ChildPlan plan{};
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = childEnds[i].get();
  plan.extra = extra.data();
  plan.extraCount = static_cast<int>(extra.size());
  plan.statusFd = status->write.get();
  plan.joinCgroupFd = -1;
  plan.parentPid = ::getpid();
  plan.newSession = options.newSession;
  plan.controllingTerminal = options.newSession && options.controllingTerminal;
  plan.newProcessGroup = options.newProcessGroup;
  plan.killOnParentDeath = options.killOnParentDeath;
  plan.descriptorLimit = childLimitSet.load() ? &childLimit : nullptr;
  plan.asUser = options.asUser;
  auto cover = coverFor(options);
  if (!cover) return fail(cover.error());
  auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<const char*> out;
    for (const std::string& s : strings) out.push_back(s.c_str());
    return out;
  };
  const auto reachable = pointers(cover->folders), coverAt = pointers(cover->at),
             wayDown = pointers(cover->wayDown);
  plan.reachable = reachable.data();
  plan.reachableAt = cover->folderAt.data();
  plan.reachableCount = static_cast<int>(reachable.size());
  plan.coverAt = coverAt.data();
  plan.coverCount = static_cast<int>(coverAt.size());
  plan.coverOptions = cover->options.c_str();
  plan.wayDown = wayDown.data();
  plan.wayDownCount = static_cast<int>(wayDown.size());
  std::string uidMap, gidMap;
  if (options.userNamespaceUid >= 0) {
    const std::string outsideUid =
        std::to_string(options.asUser >= 0 ? options.asUser : ::geteuid());
    const std::string outsideGid =
        std::to_string(options.asUser >= 0 ? options.asUser : ::getegid());
    uidMap = std::to_string(options.userNamespaceUid) + " " + outsideUid + " 1";
    gidMap = std::to_string(options.userNamespaceUid) + " " + outsideGid + " 1";
    plan.uidMap = uidMap;
    plan.gidMap = gidMap;
  }

  // Every child starts sharing the program's memory (no copy of it), but one that
  // gets namespaces of its own (the kernel makes a user namespace only for a process
  // whose memory is its own) or another user (the browsers of a root program, whose
  // start need not be cheap). Signals stay blocked across the start so the child
  // can reset their handlers before any can run.
  const bool forked = kSanitized || options.asUser >= 0 || options.userNamespaceUid >= 0;
  ChildStack stack;
  if (!stack.valid()) return fail(Error::fromErrno("spawn: child stack", errno));
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  int pidfd = -1;
  long started;
  {
    // Held from the start until the pid is noted, which the kernel answers at once:
    // the wait for the child's exec comes after.
    auto hold = holdChildStarts();
    started = startChild(plan, !forked, options.cgroupFd, stack, pidfd);
    if (started > 0) noteStartedChild(static_cast<pid_t>(started));
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (started < 0) {
    return fail(Error::fromErrno(forked ? "fork" : "clone", static_cast<int>(-started)));
  }
  const auto pid = static_cast<pid_t>(started);
  process.pid_ = pid;
  process.pidfd_.reset(pidfd);
  process.ownGroup_ = options.newSession || options.newProcessGroup;
  for (UniqueFd& fd : childEnds) fd.reset();
  extraCopies.clear();
  status->write.reset();

  // Until the status pipe closes the child may still run on `stack` and read `plan`.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status->read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    // The child never ran the program; it has exited or is about to.
    process.wait();
    process.pid_ = -1;
    if (n != sizeof failure)
      return fail(Error::fromErrno("read spawn status", n < 0 ? errno : EIO));
    return fail(childError(failure, *program, options, *cover));
  }
  return process;
}

namespace testing {

void setDirectCgroupStarts(bool enabled) {
  directCgroupStarts.store(enabled);
  if (enabled) cloneThree.store(true);
}

}  // namespace testing

std::unique_lock<std::mutex> holdChildStarts() { return std::unique_lock(startsMu); }

void noteStartedChild(pid_t pid) { startedChildren().insert(pid); }

bool isStartedChild(pid_t pid) { return startedChildren().contains(pid); }

void forgetStartedChild(pid_t pid) {
  std::lock_guard lock(startsMu);
  auto& pids = startedChildren();
  if (auto it = pids.find(pid); it != pids.end()) pids.erase(it);
}

std::vector<pid_t> ownChildren() {
  // Adopted orphans are children of whichever of our threads the kernel chose.
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) children.push_back(pid);
  }
  return children;
}

void killAllChildren() {
  for (;;) {
    for (pid_t pid : ownChildren()) ::kill(pid, SIGKILL);
    // Each child reaped hands what was below it to us, for the next round.
    if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
  }
}

size_t reapAdoptedChildren() {
  const pid_t self = ::getpid();
  const pid_t ourGroup = ::getpgrp();
  const std::vector<pid_t> children = ownChildren();
  size_t reaped = 0;
  for (pid_t pid : children) {
    // Read without the hold: a child of ours that has ended was noted before, since
    // a starter holds it from the start until it has noted the pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold spaces and parentheses; the state follows the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (state != 'Z' || ppid != self || pgrp == ourGroup) continue;
    auto hold = holdChildStarts();
    if (isStartedChild(pid)) continue;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void startAdoptedChildReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Detached and never joined: it only reads /proc and reaps, and the
    // program may end at any moment around it.
    std::thread([] {
      for (;;) {
        reapAdoptedChildren();
        std::this_thread::sleep_for(kAdoptedReapStep);
      }
    }).detach();
  });
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      ownGroup_(other.ownGroup_),
      reaped_(other.reaped_.load()),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    ownGroup_ = other.ownGroup_;
    reaped_.store(other.reaped_.load());
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { killAndReap(); }

void Process::detach() {
  if (pid_ > 0 && !reaped_.load(std::memory_order_acquire)) forgetStartedChild(pid_);
  pid_ = -1;
  pidfd_.reset();
}

void Process::killAndReap() {
  if (pid_ <= 0 || reaped_.load(std::memory_order_acquire)) return;
  if (!ownGroup_ || !killGroup(SIGKILL)) kill(SIGKILL);
  wait();
}

void Process::recordStatus(const ExitStatus& status) {
  forgetStartedChild(pid_);
  status_ = status;
  reaped_.store(true, std::memory_order_release);
}

ExitStatus Process::wait() {
  if (pid_ <= 0 || reaped_.load(std::memory_order_acquire)) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // r < 0 (ECHILD) only when something else in the program reaped our child:
  // the status stays unknown.
  recordStatus(r == pid_ ? fromWaitStatus(st) : ExitStatus{});
  return status_;
}

std::optional<ExitStatus> Process::waitFor(milliseconds timeout) {
  if (pid_ <= 0 || reaped_.load(std::memory_order_acquire)) return status_;
  const auto deadline = deadlineAfter(timeout);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      recordStatus(fromWaitStatus(st));
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      recordStatus(ExitStatus{});
      return status_;
    }
    auto remaining = deadline - SteadyClock::now();
    if (remaining <= SteadyClock::duration::zero()) return std::nullopt;
    if (pidfd_.valid()) {
      // The pidfd turns readable when the child ends.
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, pollTimeout(remaining));
    } else {
      ::poll(nullptr, 0,
             pollTimeout(std::min<SteadyClock::duration>(remaining, kFallbackPollStep)));
    }
  }
}

Status Process::kill(int sig) {
  if (pid_ <= 0 || reaped_.load(std::memory_order_acquire)) return {};
  // Through the pidfd the signal cannot reach another process that reused the
  // pid, even when a waiter on another thread reaps the child meanwhile.
  int r = pidfd_.valid() ? pidfdSendSignal(pidfd_.get(), sig) : ::kill(pid_, sig);
  if (r != 0 && errno != ESRCH) {
    return fail(Error::fromErrno("kill " + std::to_string(pid_), errno));
  }
  return {};
}

Status Process::killGroup(int sig) {
  if (pid_ <= 0) return fail("kill process group: no process");
  if (!ownGroup_) {
    return fail("kill process group of " + std::to_string(pid_) +
                ": the process was started without a group of its own");
  }
  // The group id stays reserved while any member lives, so after the leader
  // was reaped this still reaches only what it left behind.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
    return fail(Error::fromErrno("kill -" + std::to_string(pid_), errno));
  }
  return {};
}

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  ::sigemptyset(&pipeSet_);
  ::sigaddset(&pipeSet_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
  sigset_t pending;
  ::sigpending(&pending);
  wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  sigset_t pending;
  ::sigpending(&pending);
  if (!wasPending_ && ::sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

namespace {

Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(Error::fromErrno("fcntl", errno));
  }
  return {};
}

// Reads what is there into `into`, keeping at most `cap` bytes; closes `fd` at
// end of stream or on error.
void drainSome(UniqueFd& fd, std::string& into, size_t cap, bool& truncated) {
  char buf[kIoChunk];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) fd.reset();
    return;
  }
  if (n == 0) {
    fd.reset();
    return;
  }
  size_t room = cap - std::min(cap, into.size());
  size_t keep = std::min(room, static_cast<size_t>(n));
  into.append(buf, keep);
  if (keep < static_cast<size_t>(n)) truncated = true;
}

}  // namespace

Result<CaptureResult> runCapture(const SpawnOptions& options, std::string_view stdinData,
                                 size_t stdoutCap, size_t stderrCap, milliseconds timeout) {
  SpawnOptions piped = options;
  piped.stdinMode = piped.stdoutMode = piped.stderrMode = StdioMode::kPipe;
  auto spawned = Process::spawn(piped);
  if (!spawned) return fail(spawned.error());
  Process& child = *spawned;
  for (UniqueFd* fd : {&child.stdinFd(), &child.stdoutFd(), &child.stderrFd()}) {
    if (auto s = setNonBlocking(fd->get()); !s) return fail(s.error());
  }

  ScopedSigpipeBlock sigpipeBlock;
  CaptureResult result;
  if (stdinData.empty()) child.closeStdin();
  const auto deadline = deadlineAfter(timeout);
  std::optional<SteadyClock::time_point> exitedAt;

  while (true) {
    UniqueFd& in = child.stdinFd();
    UniqueFd& out = child.stdoutFd();
    UniqueFd& err = child.stderrFd();
    const auto now = SteadyClock::now();
    if (exitedAt) {
      if (!out.valid() && !err.valid()) break;
      if (now >= std::min(deadline, *exitedAt + kExitGrace)) break;
    } else if (now >= deadline) {
      result.timedOut = true;
      if (!child.killGroup(SIGKILL)) child.kill(SIGKILL);
      break;
    }

    // A closed descriptor (-1) is skipped by poll. The pidfd wakes us when the
    // child ends; without one its end is checked every short step.
    const int pidfd = exitedAt ? -1 : child.pidfd_.get();
    pollfd fds[4] = {
        {in.get(), POLLOUT, 0}, {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
    auto wait = (exitedAt ? std::min(deadline, *exitedAt + kExitGrace) : deadline) - now;
    if (!exitedAt && pidfd < 0) wait = std::min<SteadyClock::duration>(wait, kFallbackPollStep);
    if (::poll(fds, 4, pollTimeout(wait)) < 0 && errno != EINTR) {
      return fail(Error::fromErrno("poll", errno));
    }

    if (in.valid() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::write(in.get(), stdinData.data(), std::min(stdinData.size(), kIoChunk));
      if (n > 0) {
        stdinData.remove_prefix(static_cast<size_t>(n));
        if (stdinData.empty()) child.closeStdin();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child does not read its input; that is its business.
        child.closeStdin();
      }
    }
    if (out.valid() && fds[1].revents != 0) {
      drainSome(out, result.out, stdoutCap, result.outTruncated);
    }
    if (err.valid() && fds[2].revents != 0) {
      drainSome(err, result.err, stderrCap, result.errTruncated);
    }
    if (!exitedAt && child.waitFor(milliseconds(0))) {
      exitedAt = SteadyClock::now();
      child.closeStdin();
    }
  }
  result.status = child.wait();
  return result;
}

Result<DescriptorLimits> raiseDescriptorLimit() {
  rlimit found{};
  if (::getrlimit(RLIMIT_NOFILE, &found) != 0) return fail(Error::fromErrno("getrlimit", errno));
  rlimit raised = found;
  raised.rlim_cur = found.rlim_max;
  if (raised.rlim_cur != found.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return fail(Error::fromErrno("setrlimit", errno));
  }
  if (!childLimitSet.load()) {
    childLimit = found;
    childLimitSet.store(true);
  }
  return DescriptorLimits{found.rlim_cur, raised.rlim_cur};
}

}  // namespace base
