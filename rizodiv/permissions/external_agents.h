// External agents: agents of the service that talk to people outside the owner's
// company. They may use this computer only under an agent grant of at most one
// hour. This file holds the audience lookup, the test for such a grant, the
// capping of restored grants, and the wording and wait the agent gates share.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// The longest grant that opens this computer to an external agent.
inline constexpr int64_t kMaxExternalGrantSeconds = 3600;

// The agent's audience, from a program-wide cache that answers for 5 minutes and
// otherwise asks the local runtime; empty when nobody knows.
std::string agentAudience(App& app, const std::string& slug);
// Reads an agent's audience from the local runtime; empty on any failure. Until
// start-up installs the runtime's lookup and after shutdown, answers empty.
using audienceLookup = std::function<std::string(const std::string& slug)>;
void setLocalAgentAudienceLookup(audienceLookup lookup);
// Forgets every cached audience (tests start each case afresh).
void clearAgentAudienceCache();

// Whether `kind` is held now by a grant of 1 to 3600 seconds.
bool externalGrantActive(App& app, const std::string& kind);
// Drops restored grants of external agents that run without limit or longer than
// an hour, and brings the others' end within an hour of `now`.
void capExternalAgentGrants(App& app, base::TimePoint now);

// What a prompt for agent access says the agent wants to do.
std::string agentAccessDetail(const std::string& action);
// How long a gate waits for the person: "wait_budget_ms" (a number, truncated;
// out of the 64-bit range it is the smallest integer) within 0..60 s, 20 s when
// below 1 ms, never above `maximum` (60 s when it is below 1 ms).
base::Duration rizodivGrantBudget(const nlohmann::json& cmd, base::Duration maximum);

}  // namespace rizodiv::permissions
