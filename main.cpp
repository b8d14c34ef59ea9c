#include <string>
#include <vector>

#include "internal/deployment/deployment.h"
#include "rizodiv/entry.h"

namespace {
// A build with a bad deployment value must not start: check before main runs.
const bool kDeploymentChecked = (deployment::ensureDeploymentOrExit(), true);
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return rizodiv::runProcess(args);
}
