#include "rizodiv/permissions/prompt_store.h"

#include <mutex>
#include <optional>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/grants.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/private_json.h"
#include "rizodiv/permissions/redaction.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

namespace {

constexpr char kNoSignInError[] = "pending request has no sign-in";
constexpr char kNoStoreError[] = "pending request store is unavailable";
constexpr size_t kMaxStoreBytes = 1 << 20;

nlohmann::ordered_json requesterJson(const grantRequester& w) {
  return {{"AgentID", w.AgentID},
          {"CompanyID", w.CompanyID},
          {"BlockedPrivileges", w.BlockedPrivileges},
          {"Kind", w.Kind},
          {"AgentSlug", w.AgentSlug},
          {"Name", w.Name},
          {"Purpose", w.Purpose},
          {"ConversationID", w.ConversationID},
          {"ConversationTitle", w.ConversationTitle},
          {"Via", w.Via},
          {"Audience", w.Audience}};
}

grantRequester requesterOf(const nlohmann::json& obj) {
  grantRequester w;
  if (!obj.is_object()) return w;
  w.AgentID = base::jsonString(obj, "AgentID");
  w.CompanyID = base::jsonString(obj, "CompanyID");
  w.BlockedPrivileges = base::jsonString(obj, "BlockedPrivileges");
  w.Kind = base::jsonString(obj, "Kind");
  w.AgentSlug = base::jsonString(obj, "AgentSlug");
  w.Name = base::jsonString(obj, "Name");
  w.Purpose = base::jsonString(obj, "Purpose");
  w.ConversationID = base::jsonString(obj, "ConversationID");
  w.ConversationTitle = base::jsonString(obj, "ConversationTitle");
  w.Via = base::jsonString(obj, "Via");
  w.Audience = base::jsonString(obj, "Audience");
  return w;
}

}  // namespace

std::string pendingCredential(const std::string& token) {
  if (token.empty()) return {};
  return base::hexLower(base::sha256(token));
}

bool validPendingKind(const std::string& kind) {
  if (kind == kGrantAll || askedEachTime(kind)) return false;
  if (kind.starts_with(kKindPrefixAgent)) {
    return validAgentSlug(std::string_view(kind).substr(std::string_view(kKindPrefixAgent).size()));
  }
  return isCatalogKind(kind);
}

base::Status persistPendingGrant(App& app) {
  auto state = app.ensureGrants();
  std::lock_guard save(state->saveMu);
  auto [server, token] = account::serverAndToken(app);
  nlohmann::ordered_json file = {
      {"server", deployment::Current().NormalizeServer(server)},
      {"credential_hash", pendingCredential(token)},
      {"prompt", nullptr},
  };
  bool persistentPending = false;
  std::string path;
  {
    std::lock_guard lock(state->mu);
    path = state->storePath;
    const auto& p = state->pending;
    if (p && p->expiresAt == base::TimePoint{}) {
      persistentPending = true;
      if (!token.empty()) {
        nlohmann::ordered_json also = nullptr;
        if (!p->also.empty()) also = p->also;
        file["prompt"] = {
            {"ID", p->id},
            {"Kind", p->kind},
            {"Agent", p->agent},
            {"Detail", p->detail},
            {"Who", requesterJson(p->who)},
            {"Also", also},
            {"CreatedAt", base::formatRfc3339Nano(p->createdAt)},
            {"RememberUncertain", state->rememberUncertain == p->id},
            {"PolicyServer", p->policyServer},
        };
      }
    }
  }
  if (persistentPending && token.empty()) return base::fail(kNoSignInError);
  if (path.empty()) {
    if (persistentPending) return base::fail(kNoStoreError);
    return {};
  }
  if (auto st = writePrivateJSON(path, file); !st) {
    base::logf("grant_prompt: could not save pending request: %v", st.error().message());
    return st;
  }
  return {};
}

void loadPendingGrant(App& app, const std::string& path) {
  auto state = app.ensureGrants();
  {
    std::lock_guard lock(state->mu);
    state->storePath = path;
  }
  auto [server, token] = account::serverAndToken(app);
  auto bytes = base::readFileCapped(path, kMaxStoreBytes);
  if (!bytes || token.empty()) return;
  nlohmann::json file = nlohmann::json::parse(*bytes, nullptr, false);
  if (!file.is_object()) return;
  if (base::jsonString(file, "server") != deployment::Current().NormalizeServer(server)) return;
  if (base::jsonString(file, "credential_hash") != pendingCredential(token)) return;
  auto saved = file.find("prompt");
  if (saved == file.end() || !saved->is_object()) return;
  const nlohmann::json& q = *saved;
  const std::string kind = base::jsonString(q, "Kind");
  if (!validPendingKind(kind)) return;
  auto whoIt = q.find("Who");
  grantRequester who = requesterOf(whoIt == q.end() ? nlohmann::json() : *whoIt);
  if (who.Kind == kRequesterKindUser || who.AgentSlug.empty()) return;
  const std::string id = base::jsonString(q, "ID");
  if (!isUUID(id) || !isUUID(who.ConversationID)) return;
  std::vector<std::string> also;
  if (auto it = q.find("Also"); it != q.end() && !it->is_null()) {
    if (!it->is_array()) return;
    for (const auto& k : *it) {
      if (!k.is_string() || !validPendingKind(k.get<std::string>())) return;
      also.push_back(k.get<std::string>());
    }
  }
  auto created = base::parseRfc3339(base::jsonString(q, "CreatedAt"));

  auto prompt = std::make_shared<grantPrompt>();
  prompt->id = id;
  prompt->kind = kind;
  prompt->agent = std::string(base::cutRunes(base::jsonString(q, "Agent"), kLabelRunes));
  prompt->detail = redactDetail(kind, base::jsonString(q, "Detail"));
  prompt->who = who;
  prompt->options = grantOptionsFor(kind, who);
  prompt->also = std::move(also);
  prompt->createdAt = created ? *created : base::TimePoint{};
  prompt->policyServer = base::jsonBool(q, "PolicyServer");
  prompt->cloudContinuation = true;
  prompt->remoteSent.store(true);
  {
    std::lock_guard lock(state->mu);
    if (state->pending) return;
    state->pending = prompt;
    if (base::jsonBool(q, "RememberUncertain")) state->rememberUncertain = id;
    // So that "request_access_status" still answers for it after the restart.
    if (app.access) app.access->open(*prompt);
  }
  markGrantPending(app, kind, true);
}

}  // namespace rizodiv::permissions
