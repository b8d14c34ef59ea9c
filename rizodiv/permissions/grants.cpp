#include "rizodiv/permissions/grants.h"

#include "base/log.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::permissions {

std::string pendingGrantPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/pending-approval.json";
}

void notifyMac(App& app, const std::string& title, const std::string& body) {
  (void)app;
  notifyUserOpen(title, body, "");
}

}  // namespace rizodiv::permissions
