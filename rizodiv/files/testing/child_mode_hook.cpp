// Linked into test executables whose code under test starts the shell
// supervisor: our own executable is then the test runner, so the supervisor
// mode is taken here, before the runner's main would start every test again.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rizodiv/files/child_modes.h"

namespace {

[[gnu::constructor]] void takeShellSupervisorModeBeforeMain() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != rizodiv::files::kShellSupervisorFlag) return;
  args.erase(args.begin());
  ::_exit(rizodiv::files::takeChildMode(args).value_or(2));
}

}  // namespace
