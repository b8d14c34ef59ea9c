// Local apps as the shell sees them: started with the program, stopped at shutdown.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv {
class App;
}

namespace rizodiv::apps {

class appsRuntime {
 public:
  explicit appsRuntime(App* app) : app_(app) {}

  // Loads the registry and launches the enabled apps of the signed-in account.
  void start(const base::ContextPtr& ctx);
  // Stops every app, waiting up to `grace`, then kills the survivors.
  void stopAll(base::Duration grace);
  // True when an in-scope app holds `port`.
  bool ownsPort(int port) const;

 private:
  [[maybe_unused]] App* app_;
};

std::shared_ptr<appsRuntime> newAppsRuntime(App* app);

}  // namespace rizodiv::apps
