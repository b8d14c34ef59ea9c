// Runs a function on a thread of its own on which the kernel refuses some system calls
// (a system call filter, as a container's or a security module's), so that what the
// program does when one is refused is tested for real. The refusal holds for that
// thread and for what it starts (children, their programs and theirs), never for the
// rest of the test.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace base::testing {

// The system call `nr` fails with `err`: every call, or with `argIndex` >= 0 those
// whose argument of that index has `argValue` as its low 32 bits.
struct RefusedCall {
  long nr;
  int argIndex = -1;
  uint32_t argValue = 0;
  int err = EPERM;
};

// Runs `body` on a thread where `calls` are refused. Answers "" once it ran, or why
// the refusal could not be set up.
inline std::string withCallsRefused(const std::vector<RefusedCall>& calls,
                                    const std::function<void()>& body) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return "no system call filter for this architecture";
#endif
  // Calls of another architecture's numbering pass; so does all not named.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const RefusedCall& call : calls) {
    const bool byArg = call.argIndex >= 0;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    const auto skip = static_cast<unsigned char>(byArg ? 3 : 1);
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.nr), 0, skip));
    if (byArg) {
      // The argument's low half, first on a little-endian machine.
      filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                                      8 * static_cast<size_t>(call.argIndex))));
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.argValue, 0, 1));
    }
    filter.push_back(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(call.err) & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  std::string why;
  std::thread([&] {
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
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

}  // namespace base::testing
