// Which sign-in a connection or a website event belongs to. A connection carries
// the origin it was opened for; whatever it delivers is dropped once the sign-in
// has moved on.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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

// The same, taking the App mutex.
websiteEventOrigin captureWebsiteEventOrigin(App& app);
bool websiteEventOriginCurrent(App& app, const websiteEventOrigin& origin);
// The account key of the configured server and the current token.
std::string websiteEventsKey(App& app);

// What was fetched, seen and is still unread for one account.
struct websiteEventProgress {
  int64_t after = 0;
  std::vector<int64_t> seen;
  std::vector<nlohmann::json> unread;
  std::map<std::string, int64_t> resolved;
};
// "website-events.json": account key -> progress.
std::string websiteEventsPath();
std::map<std::string, websiteEventProgress> readWebsiteEventsProgress();
void writeWebsiteEventsProgress(const std::map<std::string, websiteEventProgress>& all);
// The event's id: a number with any fraction dropped, or a decimal text; else 0.
int64_t websiteEventID(const nlohmann::json& event);

// Fetches and delivers the events after the stored cursor.
void pollWebsiteEvents(App& app, const base::ContextPtr& ctx);
// Bound: the unread requests of the current account (null when none).
nlohmann::json WebsiteRequests(App& app);
// Bound: forgets the unread requests with `id`.
void DismissWebsiteRequest(App& app, int64_t id);
// Empties the unread requests of the current account.
void clearWebsiteNotifications(App& app);

// Delivers one website-approval event (a "device.website_policy" message of the
// cloud lane, or one event of a poll) fetched for `origin`: false only when
// `origin` is no longer the current sign-in (the portal watch is woken otherwise).
bool deliverWebsiteEventOrigin(App& app, const websiteEventOrigin& origin,
                               const nlohmann::json& msg);

}  // namespace rizodiv::account
