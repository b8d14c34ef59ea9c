// The cloud web session: the signed-in session of the service's web app that the
// portal frame runs as, kept apart from the device token of the cloud lane. It
// survives a restart in "cloud-web.json" and is renewed before it runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Replaced whole, never changed in place: holders compare sessions by identity.
struct cloudWebSession {
  std::string token;
  // The service's user object, kept as received.
  nlohmann::ordered_json user;
  // The portal's local-storage preferences the person answered in the frame.
  std::map<std::string, std::string> prefs;
};

// A session in the service's form {"token", "user", "prefs"}; none when `wire` is
// not an object with a text token (preferences that are not texts are skipped).
std::shared_ptr<cloudWebSession> cloudWebFromWire(const nlohmann::json& wire);

inline constexpr char kCloudWebEnded[] = "the cloud ended this session";
inline constexpr char kNoRenewedToken[] = "no token in the renewal";
// A session is renewed once less than this is left.
inline constexpr base::Duration kCloudWebRenewWithin = std::chrono::hours(12);
// The limit of one renewal as a whole; the HTTP client has its own 15 s.
inline constexpr base::Duration kCloudWebRenewTimeout = std::chrono::seconds(20);
inline constexpr size_t kCloudWebRenewalLimit = 64 * 1024;

// "<code> <standard phrase>" ("403 Forbidden"); the bare code when the phrase is
// not known here.
std::string httpStatusLine(int status);

// The token's "exp" claim, read without checking the signature; the zero time when
// the token has another shape or no (or a zero) expiry.
base::TimePoint jwtExpiry(std::string_view token);
// The same in milliseconds since the epoch; 0 when there is no expiry.
int64_t jwtExpiryMillis(std::string_view token);

// "cloud-web.json" in the program's folder; empty without one.
std::string cloudWebPath();
// The stored session of `server` while its token is unexpired at `now` and carries
// the installation's device claim. A file that cannot be used (bad JSON, another
// server, expired) is removed; one whose token merely lacks the device claim stays.
std::shared_ptr<cloudWebSession> loadCloudWeb(const std::string& server, base::TimePoint now);
// The stored session of `server` (loadCloudWeb) becomes the current portal web
// session, as a stored sign-in starts with it; the caller holds the App mutex.
void takeUpStoredCloudWebLocked(App& app, const std::string& server);
// Writes the session of `server` (normalised in the file) privately through a
// temporary file and a rename, or removes the file for none.
base::Status storeCloudWeb(const std::string& server, const cloudWebSession* session);

// Trades the web session `token` for a fresh one at `server`, only over TLS or to
// this computer: "the cloud ended this session" for 401/403, "no token in the
// renewal" for a 200 without a text token, the status line for other answers.
base::Result<std::string> renewCloudWebToken(const base::ContextPtr& ctx, const std::string& server,
                                             const std::string& token);
// Renews the current session when less than 12 hours are left (or its expiry is
// unreadable); one renewal at a time. Runs the HTTP call without the App mutex.
void keepCloudWebFresh(App& app);
// Replaces `cloudWeb` by `replacement` (none drops it) only while it is still
// `expected`; rewrites the file and the portal scripts. False changes nothing.
bool swapCloudWeb(App& app, const std::shared_ptr<cloudWebSession>& expected,
                  std::shared_ptr<cloudWebSession> replacement);

// The document-start script that puts `session` into the local storage of the
// portal frame at `server` (only there, only when framed by the app page, and only
// when the frame holds no session yet); empty when there is nothing to give.
std::string portalSessionScript(const std::string& server, const cloudWebSession* session);
// Whether `value` is a portal preference `key` the frame may be given back.
bool portalPrefAllowed(const std::string& key, const std::string& value);
// The portal preference keys, in their fixed order.
const std::vector<std::string>& portalPrefKeys();

// The page's command before it reloads the portal by force: clears the cached pages
// of the configured server's origin in the window's web view and says what happened.
inline constexpr base::Duration kPortalCacheClearLimit = std::chrono::seconds(10);
std::string ClearPortalCache(App& app);

}  // namespace rizodiv::account
