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
  return {app.server, app.token.str()};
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

}  // namespace rizodiv::account
