// The sign-ins made inside the window (email and password, a pasted token or a
// pasted pairing code), the sign-in generation that makes an older attempt void,
// and the connection test, agent list and pairing answer of the settings view.
// Every failure reaches the page as one sentence in the UI language.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// The two sentences that have no text key and so no translation.
inline constexpr char kInvalidServerAnswer[] = "Raspuns invalid de la server.";
inline constexpr char kNotSignedIn[] = "Nu esti autentificat.";

// Text keys of the sign-in sentences.
inline constexpr char kErrUnreachable[] = "login.err_unreachable";
inline constexpr char kErrServerError[] = "login.err_server_error";
inline constexpr char kErrServerBusy[] = "login.err_server_busy";
inline constexpr char kErrServerTooOld[] = "login.err_server_too_old";
inline constexpr char kErrWrongPassword[] = "login.err_wrong_password";
inline constexpr char kErrNotSigninToken[] = "login.err_not_signin_token";
inline constexpr char kErrTokenBoundElsewhere[] = "login.err_token_bound_elsewhere";
inline constexpr char kErrTokenInvalid[] = "login.err_token_invalid";
inline constexpr char kErrPairingServer[] = "login.err_pairing_server";
inline constexpr char kErrPairingExpired[] = "login.err_pairing_expired";
inline constexpr char kErrPairingRevoked[] = "login.err_pairing_revoked";
inline constexpr char kErrPairingFailed[] = "login.err_pairing_failed";
inline constexpr char kErrPairingCancelled[] = "login.err_pairing_cancelled";

// Bound methods: "" on success, else the sentence to show.
std::string LoginWithToken(App& app, const std::string& server, const std::string& token);
std::string LoginWithPassword(App& app, const std::string& server, const std::string& email,
                              const std::string& password);
std::string TestConnection(App& app);
// The account's agents as a JSON array of objects; null when there is no sign-in,
// the call fails, or the sign-in changed while it ran.
nlohmann::json ListAgents(App& app);
// The answer to the "device:pair_request" on screen. `fingerprint` is the one that
// event carried: the approval goes to the service only while it is still the
// latest request, so an answer can never approve a request that replaced the one
// the person saw. Any answer ends the pending request.
void ResolveDevicePairing(App& app, bool approve, const std::string& fingerprint);

// Starts a sign-in attempt: waits out an account change, then moves the sign-in
// generation on, which voids every older attempt. Answers the new generation.
uint64_t beginNativeLogin(App& app);
// True while no newer attempt, adoption or sign-out has moved the generation.
bool nativeLoginCurrent(App& app, uint64_t generation);

// The device API's refusal detail: (code, sentence), the sentence trimmed.
std::pair<std::string, std::string> parseDeviceDetail(std::string_view body);
// `text` without surrounding white space, cut to 200 code points plus "…".
std::string trimSentence(std::string_view text);

// A sign-in sentence of `app`'s UI language.
std::string loginText(App& app, std::string_view key);

// The web session of an email and password sign-in; exactly one of the two is set.
struct portalSessionAnswer {
  std::string sessionToken;
  std::string sentence;
};
portalSessionAnswer fetchPortalSession(App& app, const std::string& server,
                                       const std::string& email, const std::string& password);

// What trading a web session for this computer's own token gave. `answered` is
// false when the service gave no definite answer (unreachable or busy).
struct deviceTokenAnswer {
  std::string token;
  std::string sentence;
  bool answered = false;
};
deviceTokenAnswer exchangeSessionForToken(App& app, const std::string& server,
                                          const std::string& sessionToken);

// "" when `token` signs this computer in at `server`, else the sentence.
std::string checkToken(App& app, const std::string& server, const std::string& token);

// A pairing code traded for a device token bound to this computer; exactly one of
// the two is set.
struct pairingAnswer {
  std::string token;
  std::string sentence;
};
pairingAnswer redeemPairingCode(App& app, const std::string& server, const std::string& code);

}  // namespace rizodiv::account
