#include "rizodiv/browser/browser_controller.h"

#include "rizodiv/app.h"
#include "rizodiv/permissions/override_state.h"

namespace rizodiv::browser {

void browserController::cancelGesture(const std::string& reason) {
  // No browser is ever launched by this build, so no gesture can be in flight.
  (void)reason;
}

void browserController::Close() {
  cancelGesture("browser closing");
  std::lock_guard lock(mu_);
  open_ = false;
}

bool browserController::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void CancelBrowserGestures(App& app, const std::string& reason) {
  std::shared_ptr<browserController> controller;
  {
    std::lock_guard lock(app.mu);
    controller = app.browser;
  }
  if (controller) controller->cancelGesture(reason);
}

bool browserGrantActive(App& app) {
  return app.overrides &&
         (app.overrides->isActive("browser_control") || app.overrides->isActive("browser_js"));
}

}  // namespace rizodiv::browser
