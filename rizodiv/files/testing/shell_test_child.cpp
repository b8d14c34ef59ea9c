// Our executable's child modes on their own, for the tests of the shell scope:
// started as "<this> --nimbrook-shell-supervisor CONTROL GATE COMMAND" it
// behaves as the program does. Started as "<this> --run-shell COMMAND MS" it
// runs COMMAND through a shell scope of its own with a time-out of MS
// milliseconds and prints the reply, as the program would run it for an agent
// (the tests start it so as another user).
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/shell_scope.h"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  if (args.size() == 3 && args[0] == "--run-shell") {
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
