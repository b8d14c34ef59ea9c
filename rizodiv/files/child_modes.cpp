#include "rizodiv/files/child_modes.h"

#include <iostream>

#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::files {
namespace {

int runPdfChild(const std::string& a, const std::string& b) {
  return pdf::runDocExtractPDFChild(pdf::kPdfChildInputFd, 1, a, b);
}

}  // namespace

std::optional<int> takeChildMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == kPdfChildFlag) {
    if (args.size() != 3) return 2;
    return runPdfChild(args[1], args[2]);
  }
  return runShellSupervisorMode(args);
}

}  // namespace rizodiv::files
