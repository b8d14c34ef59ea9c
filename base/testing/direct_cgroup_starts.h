// For tests of children started in a cgroup.
#pragma once

namespace base::testing {

// On by default. Off, children given SpawnOptions::cgroupFd are started as on a kernel
// that cannot start one in a cgroup, and move there themselves. On again, the start
// also forgets what the kernel refused before (a test's system call filter).
void setDirectCgroupStarts(bool enabled);

}  // namespace base::testing
