// Linked into executables whose code starts the agent browser without being the
// program: the browser's keeper is this executable again, so its mode is taken
// here, before the executable's own main would run.
#include "base/testing/mode_before_main.h"
#include "rizodiv/browser/browser_keeper.h"

namespace {

[[gnu::constructor]] void takeBrowserKeeperModeBeforeMain() {
  base::testing::takeModeBeforeMain(rizodiv::browser::kBrowserKeeperFlag,
                                    rizodiv::browser::takeBrowserKeeperMode);
}

}  // namespace
