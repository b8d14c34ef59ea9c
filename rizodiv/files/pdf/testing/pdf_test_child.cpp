// The PDF child mode on its own, for the tests of the parent side: started as
// "<this> --doc-extract-pdf-child MAX PAGES" it behaves as the program does.
#include <string>
#include <vector>

#include "rizodiv/files/child_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  return 2;
}
