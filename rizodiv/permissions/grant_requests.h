// Raising the single pending permission prompt: the decision order, the prompt's
// lifetime and persistence, its dispatch to the window, the cloud, the page and
// the desktop, and the caller's wait for the answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

inline constexpr char kPolicyMarkPrefix[] = "policy:";
// The label of a prompt whose requester has none.
inline constexpr char kUnnamedAgentLabel[] = "An agent";

// What became of a request: approved, a prompt raised, and the prompt's id (or
// "policy:" and the privilege a policy refused, else empty).
struct grantOutcome {
  bool approved = false;
  bool prompted = false;
  std::string id;
};

// Asks for `kind` (with `also` extended by an approval). `wait` of zero or less
// does not wait. `cmd` may be null. Never call with `App::mu` held.
grantOutcome requestGrantPrompt(App& app, const std::string& kind,
                                const std::vector<std::string>& also, const std::string& detail,
                                base::Duration wait, const grantRequester& who,
                                const nlohmann::json* cmd,
                                const std::optional<appConsentInfo>& appInfo);
// The requester of `cmd`, completed from the fallback name and the agent's slug.
grantOutcome requestGrantFor(App& app, const std::string& kind, const std::string& fallbackName,
                             const std::string& detail, base::Duration wait,
                             const nlohmann::json& cmd);
grantOutcome requestGrantWith(App& app, const std::string& kind,
                              const std::vector<std::string>& also, const std::string& detail,
                              base::Duration wait, const grantRequester& who);
grantOutcome requestGrant(App& app, const std::string& kind, const std::string& name,
                          const std::string& detail, base::Duration wait);
// Raises a prompt without waiting and returns the reply fields of the outcome.
nlohmann::json promptForOverrideCommand(App& app, const std::string& kind, const std::string& label,
                                        const std::string& detail, const nlohmann::json& cmd);

// A random version-4 UUID, 36 lower-case characters.
std::string newGrantID();
// Whether `text` is a UUID in its 36-character text form (either case).
bool isUUID(const std::string& text);

// The durations offered for `kind`, in seconds.
std::vector<int64_t> grantOptions(const std::string& kind);
// The same, at most 3600 s for an external agent.
std::vector<int64_t> grantOptionsFor(const std::string& kind, const grantRequester& who);
// The highest risk of the prompt's kind and also-kinds; the earlier wins a tie.
std::string riskBand(const grantPrompt& prompt);
// The lifetime of a new prompt for `kind`.
base::Duration grantTTL(App& app, grantPromptState& state, const std::string& kind);
// Whole seconds until the pending prompt `id` expires, never below 0; -1 when it is
// persistent; 0 when no pending prompt has that id.
int64_t grantExpiresIn(App& app, const std::string& id);

// For browser_control only: sets the browser throttle's pending flag.
void markGrantPending(App& app, const std::string& kind, bool on);
// Shows the window, sends the question to the cloud, tells the page and the desktop.
void dispatchGrantPrompt(App& app, grantPromptState& state,
                         const std::shared_ptr<grantPrompt>& prompt);

// Whether a prompt for `kind` must wait; the caller holds the state's mutex and
// passes the browser throttle it read before (the App mutex is never taken under
// the state's).
bool grantCoolingDown(App& app, grantPromptState& state, browserPromptState& throttle,
                      const std::string& kind);
// Starts the cooldown an answer brings; the same rules for the caller.
void startGrantCooldown(App& app, grantPromptState& state, browserPromptState& throttle,
                        const std::string& kind, bool approve);
// The browser prompt throttle, made when missing; reads the App mutex.
std::shared_ptr<browserPromptState> browserThrottle(App& app);
void clearGrantCooldown(App& app, const std::string& kind);

// The kind an ordinary grant check stands for: a strict check for shell access
// and local-app ports, never for kinds that are asked for each time.
bool grantActive(App& app, const std::string& kind);

}  // namespace rizodiv::permissions
