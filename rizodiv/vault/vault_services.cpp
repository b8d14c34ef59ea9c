#include "rizodiv/vault/vault_services.h"

#include "base/base64.h"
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
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_request.h"
#include "rizodiv/vault/vault_upstream.h"
#include "rizodiv/files/shell_scope.h"

namespace rizodiv::vault {
namespace {

constexpr auto kConsentWait = std::chrono::seconds(45);
// Room in an answer's text for what surrounds its data and id: the other fields.
constexpr size_t kAnswerFrameBytes = 512;

LogExtras logExtrasFor(const permissions::grantRequester& who) {
  LogExtras extras;
  extras.requester = who;
  return extras;
}

// Sends the text of one answer of the command `id`, or notes why there is none.
void sendAnswer(const laneSend& send, const std::string& id, base::Result<std::string> encoded,
                bool last) {
  if (!encoded) {
    base::logf("vault: secret.http %s: answer not encoded: %v", id, encoded.error());
    return;
  }
  if (!send) return;
  std::vector<std::string> one;
  one.push_back(std::move(*encoded));
  send(std::move(one), last);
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
    sendAnswer(send, id, base::dumpJson(answer), true);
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
  req.who = who;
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
  vaultAuditEntry entry = relaySecretHTTP(*v, ctx.get(), writer.get(), send, req, id);
  activity(entry.Host + entry.Path, entry.Outcome == "echo_redacted" ? "ok" : entry.Outcome, entry.Label);
}

vaultAuditEntry relaySecretHTTP(vault& v, const base::Context* ctx, wsWriter* writer,
                                const laneSend& send, const secretHTTPRequest& req,
                                const std::string& id) {
  auto reply = [&](nlohmann::json answer) {
    // Every answer but a stream's chunk (its first one carries the status)
    // ends the command.
    const bool last = base::jsonString(answer, "type") != msg::kSecretHTTPChunk;
    sendAnswer(send, id, encodeSecretHTTPAnswer(std::move(answer), id), last);
  };
  auto chunks = [&](std::span<const vaultChunk> batch) {
    if (!send) return;
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const vaultChunk& c : batch) texts.push_back(encodeSecretHTTPChunk(c.seq, c.data, id));
    send(std::move(texts), false);
  };
  auto room = [&]() -> bool { return writer == nullptr || writer->controlRoom(*ctx); };
  return serveSecretHTTP(v, ctx, reply, room, req, chunks);
}

base::Result<std::string> encodeSecretHTTPAnswer(nlohmann::json answer, const std::string& id) {
  answer["id"] = id;
  // A chunk's data is nearly all of its answer: the text gets its whole size at
  // once rather than growing (and copying) its way there.
  std::string encoded;
  if (auto data = answer.find("data_b64"); data != answer.end() && data->is_string()) {
    encoded.reserve(data->get_ref<const std::string&>().size() + id.size() + kAnswerFrameBytes);
  }
  if (auto done = base::dumpJsonTo(encoded, answer); !done) return std::unexpected(done.error());
  return encoded;
}

std::string encodeSecretHTTPChunk(int64_t seq, std::string_view data, const std::string& id) {
  // The fields in the order the JSON encoder writes an object's keys. Base64
  // text never needs escaping, so it is written in place rather than scanned.
  constexpr std::string_view kHead = R"({"data_b64":")";
  constexpr std::string_view kID = R"(","id":)";
  constexpr std::string_view kSeq = R"(,"seq":)";
  constexpr std::string_view kTail = R"(,"type":"secret.http.chunk"})";
  const std::string number = std::to_string(seq);
  std::string out;
  out.reserve(kHead.size() + base::base64EncodedSize(data.size()) + kID.size() + id.size() + 2 +
              kSeq.size() + number.size() + kTail.size());
  out += kHead;
  base::appendBase64(out, data);
  out += kID;
  base::appendJsonString(out, id);
  out += kSeq;
  out += number;
  out += kTail;
  return out;
}

std::pair<bool, bool> askVaultConsent(App& app, const vaultRecord& rec,
                                      const permissions::grantRequester& who, const std::string& host) {
  std::string detail = rec.Label + " \u2192 " + host;
  if (!rec.Scope.CompanyName.empty()) detail += " (" + rec.Scope.CompanyName + ")";
  auto outcome = permissions::requestGrantWith(app, permissions::kKindVaultUse, {}, detail,
                                               kConsentWait, who);
  if (outcome.prompted && !outcome.approved && !outcome.id.empty()) {
    // Closed as timed out when still open; an answered prompt is not touched.
    permissions::resolveGrant(app, outcome.id, false, false, 0, permissions::kViaTimeout, false);
  }
  return {outcome.approved && outcome.prompted, outcome.prompted};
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
