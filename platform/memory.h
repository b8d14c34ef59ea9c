// How much memory this computer has, for advice on what it can run.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The memory fitted, in whole GB, from the "MemTotal" line of a
// /proc/meminfo text; 0 when there is none. MemTotal leaves out what the
// firmware and the kernel keep back, so the figure is rounded up to the next
// whole GiB: a computer with 16 GiB fitted reads 16, not 15.
int memoryGBFromMeminfo(std::string_view meminfo);
// The same from `path`; 0 when it cannot be read.
int installedMemoryGB(const std::string& path = "/proc/meminfo");

}  // namespace platform
