#include "rizodiv/files/child_modes.h"

#include <iostream>

#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::files {
namespace {

int runPdfChild(const std::string& a, const std::string& b) {
  return pdf::runDocExtractPDFChild(pdf::kPdfChildInputFd, 1, a, b);
}

int runSupervisor(const std::vector<std::string>& rest) {
  return runShellSupervisor(rest[0], rest[1], rest[2]);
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
    return runSupervisor({args.begin() + 1, args.end()});
  }
  return std::nullopt;
}

}  // namespace rizodiv::files
