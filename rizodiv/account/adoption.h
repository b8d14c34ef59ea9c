// Every change of who this computer is signed in as: adopting a new token,
// signing out, changing the server, and the start-up trade of an old stored
// portal session. Each runs under the sign-in lock's write side in one fixed
// order, so nothing of the old account is used after the switch and nothing of
// the new one before it. Also the page's native yes/no question.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Payload {"account": ...}: the page now works for that account.
inline constexpr char kEventAdopted[] = "auth:adopted";

// Makes `token` at `server` the current sign-in. With a `generation`, false (and
// nothing changed) once the sign-in generation has moved past it.
bool adoptTokenGeneration(App& app, const std::string& server, const std::string& token,
                          std::optional<uint64_t> generation);
// The sign-out itself; the caller write-holds the sign-in lock and not the App
// mutex. The device token is not revoked on the service.
void logoutGrantSessionLocked(App& app);
// Bound: signs this computer out.
void Logout(App& app);
// Bound: "" or the validation sentence. The same server (after normalisation)
// keeps the sign-in; any other signs out first.
std::string SetServer(App& app, const std::string& url);
// Asks the person `message` as a yes/no question, with the buttons in the chosen
// language: whether they said yes, or, when the question could not be asked (no
// window, no display, no dialog program, a dialog that failed), an error whose
// sentence tells the person in their language that nothing was done; the cause is
// in the app log.
base::Result<bool> askConfirm(App& app, const std::string& message);
// The same answer as a plain yes or no: a question that could not be asked is a no.
bool Confirm(App& app, const std::string& message);

// The title of the question dialog, the yes of its Romanian form, and the string
// keys of its buttons and of the sentences for a question that could not be asked.
inline constexpr char kConfirmTitle[] = "Nimbrook Rizodiv";
inline constexpr char kConfirmYes[] = "Da";
inline constexpr char kConfirmYesKey[] = "confirm.yes";
inline constexpr char kConfirmNoKey[] = "confirm.no";
inline constexpr char kConfirmNoProgramKey[] = "confirm.err_no_dialog_program";
inline constexpr char kConfirmNoDisplayKey[] = "confirm.err_no_display";
inline constexpr char kConfirmFailedKey[] = "confirm.err_failed";

}  // namespace rizodiv::account
