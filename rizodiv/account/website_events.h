// Which sign-in a connection or a website event belongs to. A connection carries
// the origin it was opened for; whatever it delivers is dropped once the sign-in
// has moved on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rizodiv/lane_writer.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Lower-case hexadecimal SHA-256 of the normalised server, one zero byte, and the
// token's subject (the whole token when it has none). A refresh keeps the key.
std::string websiteEventsAccountKey(std::string_view server, std::string_view token);
// The current origin; the caller holds the App mutex.
websiteEventOrigin websiteEventOriginLocked(const App& app);
// True while `origin` still names the current sign-in: both tokens set and the
// same server, account key and generation (the token itself may have been
// refreshed). The caller holds the App mutex.
bool websiteEventOriginCurrentLocked(const App& app, const websiteEventOrigin& origin);

// Delivers a "device.website_policy" message that arrived on a connection opened
// for `origin`; true when it changed the policy in force (the portal watch is then
// woken). Dropped when `origin` is no longer the current sign-in.
bool deliverWebsiteEventOrigin(App& app, const websiteEventOrigin& origin,
                               const nlohmann::json& msg);

}  // namespace rizodiv::account
