#include "rizodiv/vault/vault_services.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/credentials.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::vault {
namespace {

LogExtras logExtrasFor(const permissions::grantRequester& who) {
  LogExtras extras;
  extras.requester = who;
  return extras;
}

}  // namespace

std::shared_ptr<vault> currentVault(App& app) {
  std::lock_guard lock(app.mu);
  return app.vault;
}

bool vaultAnnounced(App& app) {
  // The upstream call is not built yet, so a running vault serves no call.
  (void)app;
  return false;
}

void handleSecretHTTP(App& app, const std::shared_ptr<wsWriter>& writer, const nlohmann::json& cmd,
                      const laneSend& send) {
  (void)writer;
  const std::string id = base::jsonString(cmd, "id");
  auto refuse = [&](const char* code, const char* msg) {
    nlohmann::json answer = {
        {"type", msg::kFsResult}, {"id", id}, {"ok", false}, {"code", code}, {"error", msg}};
    auto encoded = base::dumpJson(answer);
    if (!encoded) {
      base::logf("vault: secret.http %s: answer not encoded: %v", id, encoded.error());
    } else if (send) {
      send(*encoded);
    }
  };
  const auto who = permissions::requesterFromCmd(cmd);

  if (fromLocalLane(cmd)) {
    refuse(kCodeLaneRefused, kMsgLaneRefused);
    addLogFullThumbWho(app, kActionSecretHTTP, "", kCodeLaneRefused, "", logExtrasFor(who));
    return;
  }
  // The upstream call is not built yet, so every command past the lane gate is
  // answered as on a computer without keys, running vault or not.
  refuse(kCodeVaultUnavailable, kMsgVaultUnavailable);
  addLogFullThumbWho(app, kActionSecretHTTP, "", kCodeVaultUnavailable, "", logExtrasFor(who));
}

void onVaultDelete(App& app, const nlohmann::json& msg) {
  const std::string secretID = base::jsonString(msg, "secret_id");
  if (!credTarget("delete", secretID)) {
    base::logf("vault: a vault.delete without a usable secret id was ignored");
    return;
  }
  // The vault never runs in this build, so there is no key to remove and
  // nothing to acknowledge.
  (void)app;
  base::logf("vault: vault.delete %s: this computer holds no keys", secretID);
}

std::string vaultServerOrigin(std::string_view server) {
  auto url = deployment::parseURL(deployment::Current().NormalizeServer(server));
  if (!url || url->hostname.empty()) return {};
  std::string scheme = url->scheme;
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if (scheme != "http" && scheme != "https") return {};
  std::string port = url->port;
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  std::string host;
  for (char c : url->hostname) host.push_back(base::asciiLower(c));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port;
}

}  // namespace rizodiv::vault
