// What the shell, the lanes and the sign-in ask of the permission prompt machinery:
// answers from the cloud, the end of a grant session, the reply fields of a refused
// command, notifications, and what the device view says about agents here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace rizodiv {
class App;
class wsWriter;
}  // namespace rizodiv

namespace rizodiv::permissions {

// The code of a request the owner disabled further requests for.
inline constexpr char kCodeRequestForbidden[] = "request_forbidden";

struct grantPrompt;
class overrideState;

inline constexpr char kViaLocal[] = "local";
inline constexpr char kViaMobile[] = "mobile";
inline constexpr char kViaTimeout[] = "timeout";

// Answers the pending prompt with `id`; true when this call answered it. Every way
// a prompt ends goes through here. Never call with the prompt state's mutex held.
bool resolveGrant(App& app, const std::string& id, bool approve, bool remembered, int64_t seconds,
                  const std::string& via, bool resumeRequired);

// The page's answers. `seconds`: an offered duration, -1 for no time limit, 0 to
// deny. The verified and remember forms return "" on success, else "offline",
// "unavailable", "busy", "failed" or "uncertain".
void RespondGrantPrompt(App& app, const std::string& id, int64_t seconds);
std::string RespondGrantPromptVerified(App& app, const std::string& id, int64_t seconds);
std::string RespondGrantPromptRemember(App& app, const std::string& id);
// The page's view of the pending prompt, or an empty map.
nlohmann::ordered_json PendingGrantPrompt(App& app);

// The pending prompt `id` needs the cloud's authorisation before it may be approved.
bool approvalNeedsServer(App& app, const std::string& id);
// Ends an uncertain remember-denial of `id` and applies a held phone approval.
void releaseRememberApproval(App& app, const std::string& id);
// The kind of the pending prompt when its id is `id`, else "".
std::string pendingGrantKind(App& app, const std::string& id);
// The pending prompt `id` is an app install whose list was cut for the phone.
bool pendingAppInstallNotShownInFull(App& app, const std::string& id);
// The granted seconds of an approval of `prompt` given as `seconds` via `via`.
int64_t normaliseGrantSeconds(const grantPrompt& prompt, int64_t seconds, const std::string& via);

// Cloud messages handed to the prompt or query waiting on their "id".
void onApprovalResponse(App& app, const nlohmann::json& msg);
void onRememberDenialResult(App& app, const nlohmann::json& msg);
void onPrivilegePolicyResult(App& app, const nlohmann::json& msg);
void onAuthorizeApprovalResult(App& app, const nlohmann::json& msg);

// The "device.approval_request" map of a prompt; the hello sends it as
// "pending_approval".
nlohmann::json approvalRequestPayload(const grantPrompt& prompt);

// Ends the grant session of the current sign-in. The caller write-holds the
// sign-in lock (`App::grantSession`) and does not hold `App::mu`.
void clearGrantSessionLocked(App& app);
// Removes every grant from `state`.
void revokeAllGrants(overrideState& state, base::TimePoint now);

// The refusal reply of a file or shell command that hit a shield of `kind`.
nlohmann::json refuseNotGrantedCommand(App& app, const std::string& kind,
                                       const std::string& agentLabel, const std::string& subject,
                                       const std::string& reason, const nlohmann::json& cmd);
// The prompt fields of a reply, given whether a prompt was raised and its id (or
// the refusal mark "policy:" + privilege).
nlohmann::json grantExtra(App& app, bool prompted, const std::string& id);
// The label of the agent behind a command.
std::string agentLabelFor(App& app, const nlohmann::json& cmd);

// Shows a notification through the prompt machinery's notifier.
void notifyOS(App& app, const std::string& title, const std::string& body);
// Shows a notification unless the build is quiet. A click on a notice with an open
// target hands the target to the notice opener.
void notifyUserOpen(const std::string& title, const std::string& body,
                    const std::string& openTarget);
// What opens a clicked notice's target: set while the program runs; before start-up
// and after shutdown a click opens nothing.
using NoticeOpener = std::function<void(const std::string& openTarget)>;
void setNoticeOpener(NoticeOpener opener);
// What `notifyUserOpen` does, given the build's quiet switch and the platform
// notifier: nothing when the switch is exactly "1", else `show` with the texts of
// `notificationText`.
using NotificationSink = std::function<void(const std::string& title, const std::string& body)>;
void notifyUserOpenWith(std::string_view quietSwitch, const std::string& title,
                        const std::string& body, const NotificationSink& show);

struct NotificationText {
  std::string title;
  std::string body;
};
// The texts `notifyUserOpen` shows: a default title, a body cut to fit, one line.
NotificationText notificationText(std::string_view title, std::string_view body);
// Control characters (below 32, and 127) become spaces.
std::string flattenForNotification(std::string_view text);

// Whether agents may run shell commands: the unrestricted-shell setting, or a
// grant of exactly "shell_access".
bool shellOpen(App& app);

// The string of the current language for `key`, else `fallback`.
std::string grantString(const std::string& key, const std::string& fallback);

// One agent of the device view, as the gates remember it.
struct computerAgentEntry {
  std::string slug;
  std::string name;
  // "active" when the agent is placed on this computer.
  std::string here;
};
// Remembers the agents of a device view; answers whether the list of agents active
// here changed. A view with an error changes nothing. The caller holds `App::mu`.
bool rememberComputerAgentsLocked(App& app, const std::string& viewError,
                                  const std::vector<computerAgentEntry>& agents);

}  // namespace rizodiv::permissions
