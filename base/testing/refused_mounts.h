// Runs a function on a thread of its own on which the kernel refuses one kind of mount
// (a system call filter, as a container's or a security module's), so that a step of
// preparing a child's mount namespace fails for real while user namespaces still work.
// The refusal holds for that thread and for what it starts (children, their programs
// and theirs), never for the rest of the test.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace base {

// The mounts of a fresh in-memory folder over another one (the flags they are made
// with), refused with EPERM.
inline constexpr unsigned kRefusedMountFlags = MS_NOSUID | MS_NODEV;

// Runs `body` on a thread where mount() with exactly kRefusedMountFlags fails with
// EPERM. Answers "" once it ran, or why the refusal could not be set up.
inline std::string withCoveringMountsRefused(const std::function<void()>& body) {
  std::string why;
  std::thread([&] {
    // Mount's flags are its fourth argument; only their low half is compared.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mount, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRefusedMountFlags, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // A filter that is this thread's alone: no flag asks for it on the others.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
      why = "no system call filter: " + std::string(::strerror(errno));
      return;
    }
    body();
  }).join();
  return why;
}

}  // namespace base
