#include "rizodiv/permissions/grants.h"

#include <chrono>

#include "base/log.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::permissions {

void loadSavedGrants(App& app) {
  // No grant store is kept on this computer yet, so there is nothing to restore;
  // a fresh start begins with no grants in force.
  (void)app;
}

std::string pendingGrantPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/pending-approval.json";
}

void loadPendingGrant(App& app, const std::string& path) {
  // No prompt has been saved by this build, so there is none to restore; later
  // prompts are kept at `path`.
  auto grants = app.ensureGrants();
  std::lock_guard lock(grants->mu);
  grants->storePath = path;
}

void emitOverridesEvent(App& app) {
  if (!app.hasWindowContext()) return;
  nlohmann::json list = nlohmann::json::array();
  if (app.overrides) {
    for (const auto& [kind, expiry] : app.overrides->active()) {
      list.push_back(
          {{"kind", kind},
           {"expiresAt",
            std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count()}});
    }
  }
  emitUI(app, "overrides", list);
}

void notifyMac(App& app, const std::string& title, const std::string& body) {
  (void)app;
  notifyUserOpen(title, body, "");
}

}  // namespace rizodiv::permissions
