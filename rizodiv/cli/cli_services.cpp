#include "rizodiv/cli/cli_services.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/cli_lane.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr char kCodeUnauthorized[] = "unauthorized";
constexpr char kCodeUseAccountToken[] = "use_account_token";
constexpr char kCodeDisconnected[] = "disconnected";
constexpr char kCodeStaleSession[] = "stale_session";
constexpr char kCodeBadRequest[] = "bad_request";
constexpr char kCodeBadResponse[] = "bad_response";
constexpr char kCodeNetwork[] = "network";
constexpr char kCodeAgentNotPaired[] = "agent_not_paired";
constexpr char kCodeShellRequired[] = "shell_required";
constexpr char kCodeServerUnsupported[] = "server_unsupported";

constexpr char kConnectionsPath[] = "/api/device/local-cli/connections";
constexpr size_t kMaxTerminalBody = 16384;
constexpr size_t kMaxTerminalAnswer = size_t{1} << 20;
constexpr auto kTerminalCallTimeout = 120s;

constexpr char kInvalidAnswer[] = "Invalid terminal connection response";
constexpr char kNotConfirmed[] =
    "Terminal connection request could not be confirmed. Refresh before trying again.";
constexpr char kNotAuthorizedHere[] =
    "Nimbrook could not authorize this terminal connection. Refresh the account, computer and "
    "agent settings.";
constexpr char kShellOff[] = "Enable shell access for this computer to connect a terminal.";
constexpr char kTerminalNotConnected[] = "This chat's terminal is not connected on this computer";

base::Error refused(std::string_view code, std::string_view text = kAuthorityEnded) {
  return base::Error(std::string(text), std::string(code));
}

// The page code of a service refusal.
std::string refusalCode(const std::string& detail, int status) {
  if (detail == "local_cli_disabled" || detail == "local_cli_connections_upgrade_required")
    return kCodeServerUnsupported;
  if (detail == "local_cli_device_offline") return kCodeDisconnected;
  if (detail == "local_cli_agent_not_approved") return kCodeAgentNotPaired;
  if (detail == "local_cli_account_device_required") return kCodeUseAccountToken;
  if (status == 404 || status == 405) return kCodeServerUnsupported;
  return "connection_refused";
}

// The binding of a selection in the picker: no conversation, run or
// connection yet.
Binding selectionBinding(const cliLaneOwner& owner, const std::string& company,
                         const std::string& agentID, const std::string& slug) {
  Binding b;
  b.CompanyID = company;
  b.AgentID = agentID;
  b.AgentSlug = slug;
  b.DeviceID = owner.fingerprint;
  b.OwnerID = owner.owner;
  b.Generation = owner.generation;
  return b;
}

bool cliProvider(const std::string& p) {
  return p == cliagents::kCodexProvider || p == cliagents::kClaudeProvider;
}

// The code a native-session error is shown with.
std::string cliNativeErrorCode(const base::Error& err, const std::string& fallback) {
  const std::string& m = err.message();
  if (m.find("codex_daemon_unavailable:") != std::string::npos) return "codex_daemon_unavailable";
  if (m.find("terminal_closed:") != std::string::npos) return "terminal_closed";
  if (err.is(base::kDeadlineExceeded) || m.find("deadline exceeded") != std::string::npos)
    return "discovery_timeout";
  return fallback;
}

base::Result<Binding> terminalSelection(App& app, const terminalLane& lane,
                                        const CLIDiscoveryRequest& r) {
  Binding b = selectionBinding(*lane.owner, r.companyId, r.agentId, r.agentSlug);
  if (!matchesUUID(r.companyId) || !matchesUUID(r.agentId))
    return base::fail(refused(kCodeBadRequest));
  if (!cliProvider(r.provider)) return base::fail(refused(kCodeBadRequest, kCapabilityUnavailable));
  auto list = terminalList(app, lane);
  if (!list) return base::fail(list.error());
  for (const auto& a : list->agents) {
    if (a.ID != r.agentId || a.Slug != r.agentSlug || a.CompanyID != r.companyId) continue;
    if (!authorizeCLI(app, *lane.scope, b)) return base::fail(refused(kCodeAgentNotPaired));
    if (auto ws = resolveCLIWorkspace(app, *lane.scope, r.workspaceId, b); !ws)
      return base::fail(refused("workspace_required", ws.error().message()));
    return b;
  }
  return base::fail(refused(kCodeAgentNotPaired));
}

// The connection of this computer behind a session of the picker.
struct terminalRowOf {
  terminalLane lane;
  cliConnectionRow row;
};

base::Result<terminalRowOf> terminalRow(App& app, const std::string& sessionID,
                                        const std::string& generation) {
  if (sessionID.empty() || generation.empty()) return base::fail(refused(kCodeStaleSession));
  auto lane = terminalScope(app, generation);
  if (!lane) return base::fail(lane.error());
  auto list = terminalList(app, *lane);
  if (!list) return base::fail(list.error());
  const auto& owner = *lane->owner;
  for (const auto& c : list->connections) {
    const bool named = c.SessionID == sessionID || (c.SessionID.empty() && c.ID == sessionID);
    if (!named || c.RizodivID != owner.fingerprint) continue;
    if (!authorizeCLI(app, *lane->scope,
                      selectionBinding(owner, c.CompanyID, c.AgentID, c.AgentSlug)))
      continue;
    return terminalRowOf{*lane, c};
  }
  return base::fail(refused("not_found", kErrNotFound.message()));
}

CLITerminalResult failed(const base::Error& e) {
  CLITerminalResult r;
  r.errorCode = e.code();
  r.error = e.message();
  return r;
}

// Letters, digits and "-._~" stay; every other byte is "%XX".
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ChatTerminalViewResult viewError(std::string message) {
  ChatTerminalViewResult result;
  result.error = std::move(message);
  return result;
}

ChatTerminalViewResult viewPage(const TerminalViewPage& page) {
  ChatTerminalViewResult result;
  result.viewId = page.ViewID;
  result.data = page.Data;
  result.next = page.Next;
  result.closed = page.Closed;
  result.truncated = page.Truncated;
  return result;
}

}  // namespace

// --- The terminal scope and the device API ---

base::Result<terminalLane> terminalScope(App& app, const std::string& generation) {
  std::shared_ptr<wsWriter> writer;
  std::string token, server;
  bool readOnly = false, signedOut = false;
  {
    std::lock_guard lock(app.mu);
    writer = app.ws;
    token = app.token.str();
    server = app.server;
    readOnly = app.readOnly;
    signedOut = app.grantsSignedOut;
  }
  if (signedOut || token.empty()) return base::fail(refused(kCodeUnauthorized));
  if (account::tokenKind(token) != account::kTokenDevice)
    return base::fail(refused(kCodeUseAccountToken));
  if (!writer || writer->isClosed() || !writer->shells) return base::fail(refused(kCodeDisconnected));
  terminalLane lane{writer->shells, writer->shells->cliOwner};
  const auto& owner = lane.owner;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
  if (lane.scope->context()->done() || !owner || owner->local || owner->writer.lock() != writer ||
      owner->owner.empty() || now >= owner->expires || cliDigest(token) != owner->credentialHash ||
      trimSlashes(server) != owner->server)
    return base::fail(refused(kCodeStaleSession));
  if (!generation.empty() && generation != std::to_string(owner->generation))
    return base::fail(refused(kCodeStaleSession));
  if (readOnly) return base::fail(refused("read_only"));
  return lane;
}

base::Result<nlohmann::json> terminalHTTP(App& app, const terminalLane& lane,
                                          const std::string& method, const std::string& path,
                                          const nlohmann::json& body) {
  const std::string generation = std::to_string(lane.owner->generation);
  auto still = [&]() -> base::Status {
    auto again = terminalScope(app, generation);
    if (!again) return base::fail(refused(again.error().code()));
    if (again->scope != lane.scope || again->owner != lane.owner)
      return base::fail(refused(kCodeStaleSession));
    return {};
  };
  if (auto ok = still(); !ok) return base::fail(ok.error());
  auto url = cliEndpoint(lane.owner->server, path);
  if (!url) return base::fail(refused(kCodeBadResponse, url.error().message()));
  if (method == "GET") *url += "?fingerprint=" + base::queryEscape(lane.owner->fingerprint);
  base::HttpRequest req;
  req.method = method;
  req.url = *url;
  if (!body.is_null()) {
    auto encoded = base::dumpJson(body);
    if (!encoded || encoded->size() > kMaxTerminalBody) return base::fail(refused(kCodeBadRequest));
    req.body = *encoded;
  }
  std::string token;
  {
    std::lock_guard lock(app.mu);
    token = app.token.str();
  }
  if (cliDigest(token) != lane.owner->credentialHash) return base::fail(refused(kCodeStaleSession));
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.timeout = kTerminalCallTimeout;
  req.maxResponseBytes = kMaxTerminalAnswer;
  auto deadline = base::withTimeout(lane.scope->context(), kTerminalCallTimeout, *app.clock);
  req.cancel = deadline.context.get();
  auto resp = base::httpDo(req);
  deadline.cancel();
  if (!resp && resp.error().code() == base::kHttpBodyTooLargeCode)
    return base::fail(refused(kCodeBadResponse, kInvalidAnswer));
  // A redirect is refused, as the relay refuses it: the answer never came from
  // where the request went.
  if (!resp || (resp->status >= 300 && resp->status < 400))
    return base::fail(refused(kCodeNetwork, kNotConfirmed));
  if (auto ok = still(); !ok) return base::fail(ok.error());
  auto parsed = base::parseJson(resp->body);
  if (resp->status < 200 || resp->status > 299) {
    std::string detail;
    if (parsed && parsed->is_object()) {
      auto d = parsed->find("detail");
      if (d != parsed->end() && d->is_object()) detail = base::jsonString(*d, "code");
    }
    return base::fail(refused(refusalCode(detail, resp->status), kNotAuthorizedHere));
  }
  if (!parsed || !parsed->is_object()) return base::fail(refused(kCodeBadResponse, kInvalidAnswer));
  return *parsed;
}

base::Result<cliConnectionRow> connectionRowFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail(refused(kCodeBadResponse, kInvalidAnswer));
  cliConnectionRow r;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &r.ID},
      {"generation", &r.Generation},
      {"company_id", &r.CompanyID},
      {"agent_id", &r.AgentID},
      {"agent_slug", &r.AgentSlug},
      {"agent_name", &r.AgentName},
      {"conversation_id", &r.ConversationID},
      {"conversation_title", &r.ConversationTitle},
      {"rizodiv_id", &r.RizodivID},
      {"workspace_id", &r.WorkspaceID},
      {"provider", &r.Provider},
      {"mode", &r.Mode},
      {"state", &r.State},
      {"session_id", &r.SessionID}};
  for (const auto& [key, out] : fields) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::fail(refused(kCodeBadResponse, kInvalidAnswer));
    *out = it->get<std::string>();
  }
  return r;
}

base::Result<cliConnectionsWire> terminalList(App& app, const terminalLane& lane) {
  auto answer = terminalHTTP(app, lane, "GET", kConnectionsPath, nullptr);
  if (!answer) return base::fail(answer.error());
  cliConnectionsWire wire;
  const auto bad = refused(kCodeBadResponse, kInvalidAnswer);
  static const nlohmann::json none = nlohmann::json::array();
  auto list = [&](const char* key) -> const nlohmann::json* {
    auto it = answer->find(key);
    if (it == answer->end() || it->is_null()) return &none;
    return it->is_array() ? &*it : nullptr;
  };
  const auto* caps = list("capabilities");
  const auto* agents = list("agents");
  const auto* conns = list("connections");
  if (!caps || !agents || !conns) return base::fail(bad);
  for (const auto& c : *caps) {
    if (!c.is_string()) return base::fail(bad);
    wire.capabilities.push_back(c.get<std::string>());
  }
  for (const auto& a : *agents) {
    if (!a.is_object()) return base::fail(bad);
    wire.agents.push_back({base::jsonString(a, "id"), base::jsonString(a, "slug"),
                           base::jsonString(a, "name"), base::jsonString(a, "company_id"),
                           base::jsonString(a, "company_name"), base::jsonString(a, "project_id"),
                           base::jsonString(a, "runtime")});
  }
  for (const auto& c : *conns) {
    auto row = connectionRowFromJson(c);
    if (!row) return base::fail(row.error());
    wire.connections.push_back(std::move(*row));
  }
  if (std::find(wire.capabilities.begin(), wire.capabilities.end(), kCapabilityCLIConnections) ==
      wire.capabilities.end())
    return base::fail(refused(kCodeServerUnsupported, kCapabilityUnavailable));
  return wire;
}

base::Result<cliConnectionRow> disconnectCLIRow(App& app, const terminalLane& lane,
                                                const cliConnectionRow& row) {
  auto answer = terminalHTTP(
      app, lane, "POST", std::string(kConnectionsPath) + "/" + row.ID + "/disconnect",
      {{"fingerprint", lane.owner->fingerprint}, {"connection_generation", row.Generation}});
  if (!answer) return base::fail(answer.error());
  return connectionRowFromJson(*answer);
}

base::Result<std::shared_ptr<localCLIState>> terminalState(App& app, files::shellScope& scope) {
  std::lock_guard lock(scope.cliMu);
  auto state = cliState(app, scope);
  if (!state) return base::fail(refused(kCodeDisconnected, state.error().message()));
  return state;
}

std::string localCLIHello(std::string_view hello) {
  auto parsed = base::parseJsonObject(hello);
  if (!parsed) return {};
  nlohmann::json& obj = *parsed;
  nlohmann::json kept = nlohmann::json::array();
  if (auto it = obj.find("capabilities"); it != obj.end() && it->is_array()) {
    for (const auto& cap : *it) {
      if (cap.is_string() && (cap == kCapabilityCLIAgents || cap == kCapabilityCLIConnections))
        continue;
      kept.push_back(cap);
    }
  }
  obj["capabilities"] = std::move(kept);
  auto out = base::dumpJson(obj);
  return out ? *out : std::string();
}

nlohmann::json toJson(const CLITerminalsView& view) {
  return {{"generation", view.generation},
          {"connected", view.connected},
          {"capabilities", view.capabilities},
          {"errorCode", view.errorCode},
          {"error", view.error},
          {"providers", view.providers},
          {"workspaces", view.workspaces},
          {"agents", view.agents},
          {"sessions", view.sessions}};
}

nlohmann::json toJson(const CLITerminalResult& result) {
  return {{"ok", result.ok},
          {"errorCode", result.errorCode},
          {"error", result.error},
          {"sessionId", result.sessionId},
          {"conversationId", result.conversationId}};
}

CLIDiscoveryRequest discoveryRequestFromJson(const nlohmann::json& j) {
  CLIDiscoveryRequest r;
  if (!j.is_object()) return r;
  r.generation = base::jsonString(j, "generation");
  r.provider = base::jsonString(j, "provider");
  r.workspaceId = base::jsonString(j, "workspaceId");
  r.companyId = base::jsonString(j, "companyId");
  r.agentId = base::jsonString(j, "agentId");
  r.agentSlug = base::jsonString(j, "agentSlug");
  return r;
}

CLIConnectRequest connectRequestFromJson(const nlohmann::json& j) {
  CLIConnectRequest r;
  static_cast<CLIDiscoveryRequest&>(r) = discoveryRequestFromJson(j);
  if (!j.is_object()) return r;
  r.mode = base::jsonString(j, "mode");
  r.sourceHandle = base::jsonString(j, "sourceHandle");
  r.nativeSessionId = base::jsonString(j, "nativeSessionId");
  r.conversationId = base::jsonString(j, "conversationId");
  r.title = base::jsonString(j, "title");
  auto it = j.find("resumeConfirmed");
  r.resumeConfirmed = it != j.end() && it->is_boolean() && it->get<bool>();
  return r;
}

nlohmann::json toJson(const CLIDiscoveryView& view) {
  return {{"generation", view.generation},     {"entries", view.entries},
          {"manualResume", view.manualResume}, {"savedTruncated", view.savedTruncated},
          {"errorCode", view.errorCode},       {"error", view.error}};
}

constexpr char kCleanupUnconfirmed[] =
    "The connection ended, but closing its local terminal could not be confirmed. Check the "
    "native terminal.";

CLITerminalsView GetCLITerminals(App& app) {
  CLITerminalsView view;
  auto lane = terminalScope(app, "");
  if (!lane) {
    view.errorCode = lane.error().code();
    view.error = lane.error().message();
    return view;
  }
  const auto& owner = *lane->owner;
  view.generation = std::to_string(owner.generation);
  auto list = terminalList(app, *lane);
  if (!list) {
    view.errorCode = list.error().code();
    view.error = list.error().message();
    return view;
  }
  view.connected = true;
  view.capabilities = list->capabilities;
  std::optional<Binding> authorised;
  for (const auto& a : list->agents) {
    Binding b = selectionBinding(owner, a.CompanyID, a.ID, a.Slug);
    const bool ok = authorizeCLI(app, *lane->scope, b).has_value();
    if (ok && !authorised) authorised = b;
    view.agents.push_back({{"id", a.ID},
                           {"slug", a.Slug},
                           {"name", a.Name},
                           {"companyId", a.CompanyID},
                           {"companyName", a.CompanyName},
                           {"projectId", a.ProjectID},
                           {"runtime", a.Runtime},
                           {"canConnect", ok},
                           {"reason", ok ? "" : kCodeAgentNotPaired}});
  }
  auto state = terminalState(app, *lane->scope);
  if (!state) {
    view.errorCode = kCodeDisconnected;
    view.error = state.error().message();
    return view;
  }
  auto& manager = *(*state)->manager;
  std::map<std::string, std::string> labels;
  if (authorised) {
    auto status = manager.status(
        (*state)->ctx.context,
        [&manager](const base::ContextPtr& c, const Binding& b) {
          return manager.discoveryAuthorize(c, b);
        },
        *authorised);
    if (!status) {
      view.errorCode = kCodeShellRequired;
      view.error = status.error().message();
      return view;
    }
    for (const auto& w : status->Workspaces) {
      labels[w.ID] = w.Label;
      view.workspaces.push_back({{"id", w.ID}, {"label", w.Label}});
    }
    for (const auto& p : status->Providers) {
      // The status says whether a start would work on this computer (Claude
      // needs a desktop for its terminal, Codex none); only Codex attaches.
      const bool codex = p.Provider == cliagents::kCodexProvider;
      const bool usable = p.SetupRequired.empty();
      view.providers.push_back(
          {{"id", p.Provider},
           {"label", p.Provider == cliagents::kClaudeProvider ? "Claude CLI" : "Codex CLI"},
           {"installed", p.Installed},
           {"version", p.Version},
           {"newSession", usable},
           {"attach", usable && codex},
           {"resume", usable},
           {"reason", p.SetupRequired}});
    }
  } else {
    bool unrestricted = false;
    std::shared_ptr<permissions::overrideState> overrides;
    {
      std::lock_guard lock(app.mu);
      unrestricted = app.allowUnrestrictedShell;
      overrides = app.overrides;
    }
    if (!unrestricted && !(overrides && overrides->isActiveStrict(permissions::kKindShellAccess))) {
      view.errorCode = kCodeShellRequired;
      view.error = kShellOff;
    } else {
      view.errorCode = kCodeAgentNotPaired;
    }
  }

  auto held = manager.SessionList((*state)->ctx.context, owner.owner, owner.generation);
  std::vector<ConnectionView> sessions = held ? *held : std::vector<ConnectionView>();
  for (const auto& c : list->connections) {
    if (c.RizodivID != owner.fingerprint) continue;
    const bool pending = c.State == "opening" || c.State == "uncertain";
    nlohmann::json row = {{"id", c.SessionID.empty() ? c.ID : c.SessionID},
                          {"provider", c.Provider},
                          {"mode", c.Mode},
                          {"agentSlug", c.AgentSlug},
                          {"agentName", c.AgentName},
                          {"companyId", c.CompanyID},
                          {"conversationId", c.ConversationID},
                          {"conversationTitle", c.ConversationTitle},
                          {"workspaceId", c.WorkspaceID},
                          {"workspaceLabel", labels[c.WorkspaceID]},
                          {"nativeSessionLabel", ""},
                          {"state", c.State == "opening"     ? "starting"
                                    : c.State == "uncertain" ? "failed"
                                                             : "disconnected"},
                          {"peerReady", false},
                          {"canStop", false},
                          {"canDetach", pending},
                          {"error", ""}};
    for (const auto& s : sessions) {
      const auto& b = s.binding;
      if (s.view.SessionID != c.SessionID || b.ConnectionID != c.ID ||
          b.ConnectionGeneration != c.Generation || b.CompanyID != c.CompanyID ||
          b.AgentID != c.AgentID || b.ConversationID != c.ConversationID)
        continue;
      const std::string& st = s.view.State;
      row["nativeSessionLabel"] = s.NativeSessionLabel;
      row["peerReady"] = s.view.Caps.PeerMCP;
      row["canStop"] = s.CanStopOwnedTurn;
      row["canDetach"] = st != "stopped" && st != "exited";
      if (st == "idle") row["state"] = "connected";
      else if (st == "running") row["state"] = "busy";
      else if (st == "starting") row["state"] = "starting";
      else if (st == "error" || st == "failed") row["state"] = "failed";
      else if (st == "setup_required" || st == "requires_channel_consent" ||
               st == "requires_native_channel_ack")
        row["state"] = "setup_required";
    }
    view.sessions.push_back(std::move(row));
  }
  {
    // A session whose publication failed is being retired, or its retirement
    // could not be confirmed: the row says so rather than what it last was.
    std::lock_guard lock((*state)->mu);
    for (auto& row : view.sessions) {
      const std::string id = row["id"].get<std::string>();
      if ((*state)->cleanupPending.contains(id)) {
        row["state"] = "starting";
      } else if ((*state)->cleanupErrors.contains(id)) {
        row["state"] = "failed";
        row["error"] = kCleanupUnconfirmed;
      }
    }
  }

  if (auto again = terminalScope(app, view.generation); !again) {
    CLITerminalsView stale;
    stale.errorCode = kCodeStaleSession;
    stale.error = again.error().message();
    stale.providers = stale.workspaces = stale.agents = stale.sessions = nullptr;
    return stale;
  }
  return view;
}

CLIDiscoveryView DiscoverCLITerminals(App& app, const CLIDiscoveryRequest& request) {
  CLIDiscoveryView view;
  view.generation = request.generation;
  auto fail = [&](const base::Error& e) {
    view.errorCode = e.code();
    view.error = e.message();
    return view;
  };
  auto lane = terminalScope(app, request.generation);
  if (!lane) return fail(lane.error());
  auto b = terminalSelection(app, *lane, request);
  if (!b) return fail(b.error());
  auto state = terminalState(app, *lane->scope);
  if (!state) return fail(state.error());
  auto found = (*state)->manager->Discover((*state)->ctx.context, request.provider,
                                           request.workspaceId, *b);
  if (!found)
    return fail(refused(cliNativeErrorCode(found.error(), "discovery_unavailable"),
                        found.error().message()));
  if (!authorizeCLI(app, *lane->scope, *b)) return fail(refused(kCodeStaleSession, ""));
  view.manualResume = found->ManualResume;
  view.savedTruncated = found->SavedTruncated;
  for (const auto& e : found->Entries) {
    view.entries.push_back({{"handle", e.Handle},
                            {"label", e.Label},
                            {"state", e.State},
                            {"folder", e.Folder},
                            {"updatedAt", e.UpdatedAt},
                            {"live", e.Live},
                            {"canAttach", e.CanAttach},
                            {"canResume", e.CanResume},
                            {"reason", e.Reason}});
  }
  return view;
}

namespace {

base::Status connectShape(const CLIConnectRequest& r) {
  const bool ok =
      (r.mode == "new" || r.mode == "attach" || r.mode == "resume") && r.title.size() <= 640 &&
      r.nativeSessionId.size() <= 128 && r.sourceHandle.size() <= 256 &&
      (r.mode != "resume" || r.resumeConfirmed) &&
      (r.mode != "new" || (r.sourceHandle.empty() && r.nativeSessionId.empty())) &&
      (r.mode != "attach" || (!r.sourceHandle.empty() && r.nativeSessionId.empty() &&
                              r.provider == cliagents::kCodexProvider)) &&
      (r.conversationId.empty() || matchesUUID(r.conversationId));
  if (!ok) return base::fail(refused(kCodeBadRequest));
  return {};
}

// Removes the enrolment and tells the page, whatever the connect's outcome.
struct enrolmentCleanup {
  App& app;
  localCLIState& state;
  std::string id;
  ~enrolmentCleanup() {
    removeCLIEnrollment(state, id);
    terminalsChanged(app);
  }
};

}  // namespace

CLITerminalResult ConnectCLITerminal(App& app, const CLIConnectRequest& request) {
  if (request.generation.empty()) return failed(refused(kCodeStaleSession));
  auto lane = terminalScope(app, request.generation);
  if (!lane) return failed(lane.error());
  auto b = terminalSelection(app, *lane, request);
  if (!b) return failed(b.error());
  if (auto ok = connectShape(request); !ok) return failed(ok.error());
  auto got = terminalState(app, *lane->scope);
  if (!got) return failed(got.error());
  localCLIState& state = **got;
  auto id = registerCLIEnrollment(state, request, *b);
  if (!id) return failed(id.error());
  enrolmentCleanup cleanup{app, state, *id};
  std::shared_ptr<cliEnrollment> e;
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.pending.find(*id); it != state.pending.end()) e = it->second;
  }
  if (!e) return failed(refused("busy", kErrActiveTurn.message()));

  nlohmann::json body = {{"fingerprint", lane->owner->fingerprint},
                         {"company_id", request.companyId},
                         {"agent_id", request.agentId},
                         {"agent_slug", request.agentSlug},
                         {"provider", request.provider},
                         {"workspace_id", request.workspaceId},
                         {"mode", request.mode},
                         {"request_id", *id}};
  if (!request.conversationId.empty()) body["conversation_id"] = request.conversationId;
  if (!request.title.empty()) body["title"] = request.title;
  auto answer = terminalHTTP(app, *lane, "POST", kConnectionsPath, body);
  base::Result<cliConnectionRow> row =
      answer ? connectionRowFromJson(*answer) : base::Result<cliConnectionRow>(
                                                    base::fail(answer.error()));
  std::optional<Binding> claimed;
  bool opened = false;
  std::optional<base::Error> openErr;
  {
    std::lock_guard lock(state.mu);
    claimed = e->claimed;
    opened = e->opened;
    openErr = e->openErr;
  }
  if (!row) {
    if (openErr) return failed(refused(cliNativeErrorCode(*openErr, "open_failed"),
                                       openErr->message()));
    return failed(row.error());
  }
  const auto& r = *row;
  const bool confirmed =
      opened && claimed && claimed->ConnectionID == r.ID &&
      claimed->ConnectionGeneration == r.Generation &&
      claimed->ConversationID == r.ConversationID && r.CompanyID == b->CompanyID &&
      r.AgentID == b->AgentID && r.WorkspaceID == request.workspaceId &&
      r.Provider == request.provider && !r.SessionID.empty() && matchesUUID(r.ConversationID) &&
      (request.conversationId.empty() || base::asciiLower(r.ConversationID) ==
                                             base::asciiLower(request.conversationId));
  if (!confirmed) return failed(refused(kCodeBadResponse));
  if (request.mode == "attach") rememberCLIRejoin(app, state, request, r);
  CLITerminalResult result;
  result.ok = true;
  result.sessionId = r.SessionID;
  result.conversationId = r.ConversationID;
  return result;
}

CLITerminalResult DisconnectCLITerminal(App& app, const std::string& sessionId,
                                        const std::string& generation) {
  auto found = terminalRow(app, sessionId, generation);
  if (!found) return failed(found.error());
  const auto& row = found->row;
  if (!matchesUUID(row.ID)) return failed(refused(kCodeBadResponse, "invalid UUID"));
  auto answer = disconnectCLIRow(app, found->lane, row);
  terminalsChanged(app);
  if (!answer) return failed(answer.error());
  if (answer->ID != row.ID || answer->Generation != row.Generation ||
      answer->State != "disconnected")
    return failed(refused(kCodeBadResponse));
  forgetCLIRejoin(app, row.ConversationID);
  CLITerminalResult result;
  result.ok = true;
  result.sessionId = sessionId;
  return result;
}

CLITerminalResult StopCLITerminalTurn(App& app, const std::string& sessionId,
                                      const std::string& generation) {
  auto found = terminalRow(app, sessionId, generation);
  if (!found) return failed(found.error());
  const auto& row = found->row;
  auto state = terminalState(app, *found->lane.scope);
  if (!state) return failed(state.error());
  const auto& owner = *found->lane.owner;
  auto& manager = *(*state)->manager;
  auto held = manager.SessionList((*state)->ctx.context, owner.owner, owner.generation);
  if (!held) return failed(refused(kCodeDisconnected, held.error().message()));
  const bool owned = std::any_of(held->begin(), held->end(), [&](const ConnectionView& c) {
    return c.view.SessionID == sessionId && c.binding.ConnectionID == row.ID &&
           c.binding.ConnectionGeneration == row.Generation && c.CanStopOwnedTurn;
  });
  if (!owned) return failed(refused("no_owned_turn"));
  auto stopped =
      manager.StopOwnedTurn((*state)->ctx.context, sessionId, owner.owner, owner.generation);
  terminalsChanged(app);
  if (stopped.error) return failed(refused("stop_failed", stopped.error->message()));
  CLITerminalResult result;
  result.ok = true;
  result.sessionId = sessionId;
  return result;
}

std::string OpenCLITerminalChat(App& app, const std::string& sessionId,
                                const std::string& generation) {
  auto found = terminalRow(app, sessionId, generation);
  if (!found) return found.error().message();
  const auto& row = found->row;
  const std::string& slug = row.AgentSlug;
  if (!matchesUUID(row.ConversationID) || slug.empty() || slug.size() > 128 ||
      slug.find_first_of(std::string_view("/\\?#\0\r\n", 7)) != std::string::npos)
    return kAuthorityEnded;
  emitUI(app, "cli:open-chat",
         nlohmann::ordered_json{{"generation", generation},
                                {"path", "/app/agent/" + pathSegmentEscape(slug) +
                                             "/chat?c=" + base::queryEscape(row.ConversationID)}});
  return {};
}

std::string OpenCLIAgentSetup(App& app, const std::string& provider) {
  if (!cliProvider(provider)) return kCapabilityUnavailable;
  auto lane = terminalScope(app, "");
  if (!lane) return lane.error().message();
  auto url = cliEndpoint(lane->owner->server, "/app/new");
  if (!url) return url.error().message();
  app.OpenURL(*url);
  return {};
}

std::string ShowCLITerminalApp(App& app, const std::string& agentSlug,
                               const std::string& conversationId) {
  // Without a desktop, or for a session whose terminal is not ours to open
  // (Claude's own, the person's for an attached thread), the person is sent
  // to the terminal they have.
  auto lane = terminalScope(app, "");
  if (!lane) return kShowTerminalApp;
  auto state = terminalState(app, *lane->scope);
  if (!state) return kShowTerminalApp;
  auto& manager = *(*state)->manager;
  if (!manager.terminalAvailable()) return kShowTerminalApp;
  const auto& owner = *lane->owner;
  auto held = manager.SessionList((*state)->ctx.context, owner.owner, owner.generation);
  if (!held) return kShowTerminalApp;
  for (const auto& c : *held) {
    if (c.binding.AgentSlug != agentSlug || conversationId.empty() ||
        !base::equalFold(c.binding.ConversationID, conversationId) ||
        c.view.Provider != cliagents::kCodexProvider || c.OwnershipMode != "managed_child" ||
        c.view.State == "stopped" || c.view.State == "exited")
      continue;
    auto s = manager.find(c.view.SessionID);
    if (!s) continue;
    auto shown = manager.showCodexTerminal((*state)->ctx.context, *s);
    return shown ? std::string() : shown.error().message();
  }
  return kShowTerminalApp;
}

nlohmann::json toJson(const ChatTerminalViewResult& result) {
  nlohmann::json j = {{"viewId", result.viewId},
                      {"data", base::base64Encode(result.data)},
                      {"next", result.next},
                      {"closed", result.closed},
                      {"truncated", result.truncated},
                      {"sessionId", result.sessionId},
                      {"generation", result.generation}};
  if (!result.error.empty()) j["error"] = result.error;
  return j;
}

ChatTerminalViewResult OpenChatTerminalView(App& app, const ChatTerminalViewRequest& request) {
  auto lane = terminalScope(app, "");
  if (!lane) return viewError(lane.error().message());
  auto list = terminalList(app, *lane);
  if (!list) return viewError(list.error().message());
  const auto& owner = *lane->owner;
  for (const auto& c : list->connections) {
    if (c.AgentSlug != request.agentSlug || c.ConversationID != request.conversationId ||
        c.ID != request.connectionId || c.Generation != request.connectionGeneration ||
        c.RizodivID != owner.fingerprint || c.State != "connected")
      continue;
    auto state = terminalState(app, *lane->scope);
    if (!state) return viewError(state.error().message());
    auto page = (*state)->views->Open((*state)->ctx.context, c.SessionID, owner.owner,
                                      owner.generation, request.cols, c.ID, c.Generation,
                                      request.rows);
    if (!page) return viewError(page.error().message());
    auto result = viewPage(*page);
    result.sessionId = c.SessionID;
    result.generation = std::to_string(owner.generation);
    return result;
  }
  return viewError(kTerminalNotConnected);
}

namespace {

// The CLI state of the lane at `generation`, for a view operation.
base::Result<std::pair<terminalLane, std::shared_ptr<localCLIState>>> viewLane(
    App& app, const std::string& generation) {
  auto lane = terminalScope(app, generation);
  if (!lane) return base::fail(lane.error());
  auto state = terminalState(app, *lane->scope);
  if (!state) return base::fail(state.error());
  return std::pair{*lane, *state};
}

}  // namespace

ChatTerminalViewResult ReadChatTerminalView(App& app, const std::string& sessionId,
                                            const std::string& generation,
                                            const std::string& viewId, uint64_t after, int cols,
                                            int rows) {
  auto at = viewLane(app, generation);
  if (!at) return viewError(at.error().message());
  const auto& [lane, state] = *at;
  auto page = state->views->Read(state->ctx.context, sessionId, lane.owner->owner,
                                 lane.owner->generation, after, viewId, cols, rows);
  if (!page) return viewError(page.error().message());
  return viewPage(*page);
}

std::string WriteChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId,
                                  const std::string& inputBase64) {
  if (base::countRunes(inputBase64) > kMaxTerminalInputBase64) return kAuthorityEnded;
  auto input = base::base64Decode(inputBase64);
  if (!input) return input.error().message();
  auto at = viewLane(app, generation);
  if (!at) return at.error().message();
  const auto& [lane, state] = *at;
  auto written = state->views->Write(state->ctx.context, sessionId, lane.owner->owner,
                                     lane.owner->generation, viewId, *input);
  return written ? std::string() : written.error().message();
}

std::string CloseChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId) {
  auto at = viewLane(app, generation);
  if (!at) return at.error().message();
  const auto& [lane, state] = *at;
  auto closed = state->views->Close(state->ctx.context, sessionId, lane.owner->owner,
                                    lane.owner->generation, viewId);
  return closed ? std::string() : closed.error().message();
}

}  // namespace rizodiv::cli
