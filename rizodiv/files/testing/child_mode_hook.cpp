// Linked into test executables whose code under test starts the shell
// supervisor: our own executable is then the test runner, so the supervisor
// mode is taken here, before the runner's main would start every test again.
#include "base/testing/mode_before_main.h"
#include "rizodiv/files/child_modes.h"

namespace {

[[gnu::constructor]] void takeShellSupervisorModeBeforeMain() {
  base::testing::takeModeBeforeMain(rizodiv::files::kShellSupervisorFlag,
                                    rizodiv::files::takeChildMode);
}

}  // namespace
