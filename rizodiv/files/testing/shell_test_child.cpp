// Our executable's child modes on their own, for the tests of the shell scope:
// started as "<this> --nimbrook-shell-supervisor CONTROL GATE COMMAND" it
// behaves as the program does. Started as "<this> --run-shell COMMAND MS" it
// runs COMMAND through a shell scope of its own with a time-out of MS
// milliseconds and prints the reply, as the program would run it for an agent
// (the tests start it so as another user, and kill it as the program).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/files/shell_supervisor.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  if (args.size() == 3 && args[0] == "--run-shell") {
    // "0" keeps the tree without a cgroup leaf, as where none can be made.
    if (const char* leaves = std::getenv("KILLED_PROGRAM_CGROUP_LEAVES");
        leaves != nullptr && std::string(leaves) == "0") {
      rizodiv::files::setShellCgroupLeaves(false);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    rizodiv::files::shellScope scope;
    auto reply = scope.run(args[1], "", "", false, std::chrono::milliseconds(std::stoll(args[2])),
                           env);
    std::cout << reply.dump() << std::endl;
    return 0;
  }
  return 3;
}
