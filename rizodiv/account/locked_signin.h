// A sign-in kept in a keyring that was locked when the program started (an
// auto-login desktop leaves it so): kept as it is, waited for, and taken up as
// soon as the person unlocks the keyring, without a restart.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Payload true or false: whether the stored sign-in waits behind a locked keyring.
inline constexpr char kEventKeyringLocked[] = "keyring:locked";
// How often the keyring is looked at while the sign-in waits behind it.
inline constexpr base::Duration kKeyringLookPeriod = std::chrono::seconds(2);

// Until `ctx` ends, looks at the keyring every kKeyringLookPeriod (at once after
// a wake of `App::keyringWake`); once it gives the stored sign-in, takes it up as
// the start-up would have and connects. Returns at once when nothing waits, and
// when a sign-in or sign-out ended the wait.
void waitForLockedSignIn(App& app, const base::ContextPtr& ctx);

// Bound: asks the keyring to unlock through the desktop's own password prompt.
// "" once asked (or when nothing waits), else why it could not be asked.
std::string UnlockKeyring(App& app);

}  // namespace rizodiv::account
