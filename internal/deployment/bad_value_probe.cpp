// A program built with a bad deployment value, wired the way the real program
// is: the configuration is loaded by a static initialiser, so `main` never runs.
#include <cstdio>

#include "internal/deployment/deployment.h"

namespace {
[[maybe_unused]] const bool kDeploymentChecked = (deployment::ensureDeploymentOrExit(), true);
}  // namespace

int main() {
  std::puts("main ran");
  return 0;
}
