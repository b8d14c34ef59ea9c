#include "rizodiv/config.h"

namespace rizodiv {

// The configuration file is neither read nor written by this build: the settings
// keep their defaults for the run.
void loadConfig(App& app) { (void)app; }

base::Status saveConfig(App& app) {
  (void)app;
  return base::fail("saving settings is not available in this build");
}

}  // namespace rizodiv
