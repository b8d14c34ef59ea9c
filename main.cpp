#include <csignal>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/entry.h"

namespace {
// A build with a bad deployment value must not start: check before main runs.
const bool kDeploymentChecked = (deployment::ensureDeploymentOrExit(), true);
}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so every pool thread shares the capped arenas.
  base::tuneAllocator();
  // A peer that closes a socket or pipe must surface as a write error, not end the
  // program; children get default signal handling back when they start.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return rizodiv::runProcess(args);
}
