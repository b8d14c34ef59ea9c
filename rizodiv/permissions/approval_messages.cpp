#include "rizodiv/permissions/approval_messages.h"

#include <chrono>
#include <mutex>

#include "base/json.h"
#include "platform/machine_id.h"
#include "rizodiv/app.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::permissions {

namespace {

constexpr base::Duration kPolicyWait = std::chrono::seconds(5);
constexpr char kInstallLabelPrefix[] = "Install app: ";
// The zero instant as Unix seconds: what a persistent prompt's expiry reads as.
constexpr int64_t kZeroInstantUnix = -62135596800;

bool persistentPrompt(const grantPrompt& p) { return p.expiresAt == base::TimePoint{}; }

std::string promptLabel(const grantPrompt& p) {
  if (p.app && !p.app->name.empty()) return kInstallLabelPrefix + p.app->name;
  return labelFor(p.kind);
}

// Whether the window may grant without a time limit.
bool localUnlimited(const grantPrompt& p) {
  return p.kind != kKindVaultUse && !p.app && !p.who.External();
}

// What the phone and the window both show of a prompt, in the page's order; each
// adds its own fields after these.
template <typename Json>
Json promptDescription(const grantPrompt& p, Json options) {
  return Json{
      {"id", p.id},
      {"kind", p.kind},
      {"label", promptLabel(p)},
      {"risk", riskBand(p)},
      {"agent", p.agent},
      {"hostname", platform::hostName()},
      {"detail", p.detail},
      {"options", std::move(options)},
  };
}

template <typename Json>
void addAppFields(Json& out, const appConsentInfo& info) {
  Json rows = Json::array();
  if (info.rows.is_array()) {
    for (const auto& row : info.rows) rows.push_back(Json(row));
  }
  out["consent_only"] = true;
  out["permissions"] = std::move(rows);
  out["app"] = {{"slug", info.slug}, {"name", info.name}, {"version", info.version}};
  out["sandboxed"] = info.sandboxed;
  out["phoneApprovalUnavailable"] = info.DetailCut;
}

std::shared_ptr<wsWriter> openWriter(App& app) {
  auto writer = currentWriter(app);
  if (!writer || writer->isClosed()) return nullptr;
  return writer;
}

}  // namespace

void addAppPromptFields(nlohmann::json& out, const appConsentInfo& info) {
  addAppFields(out, info);
}
void addAppPromptFields(nlohmann::ordered_json& out, const appConsentInfo& info) {
  addAppFields(out, info);
}

bool sendToCloud(App& app, const nlohmann::json& message) {
  auto writer = currentWriter(app);
  if (!writer) return false;
  std::string bytes;
  try {
    bytes = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  writer->sendControl(std::move(bytes));
  return true;
}

nlohmann::json approvalRequestPayload(const grantPrompt& prompt) {
  const bool persistent = persistentPrompt(prompt);
  int64_t ttl = 1;
  if (!persistent) {
    ttl = std::chrono::duration_cast<std::chrono::seconds>(prompt.expiresAt - prompt.createdAt)
              .count();
    ttl = std::max<int64_t>(ttl, 1);
  }
  nlohmann::json options = nlohmann::json::array();
  if (prompt.kind != kKindVaultUse && !(prompt.app && prompt.app->DetailCut)) {
    for (int64_t o : prompt.options) options.push_back(o);
  }
  nlohmann::json payload = promptDescription(prompt, std::move(options));
  payload["type"] = msg::kApprovalRequest;
  payload["ttl_s"] = ttl;
  payload["local_unlimited"] = localUnlimited(prompt);
  if (persistent) payload["persistent"] = true;
  if (!prompt.also.empty()) payload["also"] = prompt.also;
  if (prompt.app) addAppFields(payload, *prompt.app);
  if (!prompt.who.empty()) {
    const grantRequester& w = prompt.who;
    payload["requester"] = {
        {"kind", w.Kind},
        {"agent_slug", w.AgentSlug},
        {"agent_id", w.AgentID},
        {"company_id", w.CompanyID},
        {"name", w.Name},
        {"purpose", w.Purpose},
        {"conversation_id", w.ConversationID},
        {"conversation_title", w.ConversationTitle},
        {"audience", w.Audience},
    };
  }
  return payload;
}

nlohmann::ordered_json grantPromptPayload(const grantPrompt& prompt) {
  const bool persistent = persistentPrompt(prompt);
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (int64_t o : prompt.options) options.push_back(o);
  const int64_t expiresAt =
      persistent
          ? kZeroInstantUnix
          : std::chrono::duration_cast<std::chrono::seconds>(prompt.expiresAt.time_since_epoch())
                .count();
  nlohmann::ordered_json payload = promptDescription(prompt, std::move(options));
  payload["unlimited"] = localUnlimited(prompt);
  payload["expires_at"] = expiresAt;
  payload["purpose"] = prompt.who.Purpose;
  payload["requester_kind"] =
      prompt.who.Kind.empty() ? std::string(kRequesterKindAgent) : prompt.who.Kind;
  payload["conversation"] = prompt.who.ConversationTitle;
  payload["external"] = prompt.who.External();
  if (persistent) payload["persistent"] = true;
  if (prompt.policyServer && prompt.remoteSent.load() && !prompt.app &&
      !localAppPort(prompt.kind)) {
    payload["can_remember_refusal"] = true;
    payload["privilege_kind"] = promptPrivilege(prompt.kind, prompt.also);
  }
  if (prompt.app) addAppFields(payload, *prompt.app);
  return payload;
}

void emitApprovalRequest(App& app, grantPrompt& prompt) {
  if (sendToCloud(app, approvalRequestPayload(prompt))) prompt.remoteSent.store(true);
}

void emitApprovalResolved(App& app, const grantPrompt& prompt, bool approve, int64_t seconds,
                          const std::string& via, bool resumeRequired) {
  if (!prompt.remoteSent.load()) return;
  nlohmann::json message = {
      {"type", msg::kApprovalResolved},
      {"id", prompt.id},
      {"approved", approve},
      {"via", via},
      {"seconds", seconds == -1 ? nlohmann::json(nullptr) : nlohmann::json(seconds)},
      {"resume_required", resumeRequired},
  };
  sendToCloud(app, message);
}

policyQueryResult cloudPrivilegePolicy(App& app, const grantRequester& who) {
  if (!app.policyReady.load() || who.AgentID.empty() || who.CompanyID.empty() ||
      who.AgentSlug.empty() || !openWriter(app)) {
    return {};
  }
  auto state = app.ensureGrants();
  const std::string id = newGrantID();
  auto slot = std::make_shared<oneSlot<policyQueryResult>>();
  {
    std::lock_guard lock(state->mu);
    state->policyQueries[id] = slot;
  }
  std::optional<policyQueryResult> result;
  if (sendToCloud(app, {{"type", msg::kPrivilegePolicyQuery},
                        {"id", id},
                        {"agent_id", who.AgentID},
                        {"company_id", who.CompanyID},
                        {"agent_slug", who.AgentSlug}})) {
    result = slot->waitFor(*app.clock, kPolicyWait);
  }
  {
    std::lock_guard lock(state->mu);
    auto it = state->policyQueries.find(id);
    if (it != state->policyQueries.end() && it->second == slot) state->policyQueries.erase(it);
  }
  return result.value_or(policyQueryResult{});
}

void onPrivilegePolicyResult(App& app, const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  const std::string id = base::jsonString(msg, "id");
  policyQueryResult result;
  auto list = msg.find("blocked_privileges");
  result.ok = base::jsonBool(msg, "ok") && list != msg.end() && list->is_array();
  if (result.ok) {
    for (const auto& entry : *list) {
      if (entry.is_string()) result.blocked.push_back(entry.get<std::string>());
    }
  }
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  auto it = state->policyQueries.find(id);
  if (it != state->policyQueries.end()) it->second->offer(std::move(result));
}

}  // namespace rizodiv::permissions
