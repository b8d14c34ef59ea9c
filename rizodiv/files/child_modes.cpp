#include "rizodiv/files/child_modes.h"

#include <unistd.h>

#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::files {
namespace {

int runPdfChild(const std::string& a, const std::string& b) {
  return pdf::runDocExtractPDFChild(pdf::kPdfChildInputFd, 1, a, b);
}

}  // namespace

std::string executableBeside(const std::string& program, std::string_view name) {
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return program;
  std::string small = program.substr(0, slash + 1);
  small += name;
  return ::access(small.c_str(), X_OK) == 0 ? small : program;
}

std::optional<int> takeChildMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == kPdfChildFlag) {
    if (args.size() != 3) return 2;
    return runPdfChild(args[1], args[2]);
  }
  return runShellSupervisorMode(args);
}

}  // namespace rizodiv::files
