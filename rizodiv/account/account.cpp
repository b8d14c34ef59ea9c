#include "rizodiv/account/account.h"

#include <optional>
#include <string>
#include <vector>

#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/localrt/local_runtime.h"

namespace rizodiv::account {

std::pair<std::string, std::string> serverAndToken(App& app) {
  std::lock_guard lock(app.mu);
  return {app.server, app.token};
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
