#include "rizodiv/permissions/gates.h"

#include <algorithm>
#include <cstddef>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

namespace {

constexpr char kAgentKindPrefix[] = "agent:";
constexpr char kSecretHTTPAction[] = "secret.http";
constexpr char kOffloadLane[] = "offload";

constexpr char kCodeNotGranted[] = "not_granted";
constexpr char kCodeNoPrompt[] = "grant_required_no_prompt";
constexpr char kUnknownAgent[] =
    "This computer does not know which agent is asking. Update Nimbrook on this computer.";
constexpr char kNoPromptSuffix[] =
    " needs the person's permission, and this request asked not to raise a prompt.";
constexpr char kExternalNoGrant[] = " is an external agent that has no grant here, and";
constexpr char kNotListed[] = " is not on this computer's list of agents, and";
constexpr char kExternalAsked[] =
    " needs this computer's permission. The person has been asked in the Nimbrook Rizodiv app; "
    "try again once they allow it (at most one hour).";
constexpr char kAccessAsked[] =
    " is not on the list of agents that can use this computer. The person has been asked in the "
    "Nimbrook Rizodiv app; try again once they allow it.";
constexpr char kPatchRevoked[] = "agent access was revoked during the patch";

constexpr char kRequestsUnavailable[] = "Access requests are not available in this build.";
constexpr char kCodeUnavailable[] = "unavailable";
constexpr char kUnknownRequestHint[] =
    "This app has no such request (it may predate a restart). Send a new one if you still need "
    "it.";

// Stop actions pass every gate: stopping never needs a grant.
bool gateExempt(const std::string& action) {
  return action == "rizodiv_stop" || action == "rizodiv_stream_stop" || action == "app_stop";
}

nlohmann::json refusal(const std::string& code, const std::string& error) {
  return {{"ok", false}, {"code", code}, {"error", error}};
}

nlohmann::json noPromptRefusal(const std::string& lead) {
  auto r = refusal(kCodeNoPrompt, lead + kNoPromptSuffix);
  r["prompted"] = false;
  return r;
}

bool agentGrantActive(App& app, const std::string& slug) {
  return app.overrides && app.overrides->isActive(kAgentKindPrefix + slug);
}

// MCP discovery: the handshake and listing calls that learn what a local server
// offers. Size limits are tested before anything is decoded.
constexpr size_t kMaxDiscoveryBase64 = 21849;
constexpr size_t kMaxDiscoveryBody = 16384;

bool discoveryMessage(const nlohmann::json& msg) {
  static const std::set<std::string> kMethods = {
      "initialize",     "notifications/initialized", "ping", "tools/list", "prompts/list",
      "resources/list", "resources/templates/list",
  };
  if (!msg.is_object()) return false;
  auto version = msg.find("jsonrpc");
  auto method = msg.find("method");
  return version != msg.end() && version->is_string() && *version == "2.0" && method != msg.end() &&
         method->is_string() && kMethods.contains(method->get_ref<const std::string&>());
}

bool isMCPDiscovery(const nlohmann::json& cmd) {
  if (base::jsonString(cmd, "action") != "local_http") return false;
  if (!base::equalFold(base::jsonString(cmd, "method"), "POST")) return false;
  std::string encoded = base::jsonString(cmd, "body_b64");
  if (encoded.empty() || encoded.size() > kMaxDiscoveryBase64) return false;
  auto body = base::base64Decode(encoded);
  if (!body) body = base::base64RawStdDecode(encoded);
  if (!body || body->empty() || body->size() > kMaxDiscoveryBody) return false;
  auto parsed = base::parseJson(*body);
  if (!parsed) return false;
  if (parsed->is_array()) {
    return !parsed->empty() && std::all_of(parsed->begin(), parsed->end(), discoveryMessage);
  }
  return discoveryMessage(*parsed);
}

}  // namespace

bool agentListedHere(App& app, const std::string& slug) {
  if (slug.empty()) return false;
  std::lock_guard lock(app.mu);
  return std::find(app.computerAgents.begin(), app.computerAgents.end(), slug) !=
         app.computerAgents.end();
}

std::string agentDisplayName(App& app, const std::string& slug) {
  std::lock_guard lock(app.mu);
  auto it = app.agentNames.find(slug);
  return it != app.agentNames.end() && !it->second.empty() ? it->second : slug;
}

std::optional<nlohmann::json> externalAgentGate(App& app, nlohmann::json& cmd) {
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind == kRequesterKindUser) return std::nullopt;
  std::string action = base::jsonString(cmd, "action");
  if (gateExempt(action) || action == kSecretHTTPAction) return std::nullopt;
  // The audience comes from the requester alone: the local runtime's own record of
  // an agent's audience cannot be read yet.
  if (!who.External()) return std::nullopt;
  if (who.AgentSlug.empty()) return refusal(kCodeNotGranted, kUnknownAgent);
  // An external grant must be one of at most an hour, which needs the grant's
  // recorded length; until that can be read, no grant counts and the agent is
  // refused.
  if (noPromptRequested(cmd)) return noPromptRefusal(who.AgentSlug + kExternalNoGrant);
  if (who.Name.empty()) who.Name = agentDisplayName(app, who.AgentSlug);
  // No prompt can be raised in this build, so the person is not asked.
  auto refused = refusal(kCodeNotGranted, who.Label() + kExternalAsked);
  refused.update(grantExtra(app, false, ""));
  return refused;
}

std::optional<nlohmann::json> agentAccessGate(App& app, const nlohmann::json& cmd) {
  grantRequester who = requesterFromCmd(cmd);
  std::string action = base::jsonString(cmd, "action");
  if (gateExempt(action) || who.Kind == kRequesterKindUser || agentListedHere(app, who.AgentSlug)) {
    return std::nullopt;
  }
  if (who.AgentSlug.empty()) return refusal(kCodeNotGranted, kUnknownAgent);
  if (agentGrantActive(app, who.AgentSlug)) return std::nullopt;
  if (noPromptRequested(cmd)) return noPromptRefusal(who.AgentSlug + kNotListed);
  if (who.Name.empty()) who.Name = agentDisplayName(app, who.AgentSlug);
  // No prompt can be raised in this build, so the person is not asked.
  auto refused = refusal(kCodeNotGranted, who.Label() + kAccessAsked);
  refused.update(grantExtra(app, false, ""));
  return refused;
}

std::function<base::Status()> patchAgentCheck(App& app, const nlohmann::json& cmd) {
  if (!fromLocalLane(cmd)) return {};
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind == kRequesterKindUser) return {};
  const bool external = who.External();
  const std::string slug = who.AgentSlug;
  App* a = &app;
  return [a, external, slug]() -> base::Status {
    // An external agent's grant cannot yet be told apart from a longer one, so
    // an external agent's patch never passes.
    if (!external && !slug.empty() && (agentListedHere(*a, slug) || agentGrantActive(*a, slug))) {
      return {};
    }
    return base::fail(kPatchRevoked);
  };
}

nlohmann::json handleRequestAccess(App& app, const nlohmann::json& cmd) {
  (void)app;
  (void)cmd;
  return refusal(kCodeUnavailable, kRequestsUnavailable);
}

nlohmann::json handleRequestAccessStatus(App& app, const nlohmann::json& cmd) {
  (void)app;
  // No request is ever recorded in this build, so every id is unknown.
  return {{"ok", true},
          {"status", "unknown"},
          {"request_id", base::jsonString(cmd, "request_id")},
          {"hint", kUnknownRequestHint}};
}

bool noPromptRequested(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto noPrompt = cmd.find("no_prompt");
  if (noPrompt != cmd.end() && noPrompt->is_boolean() && noPrompt->get<bool>()) return true;
  if (base::jsonString(cmd, "lane") == kOffloadLane) return true;
  return isMCPDiscovery(cmd);
}

}  // namespace rizodiv::permissions
