// Keeps a persistent permission prompt (one an agent's cloud chat waits for) in
// "pending-approval.json", tied to the server and the sign-in that raised it, so
// that it survives a restart of the program.
#pragma once

#include <string>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// SHA-256 of the token as 64 lower-case hex digits; empty for an empty token.
std::string pendingCredential(const std::string& token);
// Whether a saved kind may be restored.
bool validPendingKind(const std::string& kind);
// Writes the pending persistent prompt (or "prompt": null) to the store.
base::Status persistPendingGrant(App& app);

}  // namespace rizodiv::permissions
