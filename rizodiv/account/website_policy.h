// Whether this installation may show the service's web application: the policy
// the service keeps per installation, fetched and cached here, the one gate every
// website-facing feature asks, the access request, the installation-scoped web
// session of the portal frame, and the queue of web-session tokens the service
// must still invalidate.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// The page event that carries the website policy.
inline constexpr char kEventWebsitePolicy[] = "website:policy";

struct cloudWebSession;

struct WebsitePolicyView {
  std::string errorCode;
  bool submitted = false;
  std::string name;
  std::string description;
  std::string deviceID;
  std::string role;
  int64_t version = 0;
  std::string approvalStatus;
  std::string requestedRole;
  bool allowed = false;
  std::string approvalURL;
  std::string error;
};

bool operator==(const WebsitePolicyView& a, const WebsitePolicyView& b);

// The page's and the service's form (the same keys).
nlohmann::ordered_json toJson(const WebsitePolicyView& view);
// An answer of the service; keys it does not know are ignored, a known key of the
// wrong type refuses the answer.
base::Result<WebsitePolicyView> websitePolicyFromWire(const nlohmann::json& wire);

inline constexpr char kWebsiteSignInFirst[] = "Sign in to Nimbrook Rizodiv first.";
inline constexpr char kUseAccountTokenError[] =
    "This token signs in one agent only. Sign in through your browser or use a "
    "whole-computer token to request Zodadore Zavo access.";
inline constexpr char kChooseRoleError[] = "Choose assigned_agents or full_access.";
inline constexpr char kScopedNoAnswer[] = "Nimbrook did not answer in time. Please try again.";
inline constexpr char kScopedNotApproved[] =
    "The account owner must approve website access for this installation in Nimbrook's "
    "normal web interface.";
inline constexpr char kScopedNotScoped[] =
    "The server did not return an installation-scoped website session.";

// The gate. Open only for an approved, allowed policy with a role that shows the
// website and a known installation, applied less than 20 s ago (360 s while the
// current, acknowledged cloud socket announces that the service pushes
// revocations). The caller holds the App mutex.
bool websiteAllowedLocked(const App& app);

// One call of the service's website-approval API at `server` with `token`; `out`
// (when given) receives the decoded answer. A GET that got no answer is tried
// once more.
base::Status websiteRequestAt(const base::ContextPtr& ctx, const std::string& server,
                              const std::string& token, const std::string& method,
                              const std::string& path, const std::string& body,
                              nlohmann::json* out);
// `value` escaped as one path segment of a request to the service.
std::string websitePathSegment(std::string_view value);
// The same with the configured server and the current token.
base::Status websiteRequest(App& app, const base::ContextPtr& ctx, const std::string& method,
                            const std::string& path, const std::string& body,
                            nlohmann::json* out);

// Fetches, applies and answers the policy; drops a web session the policy no
// longer covers.
WebsitePolicyView refreshWebsitePolicy(App& app, const base::ContextPtr& ctx);
// Bound methods.
WebsitePolicyView WebsitePolicy(App& app);
WebsitePolicyView RequestWebsiteAccess(App& app, const std::string& role);
void OpenWebsiteApproval(App& app, const std::string& deviceID);
// The service page where `deviceID` is reviewed.
std::string websiteApprovalURL(const std::string& server, const std::string& deviceID);

// The installation-scoped web session for the portal frame: the stored one while
// it still fits, else a new one from the service (not stored here).
base::Result<std::shared_ptr<cloudWebSession>> scopedCloudWeb(App& app,
                                                              const base::ContextPtr& ctx);

// The installation claims of a web-session token: ("", 0) when it has none.
std::pair<std::string, int64_t> rizodivWebClaims(std::string_view token);

// The retirement queue ("website-session-retirement.json").
struct quarantinedWebsiteToken {
  std::string server;
  std::string token;
};
std::string websiteRetirementPath();
std::vector<quarantinedWebsiteToken> loadWebsiteRetirements();
void saveWebsiteRetirements(const std::vector<quarantinedWebsiteToken>& queue);
void queueWebsiteRetirement(const std::string& server, const std::string& token);
void retireWebsiteTokens(App& app, const base::ContextPtr& ctx,
                         const std::vector<std::string>& tokens);
// Sends at most eight queued tokens of the current server and account.
void retryWebsiteRetirements(App& app, const base::ContextPtr& ctx);
// The stored web session when it is not installation-scoped; nothing otherwise.
// Only reads the file.
std::optional<quarantinedWebsiteToken> storedUnscopedWebsiteSession();
// Queues and removes a stored web session that is not installation-scoped.
void quarantineStoredWebsiteSession();
// The same, then retries the queue.
void retireStoredWebsiteSession(App& app, const base::ContextPtr& ctx);

// Closes website access for a "revoked" or "denied" event of this installation
// that is not older than the stored policy.
void closeWebsiteForRevocation(App& app, const nlohmann::json& event);

// True when the error that ended a lane is a network failure (a failed or timed-out
// connection), not the peer's websocket close; null gives false.
bool laneDropIsNetwork(const base::Error* err);

// "website-installation.json": the installation last seen on a server.
std::string websiteInstallationPath();

}  // namespace rizodiv::account
