#include "platform/confine.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace platform {

namespace {

// The kernel's Landlock interface, spelled out here so that headers older than
// the running kernel do not limit what is asked for. Unused trailing fields are
// zero, which every kernel version accepts.
struct landlockRulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockRestrictSelf = 446;
constexpr uint32_t kLandlockCreateRulesetVersion = 1u << 0;
// Every file-system right up to each ABI version: executing, writing, reading,
// listing, removing, making every kind of entry (v1), linking across folders
// (v2), truncating (v3), device ioctls (v5).
constexpr uint64_t kFsRightsV1 = (1ull << 13) - 1;
constexpr uint64_t kFsRefer = 1ull << 13;
constexpr uint64_t kFsTruncate = 1ull << 14;
constexpr uint64_t kFsIoctlDev = 1ull << 15;
// TCP binding and connecting (v4).
constexpr uint64_t kNetRights = (1ull << 0) | (1ull << 1);
// Abstract unix sockets and signals to processes outside the domain (v6).
constexpr uint64_t kScopes = (1ull << 0) | (1ull << 1);

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
// System calls of the x32 ABI carry this bit; none is allowed.
constexpr uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Calls that reach something by name or make a way out: every kind of open
// (io_uring could open on its own), sockets, and starting a program.
constexpr long kRefused[] = {
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_creat
    __NR_creat,
#endif
#ifdef __NR_uselib
    __NR_uselib,
#endif
    __NR_openat,
    437,  // openat2
    __NR_open_by_handle_at,
    428,  // open_tree
    __NR_socket,
    __NR_socketpair,
    __NR_execve,
    __NR_execveat,
    425,  // io_uring_setup
};

base::Status failErrno(const char* op) { return base::fail(base::Error::fromErrno(op, errno)); }

base::Status restrictWithLandlock() {
  const int abi = landlockVersion();
  if (abi < 1) return {};
  landlockRulesetAttr attr{};
  attr.handledAccessFs = kFsRightsV1;
  if (abi >= 2) attr.handledAccessFs |= kFsRefer;
  if (abi >= 3) attr.handledAccessFs |= kFsTruncate;
  if (abi >= 4) attr.handledAccessNet = kNetRights;
  if (abi >= 5) attr.handledAccessFs |= kFsIoctlDev;
  if (abi >= 6) attr.scoped = kScopes;
  // No rule is added: every handled right is refused everywhere.
  const long ruleset = ::syscall(kLandlockCreateRuleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return failErrno("landlock_create_ruleset");
  const long rc = ::syscall(kLandlockRestrictSelf, ruleset, 0);
  const int err = errno;
  ::close(static_cast<int>(ruleset));
  if (rc != 0) {
    errno = err;
    return failErrno("landlock_restrict_self");
  }
  return {};
}

base::Status installFilter() {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & 0xffff));
#if defined(__x86_64__)
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  prog.push_back(refuse);
#endif
  for (long nr : kRefused) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    prog.push_back(refuse);
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog) != 0) {
    return failErrno("seccomp");
  }
  return {};
}

}  // namespace

int landlockVersion() {
  const long v = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

base::Status confineToHeldDescriptors() {
  // Both need it from a process without privileges, and nothing started later
  // may gain any (setuid programs could not start anyway).
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failErrno("no_new_privs");
  if (auto ok = restrictWithLandlock(); !ok) return ok;
  return installFilter();
}

}  // namespace platform
