#include "rizodiv/permissions/external_agents.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/screen/args.h"

namespace rizodiv::permissions {

namespace {

constexpr base::Duration kAudienceFresh = std::chrono::minutes(5);
constexpr base::Duration kDefaultBudget = std::chrono::seconds(20);
constexpr base::Duration kMaxBudget = std::chrono::seconds(60);

struct audienceEntry {
  std::string audience;
  base::TimePoint at{};
};

struct audienceCache {
  // Guards entries and lookup; never held while the local runtime is asked.
  std::mutex mu;
  std::map<std::string, audienceEntry> entries;
  audienceLookup lookup;
};

audienceCache& cache() {
  static audienceCache* c = new audienceCache();
  return *c;
}

}  // namespace

void setLocalAgentAudienceLookup(audienceLookup lookup) {
  std::lock_guard lock(cache().mu);
  cache().lookup = std::move(lookup);
}

void clearAgentAudienceCache() {
  std::lock_guard lock(cache().mu);
  cache().entries.clear();
}

std::string agentAudience(App& app, const std::string& slug) {
  const base::TimePoint now = app.clock->now();
  audienceLookup lookup;
  {
    std::lock_guard lock(cache().mu);
    auto it = cache().entries.find(slug);
    if (it != cache().entries.end() && now - it->second.at < kAudienceFresh) {
      return it->second.audience;
    }
    lookup = cache().lookup;
  }
  std::string audience = lookup ? lookup(slug) : std::string();
  std::lock_guard lock(cache().mu);
  cache().entries[slug] = audienceEntry{audience, app.clock->now()};
  return audience;
}

bool externalGrantActive(App& app, const std::string& kind) {
  auto overrides = overridesOf(app);
  if (!overrides) return false;
  auto held = overrides->held(kind);
  if (!held) return false;
  return held->expiresAt > unixSeconds(app.clock->now()) && held->totalSeconds >= 1 &&
         held->totalSeconds <= kMaxExternalGrantSeconds;
}

void capExternalAgentGrants(App& app, base::TimePoint now) {
  auto overrides = overridesOf(app);
  if (!overrides) return;
  std::vector<std::string> kinds;
  for (const auto& [kind, expiry] : overrides->active()) {
    if (kind.starts_with(kKindPrefixAgent)) kinds.push_back(kind);
  }
  const base::TimePoint cap = now + std::chrono::hours(1);
  for (const auto& kind : kinds) {
    const std::string slug = kind.substr(std::string_view(kKindPrefixAgent).size());
    if (agentAudience(app, slug) != kAudienceExternal) continue;
    auto held = overrides->held(kind);
    if (!held) continue;
    if (held->totalSeconds == kUnlimitedTotal || held->totalSeconds > kMaxExternalGrantSeconds) {
      overrides->revoke(kind);
      base::logf(
          "grants: %s is an external agent; its restored grant ran longer than an hour and was "
          "dropped",
          slug);
    } else if (held->expiresAt > unixSeconds(cap)) {
      overrides->grant(kind, cap, held->totalSeconds);
      base::logf("grants: %s is an external agent; its restored grant now ends within the hour",
                 slug);
    }
  }
}

std::string agentAccessDetail(const std::string& action) {
  if (action.starts_with("rizodiv_")) return "see the screen, mouse and keyboard";
  if (action.starts_with("local_browser_") || action.starts_with("website_") ||
      action == "request_browser_control" || action == "open_in_browser") {
    return "use the browser";
  }
  if (action == "request_access" || action == "request_access_status") {
    return "ask for more access to this computer";
  }
  if (action == "local_http") return "reach apps running on this computer";
  if (action.starts_with("app_")) return "see the apps installed on this computer";
  if (action == "exec") return "run commands in the shared folders";
  if (action == "write_file" || action == "delete" || action == "mkdir" ||
      action == "patch_transaction") {
    return "change files in the shared folders";
  }
  return "read files in the shared folders";
}

base::Duration rizodivGrantBudget(const nlohmann::json& cmd, base::Duration maximum) {
  // Read as every desktop argument is: a number out of the 64-bit range is the
  // smallest integer, so it asks for no wait of its own.
  int64_t ms = screen::clampInt(screen::intArg(cmd, "wait_budget_ms", 0), 0, 60000);
  base::Duration budget = ms < 1 ? kDefaultBudget : std::chrono::milliseconds(ms);
  base::Duration most = maximum < std::chrono::milliseconds(1) ? kMaxBudget : maximum;
  return std::min(budget, most);
}

}  // namespace rizodiv::permissions
