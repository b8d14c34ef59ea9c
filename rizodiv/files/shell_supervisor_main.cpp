// The small supervisor executable: the supervisor mode of the program on its
// own, linked against nothing but the C and C++ libraries, so that starting one
// for every shell command costs little more than starting the shell.
#include <string>
#include <vector>

#include "rizodiv/files/shell_supervisor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return rizodiv::files::runShellSupervisorMode(args).value_or(2);
}
