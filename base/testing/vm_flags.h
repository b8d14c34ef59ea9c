// The kernel's flags for the mapping that holds an address, for tests of what a
// core dump leaves out ("dd") or what is locked in memory ("lo").
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace base {

// The VmFlags line of the mapping that holds `at`, from /proc/self/smaps, with a
// space on each side of every flag; empty when nothing is mapped there.
inline std::string vmFlagsAt(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash != std::string::npos && dash > 0 && space > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
      inside = start <= want && want < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.substr(8) + " ";
  }
  return {};
}

}  // namespace base
