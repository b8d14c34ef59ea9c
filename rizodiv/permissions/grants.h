// What the rest of the program asks of the grant machinery at start-up, sign-out
// and shutdown.
#pragma once

#include <string>

#include "rizodiv/permissions/overrides.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// Path of "pending-approval.json" in the program's folder ("" without one).
std::string pendingGrantPath();
// Remembers `path` as the prompt store and restores a saved persistent prompt.
void loadPendingGrant(App& app, const std::string& path);
// The OS notification path of the prompt machinery.
void notifyMac(App& app, const std::string& title, const std::string& body);

}  // namespace rizodiv::permissions
