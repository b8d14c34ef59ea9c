// Runs a function on a thread of its own on which the kernel refuses one kind of mount
// (a system call filter, as a container's or a security module's), so that a step of
// preparing a child's mount namespace fails for real while user namespaces still work.
// The refusal holds for that thread and for what it starts (children, their programs
// and theirs), never for the rest of the test.
#pragma once

#include <sys/mount.h>
#include <sys/syscall.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/testing/refused_calls.h"

namespace base {

// The mounts of a fresh in-memory folder over another one (the flags they are made
// with), refused with EPERM.
inline constexpr unsigned kRefusedMountFlags = MS_NOSUID | MS_NODEV;

// Runs `body` on a thread where mount() with exactly kRefusedMountFlags fails with
// EPERM. Answers "" once it ran, or why the refusal could not be set up.
inline std::string withCoveringMountsRefused(const std::function<void()>& body) {
  // Mount's flags are its fourth argument.
  return testing::withCallsRefused({{SYS_mount, 3, kRefusedMountFlags, EPERM}}, body);
}

}  // namespace base
