#include "rizodiv/account/device_signout.h"

#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/adoption.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/service_api.h"

namespace rizodiv::account {

namespace {

constexpr auto kRevokeTimeout = std::chrono::seconds(10);
constexpr size_t kRevokeAnswerShown = 256;

}  // namespace

void revokeDeviceToken(const std::string& server, const std::string& token) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = server + std::string(service::kDeviceSignOut);
  request.headers = {{"Authorization", "Bearer " + token}};
  auto response = nativeAuthDo(std::move(request), kRevokeTimeout);
  if (!response) {
    base::logf("sign-out: could not reach %s to revoke the token: %v", server, response.error());
    return;
  }
  if (response->status == 200) {
    base::logf("sign-out: token revoked on %s", server);
    return;
  }
  // Blanked whole before the cut, so no piece of the token is left in the log.
  std::string answer = redactTokenIn(response->body, token).substr(0, kRevokeAnswerShown);
  base::logf("sign-out: server refused the revoke (HTTP %d): %s", response->status,
             std::string(base::trimSpace(answer)));
}

std::string SignOut(App& app) {
  auto [server, token] = serverAndToken(app);
  if (!server.empty() && tokenKind(token) == kTokenDevice) revokeDeviceToken(server, token);
  {
    std::lock_guard lock(app.mu);
    app.agentHintApplied = false;
    app.deviceAgents.reset();
  }
  Logout(app);
  return "";
}

}  // namespace rizodiv::account
