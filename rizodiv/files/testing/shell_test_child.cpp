// Our executable's child modes on their own, for the tests of the shell scope:
// started as "<this> --nimbrook-shell-supervisor CONTROL GATE COMMAND" it
// behaves as the program does.
#include <string>
#include <vector>

#include "rizodiv/files/child_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  return 3;
}
