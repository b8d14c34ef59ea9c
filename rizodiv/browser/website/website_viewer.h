// The person's own view of the agent's website sessions from this program's
// window, approved operation by operation by the service.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser::website {

inline constexpr char kCodeLocalViewUnavailable[] = "website_local_view_unavailable";

// One cached local-access answer of the service.
struct localWebsiteGrant {
  // The cloud web sign-in the answer belongs to.
  uint64_t generation = 0;
  base::TimePoint until{};
  nlohmann::json result;
};

// Made on first use and kept in the App's `localWebsite`.
class localWebsiteViewer {
 public:
  // Serialises the local view calls; guards grants.
  std::mutex mu;
  // By session id, ":" and lease.
  std::map<std::string, localWebsiteGrant> grants;
};

// Bound to the page: one operation ("frame", "claim", "input", "release",
// "close") of the person's live view of website session `sessionID`. Every
// outcome is a reply map with "ok" and, on refusal, "code".
nlohmann::json LocalWebsiteView(App& app, const std::string& origin, const std::string& sessionID,
                                const std::string& operation, const std::string& lease,
                                const nlohmann::json& input, double scale);

}  // namespace rizodiv::browser::website
