// Access requests: an agent asks the person, with a reason, for one kind of access
// ("request_access") and later asks what became of it ("request_access_status").
// The replies are plain status maps with a "hint" written for the agent.
// handleRequestAccess and handleRequestAccessStatus are declared in gates.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/access_ledger.h"

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// The longest an access request or status request waits for the answer.
inline constexpr int64_t kMaxAccessWaitSeconds = 45;

// The requestable kind `text` names (trimmed, any case, aliases allowed), or none.
std::optional<std::string> resolveAccessKind(std::string_view text);
// The requestable kinds, sorted.
std::vector<std::string> accessKindNames();
// The wait "wait_s" asks for, between 0 and 45 s.
base::Duration accessWait(const nlohmann::json& cmd);
// "90 seconds", "2 minutes", "24 hours".
std::string humanSeconds(int64_t seconds);
std::string plural(int64_t count, std::string_view unit);

// The end of the grant that makes `kind` count as granted now, as Unix seconds.
std::optional<int64_t> grantExpiry(App& app, const std::string& kind);
// The status map of a ledger entry.
nlohmann::json accessResult(App& app, const accessEntry& entry);

}  // namespace rizodiv::permissions
