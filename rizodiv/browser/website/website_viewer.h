// The person's viewer of the agent's website session: pictures of the page, a
// short lease under which the person operates it instead of the agent, and the
// same from this program's own window, approved operation by operation by the
// service.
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

namespace rizodiv::browser {
class browserController;
}

namespace rizodiv::browser::website {

// A lease never reaches further than this past the current whole second.
inline constexpr int64_t kViewerLeaseSeconds = 35;
// The largest picture a frame answers.
inline constexpr size_t kViewerImageLimit = 4'000'000;

// A person holds the viewer lease now. The caller holds the website lock.
bool viewerHeld(const browserController& c);
// The frame's image scale: "scale" when a finite number above 1, at most 2; else 1.
double websiteViewerScale(const nlohmann::json& cmd);
// One "website_viewer" command ("frame", "claim", "input", "release" or
// "close"); the caller holds the website lock and has checked the grant.
nlohmann::json websiteViewer(App& app, const nlohmann::json& cmd);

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

// The service's local-access answer lets a burst of input on `lease` go
// without asking again: "controlling" and "input_batch" true and "lease_until"
// after the current whole second.
bool localWebsiteInputGrant(const nlohmann::json& answer, const std::string& lease,
                            base::TimePoint now);

// Bound to the page: one operation ("frame", "claim", "input", "release",
// "close") of the person's live view of website session `sessionID`. Every
// outcome is a reply map with "ok" and, on refusal, "code".
nlohmann::json LocalWebsiteView(App& app, const std::string& origin, const std::string& sessionID,
                                const std::string& operation, const std::string& lease,
                                const nlohmann::json& input, double scale);

}  // namespace rizodiv::browser::website
