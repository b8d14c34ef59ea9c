// Signing this computer out: the service is asked to revoke the device token before
// the program forgets it, so a copy of the token left anywhere stops working too.
#pragma once

#include <string>

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Asks `server` to revoke `token` (POST, 10 s). Nothing depends on the outcome; it is
// only logged.
void revokeDeviceToken(const std::string& server, const std::string& token);

// Bound: revokes a device token at the service, forgets the applied agent hint and
// the device view, then signs out. Always answers "".
std::string SignOut(App& app);

}  // namespace rizodiv::account
