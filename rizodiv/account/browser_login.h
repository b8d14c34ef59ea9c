// The browser sign-in: the person signs this computer in on the service's own
// sign-in page in their default browser. The program listens on a loopback port,
// sends the browser to the service's app-login page with a one-time state and a
// PKCE challenge, takes the authorization code the page hands back on
// "/callback", trades it for this computer's device token and adopts it.
//
// One browser login runs per process and one per App: a newer one, any other
// sign-in attempt (the sign-in generation moves), a cancel, the time limit or the
// end of the App's context ends an older one, whose result is then never adopted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// The whole browser login, from opening the listener to the adopted token.
inline constexpr base::Duration kBrowserLoginTimeout = std::chrono::minutes(10);
// A callback connection must deliver its request within this.
inline constexpr base::Duration kCallbackHeaderTimeout = std::chrono::seconds(10);
// A callback with a good code waits this long for the login's outcome.
inline constexpr base::Duration kCallbackOutcomeWait = std::chrono::seconds(30);
// The code exchange with the service.
inline constexpr base::Duration kBrowserExchangeTimeout = std::chrono::seconds(20);
// Callbacks still being answered get this long when the listener closes.
inline constexpr base::Duration kCallbackShutdownGrace = std::chrono::seconds(3);
// How often a run checks that it still owns the sign-in.
inline constexpr base::Duration kOwnershipWatchPeriod = std::chrono::milliseconds(25);

// The outcome words the browser is shown.
inline constexpr char kOutcomeOK[] = "ok";
inline constexpr char kOutcomeExpired[] = "expired";
inline constexpr char kOutcomeFailed[] = "failed";
// The service's code for a code that expired before the exchange.
inline constexpr char kAppLoginExpiredCode[] = "app_login_expired";

// The text keys of an upgrade refused for another account and of a browser that
// could not be opened.
inline constexpr char kErrOtherAccount[] = "login.err_other_account";
inline constexpr char kErrBrowserOpen[] = "login.err_browser_open";

// Failures returned to the page as they stand (they have no translation).
inline constexpr char kBrowserNotFinished[] = "the sign-in in the browser did not finish";
inline constexpr char kBrowserNotDeviceToken[] =
    "the server did not return this computer's sign-in";

// Bound: signs this computer in through the browser at `server`; "" or the
// sentence to show.
std::string LoginWithBrowser(App& app, const std::string& server);
// Bound: signs this computer in again through the browser for the account it is
// already signed in with (an older single-agent sign-in becomes a device
// sign-in); a browser signed in to another account is refused and nothing
// changes. A cloud lane that was running is restarted. "" or the sentence.
std::string UpgradeSignIn(App& app);
// Bound: ends this App's browser sign-in (or, without one, the process's
// browser login); a result that arrives afterwards is never adopted.
void CancelBrowserLogin(App& app);

// What the code exchange gave: this computer's token and, when the service sent
// one, a cloud web session {"token", "user", "prefs"} (null when absent).
struct browserLoginResult {
  std::string token;
  nlohmann::json web;
};

// Opens a URL in the person's browser.
using browserOpener = std::function<base::Status(const std::string& url)>;

// One browser login at `server` under `ctx`, timed on `clock`: listens on
// 127.0.0.1, opens the app-login page through `open`, waits for the callback and
// exchanges its code. `device` asks for (and then requires) a device token, `web`
// for a web session. `stillOwns` is asked before every step that would act on
// the login's behalf; once it answers false the login ends.
base::Result<browserLoginResult> browserLogin(const base::ContextPtr& ctx, base::Clock& clock,
                                              const std::string& server, bool device, bool web,
                                              const browserOpener& open,
                                              const std::function<bool()>& stillOwns);

// POSTs the code and PKCE verifier to the service's exchange. A refusal that
// carries the service's sentence is an error with that text and the service's
// code; one without is "the server answered <status>".
base::Result<browserLoginResult> exchangeBrowserCode(const base::ContextPtr& ctx,
                                                     const std::string& server,
                                                     const std::string& code,
                                                     const std::string& verifier);

// True when the two tokens name the same account ("sub"), or when either
// names none.
bool sameAccount(std::string_view a, std::string_view b);

// "ok" without an error, "expired" for the service's expired-code refusal (also
// when wrapped), "failed" otherwise.
std::string loginOutcome(const base::Error* error);

// The first value of each key of a query; pairs that do not decode are skipped.
std::map<std::string, std::string> firstQueryValues(std::string_view query);

// A small self-contained HTML page from this program for the person's browser;
// the three texts are HTML-escaped.
std::string browserPage(std::string_view title, std::string_view message, std::string_view note);

}  // namespace rizodiv::account
