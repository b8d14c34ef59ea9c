// The in-app updater.
#pragma once

#include <functional>

#include "base/context.h"

namespace rizodiv {

class App;

class appUpdater {
 public:
  // Ends the updater's tasks.
  std::function<void()> cancel;
};

// Starts the updater with the start-up context.
void startUpdater(App& app, const base::ContextPtr& ctx);
// On page ready: confirms a just-installed update.
void confirmUpdatedStartup(App& app);

}  // namespace rizodiv
