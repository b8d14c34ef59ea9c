#include "rizodiv/ui_events.h"

#include "rizodiv/app.h"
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
  return [sink, ctx](const std::string& name, const nlohmann::json& payload) {
    if (sink) {
      sink(name, payload);
    } else if (ctx && ctx->frontend) {
      ctx->frontend->emitEvent(name, payload);
    }
  };
}

void emitUI(App& app, const std::string& name, const nlohmann::json& payload) {
  uiEmitter(app)(name, payload);
}

}  // namespace rizodiv
