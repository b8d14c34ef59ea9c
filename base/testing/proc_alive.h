// Whether a process still runs, read from /proc, for tests that check a whole
// process tree was ended.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace base::testing {

// True while `pid` runs; a zombie waiting for its reaper counts as gone.
inline bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses; the state follows the last ')'.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace base::testing
