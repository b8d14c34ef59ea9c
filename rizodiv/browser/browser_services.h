// What the lanes, the grant machinery and the sign-in ask of the agent browser:
// the entry of browser and website commands, opening content in the person's own
// browser, the browser-control prompt with its label and target, and the public
// address the service last saw this computer at.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {

inline constexpr char kGrantBrowserControl[] = "browser_control";
inline constexpr char kDefaultAgentLabel[] = "An agent";

// Runs one "local_browser_" or "website_" command in the lane command's context;
// every outcome is a reply map.
nlohmann::json executeBrowserInContext(App& app, const base::ContextPtr& ctx,
                                       const nlohmann::json& cmd);

// Runs one "open_in_browser" command after the target and the agent's consent
// are checked; every outcome is a reply map.
nlohmann::json openInBrowserConsented(App& app, const nlohmann::json& cmd);

struct browserPermission {
  bool granted = false;
  // A prompt was shown to the person.
  bool prompted = false;
  // The prompt's id, or the mark of a policy that forbids asking.
  std::string id;
};

// Asks the person for the "browser_control" grant for `label` and `targetURL`,
// waiting for the answer or the prompt's time limit. `cmd` names the requester
// when given.
browserPermission requestBrowserPermissionFor(App& app, const std::string& label,
                                              const std::string& targetURL,
                                              const nlohmann::json* cmd);

// Who asks, for prompts: the requesting agent's slug, else the command's
// "agent_id", else `fallback`, else "An agent". Never empty.
std::string browserAgentLabel(const nlohmann::json& cmd, const std::string& fallback);

// The page a browser command is about: its "url", else the agent browser's
// current page, else empty. Never launches a browser.
std::string browserTargetURL(App& app, const nlohmann::json& cmd);

// The public address the service last saw this computer connect from; empty
// before the service has named one. Safe from any thread.
std::string currentOffloadObservedIP();
// Replaces that address (the device-bindings push does this).
void setOffloadObservedIP(const std::string& ip);

}  // namespace rizodiv::browser
