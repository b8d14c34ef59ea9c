// The page's side of the override state: granting a catalog kind by hand, revoking
// one or all, the list of live overrides and the "overrides" event, and bringing
// the saved grants back at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

class overrideState;

inline constexpr char kEventOverrides[] = "overrides";
inline constexpr char kGrantsFileName[] = "grants.json";
// The longest grant a person can give by hand; -1 (no time limit) stays as it is.
inline constexpr int64_t kMaxManualGrantSeconds = 86400;

// The App's override state, taken under App::mu; none while the App has none.
std::shared_ptr<overrideState> overridesOf(App& app);

// Bound: grants the catalog kind `kind` for `seconds` (-1: no time limit, else
// capped at one day). "" on success, else the sentence to show.
std::string GrantOverride(App& app, const std::string& kind, int64_t seconds);
// Bound: revokes `kind`; closes the agent browser when no browser grant is left.
void RevokeOverride(App& app, const std::string& kind);
// Bound: revokes every override and closes the agent browser.
void RevokeAllOverrides(App& app);
// Bound: the live overrides (`overridesView`).
nlohmann::ordered_json ListOverrides(App& app);

// The snapshot of the override state, with "agent" (the remembered display name)
// on each "agent:" kind.
nlohmann::ordered_json overridesView(App& app);
// Emits "overrides" with `overridesView` once the window exists; before that
// nothing.
void emitOverridesEvent(App& app);

// The path of "grants.json" in the program's folder; "" when there is none.
std::string grantsPath();
// Start-up: restores the saved grants of the configured server when signed in,
// then saves every later change (and once now, which forgets the grants of a
// signed-out start).
void loadSavedGrants(App& app);

}  // namespace rizodiv::permissions
