// For executables whose code starts the executable itself again in a mode of
// the program without being the program (a test runner, a bench): the mode is
// taken in a constructor function, before the executable's own main would run
// every test or bench again.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

// When our first argument is `flag`, exits with what `take` answers for our
// arguments (`flag` first), or with 2 when it takes no mode; otherwise returns.
// The arguments come from /proc/self/cmdline: main has not been given them yet.
inline void takeModeBeforeMain(std::string_view flag,
                               std::optional<int> (*take)(const std::vector<std::string>&)) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != flag) return;
  args.erase(args.begin());
  ::_exit(take(args).value_or(2));
}

}  // namespace base::testing
