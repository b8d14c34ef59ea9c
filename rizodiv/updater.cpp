#include "rizodiv/updater.h"

#include <memory>

#include "rizodiv/app.h"

namespace rizodiv {

void startUpdater(App& app, const base::ContextPtr& ctx) {
  // The update feed is never asked in this build; the updater only exists so it can
  // be cancelled at shutdown like any other.
  auto [updaterCtx, cancel] = base::withCancel(ctx);
  (void)updaterCtx;
  auto u = std::make_shared<appUpdater>();
  u->cancel = [cancel] { cancel(); };
  std::lock_guard lock(app.mu);
  app.updater = u;
}

void confirmUpdatedStartup(App& app) { (void)app; }

}  // namespace rizodiv
