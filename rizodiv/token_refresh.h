// Keeps the device token fresh: renews it within two days of expiry and moves
// the cloud lane to the renewed token by reconnecting a day before expiry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"

namespace base {
class WebSocketConn;
}

namespace rizodiv {

class App;

// A token this close to expiry, or past it, is renewed before the next dial.
inline constexpr base::Duration kRefreshWithin = std::chrono::hours(48);
// The cloud connection is closed this long before its token expires...
inline constexpr base::Duration kRotateLead = std::chrono::hours(24);
// ...but never sooner than this after it opened.
inline constexpr base::Duration kRotateMinDelay = std::chrono::seconds(60);

// Renews the stored token when it is due. Every outcome is logged or written to
// the activity log; none is returned. Runs on the cloud lane's task.
void maybeRefreshToken(App& app);

// How long after `now` the connection of a token expiring at `exp` (Unix
// seconds) is closed for rotation.
base::Duration rotationDelay(base::TimePoint now, int64_t exp);
// Arms the rotation timer of one cloud connection: when it fires it writes the
// activity entry and closes `conn`'s network connection, which the lane loop
// sees as a drop. Cancel the handle when the connection ends.
base::TimerHandle armRotationTimer(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                                   const std::string& server, int64_t exp);

}  // namespace rizodiv
