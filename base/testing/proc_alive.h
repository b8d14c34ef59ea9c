// Whether a process still runs, read from /proc, for tests that check a whole
// process tree was ended.
#pragma once

#include <sys/types.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace base::testing {

// True while `pid` runs, and while it is a zombie that this program owes a
// reap (an unreaped child of ours is a leak, not an ended process). A zombie
// of another parent counts as gone: its reaping is not ours to check.
inline bool processAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold spaces and parentheses; the state follows the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (state == 'X') return false;
  return state != 'Z' || ppid == ::getpid();
}

}  // namespace base::testing
