#include "rizodiv/account/account.h"

#include <optional>
#include <string>
#include <vector>

#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/localrt/local_runtime.h"

namespace rizodiv::account {

std::pair<std::string, std::string> portalWatch::target() const {
  std::lock_guard lock(mu_);
  return {mode_, reason_};
}

std::pair<std::string, std::string> serverAndToken(App& app) {
  std::lock_guard lock(app.mu);
  return {app.server, app.token};
}

void syncPortalSessionLocked(App& app) { (void)app; }

namespace {

constexpr auto kMediaOriginsLook = std::chrono::seconds(5);

// The origins whose pages may use the microphone: the configured service's (the cloud
// portal is served from it) and the local runtime's protected one.
std::vector<std::string> mediaOrigins(App& app) {
  std::lock_guard lock(app.mu);
  std::vector<std::string> origins;
  if (!app.server.empty()) origins.push_back(app.server);
  if (!app.protectedLocalOrigin.empty()) origins.push_back(app.protectedLocalOrigin);
  return origins;
}

}  // namespace

void watchPortal(App& app, const base::ContextPtr& ctx) {
  // The portal target stays "none" (offline) until the watch has a service to ask. The
  // window's microphone grant follows the portal origins all the same, so a change of
  // server or of the local runtime's origin moves it.
  std::optional<std::vector<std::string>> granted;
  for (;;) {
    auto origins = mediaOrigins(app);
    if (origins != granted) {
      if (auto window = app.windowContext(); window && window->frontend) {
        window->frontend->setMediaOrigins(origins);
        granted = std::move(origins);
      }
    }
    if (app.portal) {
      auto woke = app.portal->wake.waitFor(*ctx, *app.clock, kMediaOriginsLook);
      if (woke == base::WakeSignal::WaitResult::kContextDone) return;
    } else if (!base::sleepFor(*app.clock, *ctx, kMediaOriginsLook)) {
      return;
    }
  }
}

syncBracket beginSyncAccountChange(App& app, bool reset) {
  if (!app.sync) return {};
  return syncBracket(app.sync->beginAccountChange(reset));
}

void markCloudAckedRevoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                          bool revokeHangup) {
  std::lock_guard lock(app.mu);
  if (!conn || conn != app.conn) return;
  app.cloudAcked = true;
  app.revokeHangup = revokeHangup;
}

void onTaskNotice(App& app, const nlohmann::json& msg) {
  // The portal sidebar does not show task notices yet; a notice is dropped.
  (void)app;
  (void)msg;
}

nlohmann::json executeChatHistory(App& app, const base::ContextPtr& ctx,
                                  const nlohmann::json& cmd) {
  // Importing chat history needs the person's consent in the portal, which this
  // build cannot ask for yet: every read is refused rather than answered empty.
  (void)app;
  (void)ctx;
  (void)cmd;
  return {{"ok", false},
          {"code", "unsupported"},
          {"error", "Chat-history import is not available on this computer yet."}};
}

}  // namespace rizodiv::account
