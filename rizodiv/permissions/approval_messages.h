// The prompt's two views (the cloud's "device.approval_request" and the page's
// payload) and the messages exchanged with the cloud about prompts and the
// owner's privilege policy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "rizodiv/permissions/grant_prompt.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

inline constexpr char kEventPermissionRequest[] = "grant:permission_request";
inline constexpr char kEventPermissionClosed[] = "grant:permission_closed";

// Queues "device.approval_request" on the cloud lane when it is up, then marks the
// prompt as sent.
void emitApprovalRequest(App& app, grantPrompt& prompt);
// The page's view of a prompt.
nlohmann::ordered_json grantPromptPayload(const grantPrompt& prompt);
// The app install fields, the same in both views.
void addAppPromptFields(nlohmann::json& out, const appConsentInfo& info);
void addAppPromptFields(nlohmann::ordered_json& out, const appConsentInfo& info);
// Tells the cloud how a prompt it was sent ended. `seconds` -1 goes out as null.
void emitApprovalResolved(App& app, const grantPrompt& prompt, bool approve, int64_t seconds,
                          const std::string& via, bool resumeRequired);
// Asks the cloud which privileges the owner blocked for `who`, waiting at most 5 s.
policyQueryResult cloudPrivilegePolicy(App& app, const grantRequester& who);
// Queues a message on the cloud lane; false when it is down or the text could not
// be encoded.
bool sendToCloud(App& app, const nlohmann::json& message);

}  // namespace rizodiv::permissions
