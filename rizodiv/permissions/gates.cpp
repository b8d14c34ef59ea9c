#include "rizodiv/permissions/gates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

namespace {

constexpr char kSecretHTTPAction[] = "secret.http";
constexpr char kOffloadLane[] = "offload";

constexpr char kCodeNotGranted[] = "not_granted";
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
constexpr char kLocalAppUnspecified[] =
    "Reach a local app (target not specified). Approval allows broader computer access, subject "
    "to other permissions.";
constexpr char kLocalAppUnknown[] =
    "Reach an unknown local app on port {}. Approval allows broader computer access, subject to "
    "other permissions.";
constexpr char kLocalAppNamed[] =
    "Reach {} (port {}). Approval allows broader computer access, subject to other permissions.";
constexpr size_t kLocalAppNameRunes = 80;
constexpr char kPatchRevoked[] = "agent access was revoked during the patch";

// Stop actions pass every gate: stopping never needs a grant.
bool gateExempt(const std::string& action) {
  return action == "rizodiv_stop" || action == "rizodiv_stream_stop" || action == "app_stop";
}

// The name of what listens on `port` for a prompt: the installed local app
// that uses the port, else the label (else the name) of the local service the
// service declared there; printable and cut; "" when neither is known.
std::string localTargetName(App& app, int port) {
  std::shared_ptr<apps::appsRuntime> rt;
  {
    std::lock_guard lock(app.mu);
    rt = app.apps;
  }
  std::string name = rt ? rt->appNameForPort(port) : std::string();
  if (name.empty()) {
    std::lock_guard lock(app.mu);
    for (const auto& decl : app.localServices) {
      if (decl.port == port) {
        name = decl.label.empty() ? decl.name : decl.label;
        break;
      }
    }
  }
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  return std::string(base::cutRunes(base::trimSpace(name), kLocalAppNameRunes));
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
  return app.overrides && app.overrides->isActive(kKindPrefixAgent + slug);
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
  if (who.Audience.empty() && !who.AgentSlug.empty()) {
    std::string audience = agentAudience(app, who.AgentSlug);
    if (!audience.empty() && cmd.is_object()) {
      auto requester = cmd.find("requester");
      if (requester != cmd.end() && requester->is_object()) {
        // Later readers of the requester (the other gate, the handler, the
        // prompt) see the same audience.
        (*requester)["audience"] = audience;
        who = requesterFromCmd(cmd);
      }
    }
    if (who.Audience.empty()) who.Audience = audience;
  }
  if (!who.External()) return std::nullopt;
  if (who.AgentSlug.empty()) return refusal(kCodeNotGranted, kUnknownAgent);
  const std::string kind = kKindPrefixAgent + who.AgentSlug;
  if (externalGrantActive(app, kind)) return std::nullopt;
  if (noPromptRequested(cmd)) return noPromptRefusal(who.AgentSlug + kExternalNoGrant);
  if (who.Name.empty()) who.Name = agentDisplayName(app, who.AgentSlug);
  std::vector<std::string> also;
  if (action.starts_with("rizodiv_") && !grantActive(app, kKindRizodivControl)) {
    also.push_back(kKindRizodivControl);
  }
  grantOutcome outcome =
      requestGrantPrompt(app, kind, also, agentAccessDetail(action),
                         rizodivGrantBudget(cmd, base::Duration::zero()), who, &cmd, std::nullopt);
  if (outcome.approved && externalGrantActive(app, kind)) {
    base::logf("external agent: %s may use this computer", who.AgentSlug);
    return std::nullopt;
  }
  auto refused = refusal(kCodeNotGranted, who.Label() + kExternalAsked);
  refused.update(grantExtra(app, outcome.prompted, outcome.id));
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
  std::vector<std::string> also;
  if (action.starts_with("rizodiv_") && !grantActive(app, kKindRizodivControl)) {
    also.push_back(kKindRizodivControl);
  }
  grantOutcome outcome = requestGrantPrompt(
      app, kKindPrefixAgent + who.AgentSlug, also, agentAccessCommandDetail(app, action, cmd),
      rizodivGrantBudget(cmd, base::Duration::zero()), who, &cmd, std::nullopt);
  if (outcome.approved) {
    base::logf("agent access: %s may use this computer", who.AgentSlug);
    return std::nullopt;
  }
  auto refused = refusal(kCodeNotGranted, who.Label() + kAccessAsked);
  refused.update(grantExtra(app, outcome.prompted, outcome.id));
  return refused;
}

std::string agentAccessCommandDetail(App& app, const std::string& action,
                                     const nlohmann::json& cmd) {
  if (action != "local_http") return agentAccessDetail(action);
  const std::optional<int64_t> port = base::jsonInt64(cmd, "port");
  if (!port || *port < 1 || *port > 65535) return kLocalAppUnspecified;
  std::string name = localTargetName(app, static_cast<int>(*port));
  if (name.empty()) return fmt::format(kLocalAppUnknown, *port);
  return fmt::format(kLocalAppNamed, name, *port);
}

std::function<base::Status()> patchAgentCheck(App& app, const nlohmann::json& cmd) {
  if (!fromLocalLane(cmd)) return {};
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind == kRequesterKindUser) return {};
  if (who.Audience.empty() && !who.AgentSlug.empty()) {
    who.Audience = agentAudience(app, who.AgentSlug);
  }
  const bool external = who.External();
  const std::string slug = who.AgentSlug;
  App* a = &app;
  return [a, external, slug]() -> base::Status {
    if (slug.empty()) return base::fail(kPatchRevoked);
    if (external) {
      if (externalGrantActive(*a, kKindPrefixAgent + slug)) return {};
    } else if (agentListedHere(*a, slug) || agentGrantActive(*a, slug)) {
      return {};
    }
    return base::fail(kPatchRevoked);
  };
}

bool noPromptRequested(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto noPrompt = cmd.find("no_prompt");
  if (noPrompt != cmd.end() && noPrompt->is_boolean() && noPrompt->get<bool>()) return true;
  if (base::jsonString(cmd, "lane") == kOffloadLane) return true;
  return isMCPDiscovery(cmd);
}

}  // namespace rizodiv::permissions
