// The gates every command passes before it runs: the external-agent gate (both
// lanes) and the agent-access gate (local lane), the check a structured patch runs
// before each step, access requests, and the test for commands that must not
// raise a prompt.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// The code of a refusal that needs a grant no one can be asked for.
inline constexpr char kCodeNoPrompt[] = "grant_required_no_prompt";

// None when the command may run, else the refusal map ("ok" false, "code", "error").
// It may write the requester's audience into `cmd`.
std::optional<nlohmann::json> externalAgentGate(App& app, nlohmann::json& cmd);
// The gate of the local lane: none when the command may run, else the refusal map.
std::optional<nlohmann::json> agentAccessGate(App& app, const nlohmann::json& cmd);
// What an agent-access prompt says the command wants; a "local_http" command
// names its port and the local service declared on it.
std::string agentAccessCommandDetail(App& app, const std::string& action,
                                     const nlohmann::json& cmd);
// The check a structured patch runs before each step; empty when the command needs
// none (cloud lane, or a person).
std::function<base::Status()> patchAgentCheck(App& app, const nlohmann::json& cmd);

// The replies of "request_access" and "request_access_status".
nlohmann::json handleRequestAccess(App& app, const nlohmann::json& cmd);
nlohmann::json handleRequestAccessStatus(App& app, const nlohmann::json& cmd);

// True when the command must not raise a permission prompt: "no_prompt" true, the
// offload lane, or a discovery call to a local MCP server.
bool noPromptRequested(const nlohmann::json& cmd);

// Whether `slug` is one of the agents active on this computer.
bool agentListedHere(App& app, const std::string& slug);
// The remembered display name of `slug`, else the slug itself.
std::string agentDisplayName(App& app, const std::string& slug);

}  // namespace rizodiv::permissions
