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
#include "rizodiv/account/account.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_request.h"
#include "rizodiv/vault/vault_upstream.h"
#include "rizodiv/files/shell_scope.h"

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
  return currentVault(app) != nullptr;
}

void handleSecretHTTP(App& app, const std::shared_ptr<wsWriter>& writer, const nlohmann::json& cmd,
                      const laneSend& send) {
  const std::string id = base::jsonString(cmd, "id");
  auto refuse = [&](const std::string& code, const std::string& msg) {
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
  auto activity = [&](const std::string& path, const std::string& status, const std::string& detail) {
    addLogFullThumbWho(app, kActionSecretHTTP, path, status, detail, logExtrasFor(who));
  };

  if (fromLocalLane(cmd)) {
    refuse(kCodeLaneRefused, kMsgLaneRefused);
    activity("", kCodeLaneRefused, "");
    return;
  }
  auto v = currentVault(app);
  if (!v) {
    refuse(kCodeVaultUnavailable, kMsgVaultUnavailable);
    activity("", kCodeVaultUnavailable, "");
    return;
  }

  auto [req, refusal] = parseSecretHTTP(cmd);
  req.serverOrigin = writer && !writer->origin.empty()
                         ? writer->origin
                         : vaultServerOrigin(account::serverAndToken(app).first);
  if (!refusal && req.requester.kind != "agent") {
    refusal = vaultRefusal{"scope_mismatch", "only an agent's call may use a key held on this computer"};
  }
  if (!refusal && req.requester.audience != "internal" && req.requester.audience != "external") {
    refusal = vaultRefusal{"unknown_audience",
                           "only an agent whose audience this computer is told may use a key held "
                           "on this computer"};
  }
  auto audit = [&](const vaultRefusal& r, const std::optional<vaultRecord>& rec) {
    auto log = v->audit();
    if (!log) return;
    vaultAuditEntry e = newAuditEntry(v->now(), req);
    if (rec) e.Label = rec->Label;
    e.Outcome = "refused:" + r.Code;
    e.Detail = r.Msg;
    log->record(e);
  };
  if (refusal) {
    refuse(refusal->Code, refusal->Msg);
    audit(*refusal, std::nullopt);
    activity("", refusal->Code, refusal->Msg);
    return;
  }

  // The call runs as long as the lane connection it came on.
  base::ContextPtr ctx;
  if (writer && writer->shells) ctx = writer->shells->context();
  if (!ctx) ctx = base::background();
  auto reply = [&](nlohmann::json answer) {
    answer["id"] = id;
    auto encoded = base::dumpJson(answer);
    if (!encoded) {
      base::logf("vault: secret.http %s: answer not encoded: %v", id, encoded.error());
    } else if (send) {
      send(*encoded);
    }
  };
  const base::Context* callCtx = ctx.get();
  auto room = [&]() -> bool { return !writer || writer->controlRoom(*callCtx); };
  vaultAuditEntry entry = serveSecretHTTP(*v, callCtx, reply, room, req);
  activity(entry.Host + entry.Path, entry.Outcome == "echo_redacted" ? "ok" : entry.Outcome, entry.Label);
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
