// Terminal connections completed and ended by the service: "cli_agent_open"
// claims the enrolment the picker registered and opens its session,
// "cli_agent_disconnect" detaches the session of a connection.
#include <fmt/format.h>

#include "base/json.h"
#include "rizodiv/app.h"
#include "rizodiv/cli/claude_engine.h"
#include "rizodiv/cli/cli_lane.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::cli {
namespace {

constexpr char kEnrollmentRefused[] =
    "Terminal connection authority or setup is no longer valid. Refresh the Rizodiv Terminals "
    "view.";

nlohmann::json refusal(std::string_view code) {
  return {{"error", kEnrollmentRefused}, {"code", code}};
}

std::string textField(const nlohmann::json& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void terminalsChanged(App& app) { emitUI(app, "cli:terminals", nullptr); }

// One more Claude start in flight while it lives, so that channel consent may
// be asked.
struct claudeStart {
  claudeStart(localCLIState& s, bool counts) : state(counts ? &s : nullptr) {
    if (state) ++state->claudeStarts;
  }
  ~claudeStart() {
    if (state) --state->claudeStarts;
  }
  claudeStart(const claudeStart&) = delete;
  claudeStart& operator=(const claudeStart&) = delete;
  localCLIState* state;
};

}  // namespace

base::Result<std::string> registerCLIEnrollment(localCLIState& state,
                                                const CLIConnectRequest& request,
                                                const Binding& binding) {
  auto e = std::make_shared<cliEnrollment>();
  e->request = request;
  e->binding = binding;
  const auto now = state.clock->now();
  e->until = now + kEnrollmentWindow;
  const std::string id = uuidString();
  std::lock_guard lock(state.mu);
  std::erase_if(state.pending, [&](const auto& kv) { return !(now < kv.second->until); });
  if (state.failed || state.pending.size() >= kMaxPendingEnrollments)
    return base::fail(base::Error("CLI session already has an active turn", "busy"));
  state.pending[id] = std::move(e);
  return id;
}

void removeCLIEnrollment(localCLIState& state, const std::string& requestID) {
  std::lock_guard lock(state.mu);
  state.pending.erase(requestID);
}

nlohmann::json openCLILocalEnrollment(App& app, files::shellScope& scope, localCLIState& state,
                                      const nlohmann::json& cmd, const Binding& b) {
  (void)scope;
  if (!b.RunID.empty()) return refusal("cli_not_authorized");
  const std::string requestID = textField(cmd, "request_id");
  for (const std::string* id : {&b.CompanyID, &b.AgentID, &b.ConversationID, &b.ConnectionID,
                                &b.ConnectionGeneration, &requestID}) {
    if (!matchesUUID(*id)) return refusal("cli_not_authorized");
  }
  const std::string secret = textField(cmd, "relay_credential");
  if (!acceptableCredential(secret)) return refusal("cli_not_authorized");

  std::shared_ptr<cliEnrollment> e;
  {
    std::lock_guard lock(state.mu);
    auto it = state.pending.find(requestID);
    if (it == state.pending.end()) return refusal("cli_local_enrollment_required");
    e = it->second;
  }
  std::lock_guard op(e->op);
  const std::string ident = cliIdentity(b);
  CLIConnectRequest request;
  {
    std::lock_guard lock(state.mu);
    auto it = state.pending.find(requestID);
    if (state.failed || it == state.pending.end() || it->second != e ||
        !(state.clock->now() < e->until))
      return refusal("cli_local_enrollment_required");
    Binding expected = e->binding;
    expected.ConversationID = b.ConversationID;
    expected.ConnectionID = b.ConnectionID;
    expected.ConnectionGeneration = b.ConnectionGeneration;
    const auto& r = e->request;
    if (!(expected == b) || textField(cmd, "provider") != r.provider ||
        textField(cmd, "workspace_id") != r.workspaceId || textField(cmd, "mode") != r.mode ||
        (!r.conversationId.empty() && r.conversationId != b.ConversationID) ||
        (e->claimed && !(*e->claimed == b)))
      return refusal("cli_local_enrollment_required");
    e->claimed = b;
    if (auto held = state.credentials.find(ident); held != state.credentials.end()) {
      if (held->second.secret != secret) return refusal("cli_credential_conflict");
    } else {
      state.credentials[ident] = {state.clock->now(), b, secret};
    }
    state.seen.insert(ident);
    request = r;
  }

  claudeStart counted(state, request.provider == cliagents::kClaudeProvider);
  OpenRequest open;
  open.binding = b;
  open.Provider = request.provider;
  open.WorkspaceID = request.workspaceId;
  open.Mode = request.mode;
  open.SourceHandle = request.sourceHandle;
  open.NativeSessionID = request.nativeSessionId;
  open.ResumeConfirmed = request.resumeConfirmed;
  open.RequestID = requestID;
  auto deadline = base::withDeadline(state.ctx.context, e->until, *state.clock);
  auto outcome = state.manager->Open(deadline.context, open);
  deadline.cancel();
  if (outcome.error) {
    {
      std::lock_guard lock(state.mu);
      if (!e->opened) state.credentials.erase(ident);
      e->openErr = *outcome.error;
    }
    logf(fmt::format("a terminal connection could not open: {}", outcome.error->message()));
    return refusal("cli_open_failed");
  }
  {
    std::lock_guard lock(state.mu);
    e->opened = true;
  }
  state.trackSession(outcome.view.SessionID, b);
  terminalsChanged(app);
  return toJson(outcome.view);
}

nlohmann::json disconnectCLIConnection(App& app, files::shellScope& scope, localCLIState& state,
                                       const std::string& sessionID, const Binding& b) {
  (void)scope;
  if (!b.RunID.empty() || b.ConnectionID.empty() || b.ConnectionGeneration.empty())
    return refusal("cli_not_authorized");
  auto list = state.manager->SessionList(state.ctx.context, state.owner.owner,
                                         state.owner.generation);
  if (!list) return refusal("cli_not_authorized");
  const ConnectionView* found = nullptr;
  for (const auto& c : *list) {
    if (!sessionID.empty() && c.view.SessionID != sessionID) continue;
    if (normalizeBinding(c.binding) == b) {
      found = &c;
      break;
    }
  }
  if (!found) {
    return {{"session_id", sessionID},     {"state", "disconnected"},
            {"disconnect_confirmed", true}, {"session_unknown", true},
            {"event_cursor", 0},           {"final_cursor", 0}};
  }
  const std::string id = found->view.SessionID;
  auto detached =
      state.manager->Detach(state.ctx.context, id, state.owner.owner, state.owner.generation);
  if (detached.error || !detached.view.DisconnectConfirmed)
    return refusal("cli_disconnect_unconfirmed");
  const uint64_t cursor = detached.view.EventCursor;
  if (!state.markStopped(id, cursor, b)) return refusal("cli_stop_boundary_invalid");
  terminalsChanged(app);
  return {{"session_id", id},
          {"state", "disconnected"},
          {"disconnect_confirmed", true},
          {"event_cursor", cursor},
          {"final_cursor", cursor}};
}

}  // namespace rizodiv::cli
