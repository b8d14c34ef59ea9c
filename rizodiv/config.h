// The configuration file "config.json" and the settings it holds.
#pragma once

#include "base/error.h"

namespace rizodiv {

class App;

// Loads the settings into `app`; a missing or unreadable file leaves the defaults.
void loadConfig(App& app);
// Saves the settings of `app`.
base::Status saveConfig(App& app);

}  // namespace rizodiv
