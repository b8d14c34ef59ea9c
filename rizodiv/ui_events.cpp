#include "rizodiv/ui_events.h"

#include "rizodiv/account/account.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/live_poke.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv {

UIEmitFn uiEmitter(App& app) {
  UIEmitFn sink;
  webhost::RuntimeContextPtr ctx;
  {
    std::lock_guard lock(app.mu);
    sink = app.uiEvent;
    ctx = app.ctx;
  }
  return [sink, ctx](const std::string& name, const nlohmann::ordered_json& payload) {
    if (sink) {
      sink(name, payload);
    } else if (ctx && ctx->frontend) {
      ctx->frontend->emitEvent(name, payload);
    }
  };
}

void emitUI(App& app, const std::string& name, const nlohmann::ordered_json& payload) {
  uiEmitter(app)(name, payload);
}

std::string effectiveStatusLocked(const App& app) {
  // An installed local lane counts as up: the lane is set while it is connected
  // and cleared when it drops.
  if (app.localLane) return kStatusConnected;
  return app.status;
}

void setStatus(App& app, const std::string& status) {
  std::string effective;
  Stats stats;
  webhost::RuntimeContextPtr window;
  std::shared_ptr<account::portalWatch> portal;
  std::shared_ptr<localrt::localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    app.status = status;
    if (status == kStatusConnected) app.connectedAt = app.clock->now();
    effective = effectiveStatusLocked(app);
    stats = windowStatsLocked(app);
    window = app.ctx;
    portal = app.portal;
    syncer = app.sync;
  }
  noteLivePokeState(app);
  // Each holds at most one pending wake, so these never block.
  if (portal) portal->wake.post();
  if (syncer) syncer->wake.post();
  // Both go straight to the window; the event sink is not consulted for them.
  if (window && window->frontend) {
    window->frontend->emitEvent(kEventStatus, effective);
    emitStats(app, window->frontend, stats);
  }
}

std::string GetStatus(App& app) {
  std::lock_guard lock(app.mu);
  return effectiveStatusLocked(app);
}

}  // namespace rizodiv
