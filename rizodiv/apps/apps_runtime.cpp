#include "rizodiv/apps/apps_runtime.h"

namespace rizodiv::apps {

// No local app can be installed yet, so there is nothing to launch, stop or own.
void appsRuntime::start(const base::ContextPtr& ctx) { (void)ctx; }
void appsRuntime::stopAll(base::Duration grace) { (void)grace; }
bool appsRuntime::ownsPort(int port) const {
  (void)port;
  return false;
}

std::shared_ptr<appsRuntime> newAppsRuntime(App* app) { return std::make_shared<appsRuntime>(app); }

}  // namespace rizodiv::apps
