// What the rest of the program asks of the grant machinery at start-up, sign-out
// and shutdown.
#pragma once

#include <string>

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// Restores the saved grants of the current server; nothing when signed out.
void loadSavedGrants(App& app);
// Path of "pending-approval.json" in the program's folder ("" without one).
std::string pendingGrantPath();
// Remembers `path` as the prompt store and restores a saved persistent prompt.
void loadPendingGrant(App& app, const std::string& path);
// Emits "overrides" with the grants in force, when the window exists.
void emitOverridesEvent(App& app);
// The OS notification path of the prompt machinery.
void notifyMac(App& app, const std::string& title, const std::string& body);

}  // namespace rizodiv::permissions
