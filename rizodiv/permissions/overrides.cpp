#include "rizodiv/permissions/overrides.h"

#include <mutex>
#include <shared_mutex>

#include "base/file_status.h"
#include "base/go_format.h"
#include "base/log.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/config.h"
#include "rizodiv/i18n.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::permissions {

namespace {

constexpr char kSessionExpiredKey[] = "login.err_session_expired";
constexpr char kUpdateInstalling[] = "Nimbrook Rizodiv is installing an update";
constexpr char kUpdateRestarting[] = "Nimbrook Rizodiv is restarting for an update";
constexpr char kInvalidDuration[] = "Durata invalida";
constexpr char kUnknownKind[] = "Categorie necunoscuta";

constexpr char kGrantedTitle[] = "Nimbrook Rizodiv — override acordat";
constexpr char kGrantedUnlimited[] = " fara limita de timp";
constexpr char kGrantedFor[] = "%s pentru %ds";
constexpr char kRevokedTitle[] = "Nimbrook Rizodiv — override revocat";
constexpr char kRevokedAllTitle[] = "Nimbrook Rizodiv";
constexpr char kRevokedAllBody[] = "Toate override-urile au fost revocate";
constexpr char kGestureReason[] = "grant_revoked";

std::shared_ptr<browser::browserController> browserOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.browser;
}

}  // namespace

std::shared_ptr<overrideState> overridesOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.overrides;
}

std::string GrantOverride(App& app, const std::string& kind, int64_t seconds) {
  // Both locks are only tried: a sign-in change or an update in progress wins,
  // and the page is told so rather than kept waiting.
  std::shared_lock signIn(app.grantSession, std::try_to_lock);
  if (!signIn.owns_lock() || app.grantsSignedOut) {
    return uiString(uiLang(app), kSessionExpiredKey);
  }
  std::shared_lock gate(app.updateGate, std::try_to_lock);
  if (!gate.owns_lock()) return kUpdateInstalling;
  {
    std::lock_guard lock(app.mu);
    if (app.installingUpdate) return kUpdateRestarting;
  }
  if (seconds <= 0 && seconds != kUnlimitedTotal) return kInvalidDuration;
  // Dynamic kinds belong to their own prompts; only the catalog is granted by hand.
  if (!isCatalogKind(kind)) return kUnknownKind;
  auto overrides = overridesOf(app);
  if (!overrides) return kUnknownKind;

  if (seconds > kMaxManualGrantSeconds) seconds = kMaxManualGrantSeconds;
  overrides->grantSeconds(kind, seconds);

  const std::string label = labelFor(kind);
  notifyOS(app, kGrantedTitle,
           seconds == kUnlimitedTotal ? label + kGrantedUnlimited
                                      : base::sprintf(kGrantedFor, label, seconds));
  emitOverridesEvent(app);
  return {};
}

void RevokeOverride(App& app, const std::string& kind) {
  if (auto overrides = overridesOf(app)) overrides->revoke(kind);
  if (kind == kKindBrowserControl || kind == kKindAll) {
    browser::CancelBrowserGestures(app, kGestureReason);
  }
  notifyOS(app, kRevokedTitle, labelFor(kind));
  emitOverridesEvent(app);
  if (auto controller = browserOf(app); controller && !browser::browserGrantActive(app)) {
    controller->Close();
  }
}

void RevokeAllOverrides(App& app) {
  if (auto overrides = overridesOf(app)) overrides->revokeAll();
  browser::CancelBrowserGestures(app, kGestureReason);
  notifyOS(app, kRevokedAllTitle, kRevokedAllBody);
  emitOverridesEvent(app);
  if (auto controller = browserOf(app)) controller->Close();
}

nlohmann::ordered_json ListOverrides(App& app) { return overridesView(app); }

nlohmann::ordered_json overridesView(App& app) {
  auto overrides = overridesOf(app);
  if (!overrides) return nlohmann::ordered_json::array();
  nlohmann::ordered_json list = overrides->snapshot();
  for (auto& entry : list) {
    const std::string kind = entry["kind"].get<std::string>();
    if (kind.starts_with(kKindPrefixAgent)) {
      entry["agent"] =
          agentDisplayName(app, kind.substr(std::string_view(kKindPrefixAgent).size()));
    }
  }
  return list;
}

void emitOverridesEvent(App& app) {
  if (!app.hasWindowContext()) return;
  emitUI(app, kEventOverrides, overridesView(app));
}

std::string grantsPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : base::joinPath(dir, kGrantsFileName);
}

void loadSavedGrants(App& app) {
  auto overrides = overridesOf(app);
  if (!overrides) return;
  const std::string path = grantsPath();
  auto [server, token] = account::serverAndToken(app);
  int restored = 0;
  if (!token.empty() && !path.empty()) {
    restored =
        overrides->restore(path, deployment::Current().NormalizeServer(server), app.clock->now());
  }
  if (!path.empty()) {
    App* a = &app;
    overrides->attachStore({path, [a] { return serverURL(*a); }});
  }
  if (restored > 0) {
    // A grant saved before the agent's audience was known may run longer than an
    // external agent may hold one.
    capExternalAgentGrants(app, app.clock->now());
    base::logf("grants: %d restored from before the restart", restored);
    emitOverridesEvent(app);
  }
}

}  // namespace rizodiv::permissions
