// Linked into executables whose code starts the agent browser without being the
// program: the browser's keeper is this executable again, so its mode is taken
// here, before the executable's own main would run.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rizodiv/browser/browser_keeper.h"

namespace {

[[gnu::constructor]] void takeBrowserKeeperModeBeforeMain() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != rizodiv::browser::kBrowserKeeperFlag) return;
  args.erase(args.begin());
  ::_exit(rizodiv::browser::takeBrowserKeeperMode(args).value_or(2));
}

}  // namespace
