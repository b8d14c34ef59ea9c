#include "rizodiv/files/child_modes.h"

#include <iostream>

#include "rizodiv/files/pdf/child.h"

namespace rizodiv::files {
namespace {

int runPdfChild(const std::string& a, const std::string& b) {
  return pdf::runDocExtractPDFChild(0, 1, a, b);
}

int runShellSupervisor(const std::vector<std::string>& rest) {
  (void)rest;
  std::cerr << "shell supervisor: supervised shell execution is not available in this build\n";
  return 1;
}

}  // namespace

std::optional<int> takeChildMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == kPdfChildFlag) {
    if (args.size() != 3) return 2;
    return runPdfChild(args[1], args[2]);
  }
  if (args[0] == kShellSupervisorFlag) {
    if (args.size() != 4) return 2;
    return runShellSupervisor({args.begin() + 1, args.end()});
  }
  return std::nullopt;
}

}  // namespace rizodiv::files
