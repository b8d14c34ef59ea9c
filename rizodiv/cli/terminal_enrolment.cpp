// Terminal connections completed and ended by the service: "cli_agent_open"
// claims the enrolment the picker registered and opens its session,
// "cli_agent_disconnect" detaches the session of a connection.
#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/json.h"
#include "base/task_runner.h"
#include "rizodiv/account/device_api.h"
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

}  // namespace

void terminalsChanged(App& app) { emitUI(app, "cli:terminals", nullptr); }

namespace {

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
  const std::string requestID = base::jsonString(cmd, "request_id");
  for (const std::string* id : {&b.CompanyID, &b.AgentID, &b.ConversationID, &b.ConnectionID,
                                &b.ConnectionGeneration, &requestID}) {
    if (!matchesUUID(*id)) return refusal("cli_not_authorized");
  }
  const std::string secret = base::jsonString(cmd, "relay_credential");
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
    if (!(expected == b) || base::jsonString(cmd, "provider") != r.provider ||
        base::jsonString(cmd, "workspace_id") != r.workspaceId ||
        base::jsonString(cmd, "mode") != r.mode ||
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

// --- Reconciliation and rejoin ---

namespace rizodiv::cli {

namespace {

constexpr auto kReconcileFirstWait = std::chrono::seconds(2);
constexpr auto kReconcileRetry = std::chrono::seconds(15);
constexpr auto kReconcileWindow = std::chrono::seconds(180);

bool deviceAgentsCurrent(App& app) {
  std::lock_guard lock(app.mu);
  return app.deviceAgents && app.deviceAgents->error.empty() && app.deviceAgents->errorCode.empty();
}

}  // namespace

void reconcileCLIConnectionsSoon(App& app, const std::shared_ptr<files::shellScope>& scope) {
  if (!scope || !scope->cliOwner) return;
  const std::string generation = std::to_string(scope->cliOwner->generation);
  base::Clock* clock = app.cliReconcileClock;
  base::spawnTask("cli reconcile", [&app, scope, generation, clock] {
    const auto start = clock->now();
    auto delay = std::chrono::duration_cast<base::Duration>(kReconcileFirstWait);
    for (;;) {
      if (clock->now() - start >= kReconcileWindow) return;
      if (!base::sleepFor(*clock, *scope->context(), delay)) return;
      if (!deviceAgentsCurrent(app)) continue;
      auto lane = terminalScope(app, generation);
      if (!lane || lane->scope != scope) continue;
      auto state = terminalState(app, *scope);
      if (!state) return;
      if (reconcileCLIConnections(app, *lane, **state) == 0) return;
      delay = kReconcileRetry;
    }
  });
}

int reconcileCLIConnections(App& app, const terminalLane& lane, localCLIState& state) {
  auto list = terminalList(app, lane);
  if (!list) return -1;
  const auto& owner = *lane.owner;
  std::set<std::string> held;
  if (auto sessions = state.manager->SessionList(state.ctx.context, owner.owner, owner.generation))
    for (const auto& s : *sessions) held.insert(s.binding.ConnectionID);
  int released = 0, notReleased = 0;
  std::vector<cliRejoinPlan> queued;
  for (const auto& c : list->connections) {
    if (c.RizodivID != owner.fingerprint || held.contains(c.ID) ||
        (c.State != "connected" && c.State != "uncertain") || !matchesUUID(c.ID))
      continue;
    auto answer = disconnectCLIRow(app, lane, c);
    if (!answer || answer->State != "disconnected") {
      ++notReleased;
      continue;
    }
    ++released;
    std::lock_guard lock(app.mu);
    if (auto it = app.cliRejoin.find(c.ConversationID); it != app.cliRejoin.end() && it->second)
      queued.push_back(*it->second);
  }
  int joined = 0;
  for (const auto& plan : queued) {
    if (rejoinCLIConnection(app, lane, state, plan)) {
      ++joined;
    } else {
      forgetCLIRejoin(app, plan.request.conversationId);
    }
  }
  if (!queued.empty())
    logf(fmt::format("rejoined {} of {} terminal(s) after the connection to Nimbrook was renewed",
                     joined, queued.size()));
  if (released > 0) {
    logf(fmt::format("released {} terminal connection(s) this Rizodiv no longer holds; their "
                     "chats use the hosted brain again",
                     released));
    terminalsChanged(app);
  }
  if (notReleased > 0)
    logf(fmt::format("{} terminal connection(s) this Rizodiv no longer holds could not be "
                     "released yet; will retry",
                     notReleased));
  return notReleased;
}

void rememberCLIRejoin(App& app, localCLIState& state, const CLIConnectRequest& request,
                       const cliConnectionRow& row) {
  auto sessions =
      state.manager->SessionList(state.ctx.context, state.owner.owner, state.owner.generation);
  if (!sessions) return;
  for (const auto& s : *sessions) {
    if (s.view.SessionID != row.SessionID || s.binding.ConversationID != row.ConversationID)
      continue;
    auto live = state.manager->find(s.view.SessionID);
    std::string nativeID;
    if (live) {
      std::lock_guard lock(live->mu);
      nativeID = live->nativeID;
    }
    if (nativeID.empty()) continue;
    auto plan = std::make_shared<cliRejoinPlan>();
    plan->request = request;
    plan->request.generation.clear();
    plan->request.sourceHandle.clear();
    plan->request.nativeSessionId.clear();
    plan->request.title.clear();
    plan->request.resumeConfirmed = false;
    plan->request.conversationId = row.ConversationID;
    plan->nativeID = std::move(nativeID);
    std::lock_guard lock(app.mu);
    app.cliRejoin[row.ConversationID] = std::move(plan);
    return;
  }
}

void forgetCLIRejoin(App& app, const std::string& conversationID) {
  std::lock_guard lock(app.mu);
  app.cliRejoin.erase(conversationID);
}

bool rejoinCLIConnection(App& app, const terminalLane& lane, localCLIState& state,
                         const cliRejoinPlan& plan) {
  const auto& owner = *lane.owner;
  Binding b;
  b.CompanyID = plan.request.companyId;
  b.AgentID = plan.request.agentId;
  b.AgentSlug = plan.request.agentSlug;
  b.DeviceID = owner.fingerprint;
  b.OwnerID = owner.owner;
  b.Generation = owner.generation;
  auto handle = state.manager->LiveHandle(state.ctx.context, cliagents::kCodexProvider,
                                          plan.request.workspaceId, plan.nativeID, b);
  if (!handle) {
    logf(fmt::format("a terminal could not be joined again: {}", handle.error().message()));
    return false;
  }
  CLIConnectRequest request = plan.request;
  request.generation = std::to_string(owner.generation);
  request.mode = "attach";
  request.sourceHandle = *handle;
  auto result = ConnectCLITerminal(app, request);
  if (!result.ok) logf(fmt::format("a terminal could not be joined again: {}", result.error));
  return result.ok;
}

}  // namespace rizodiv::cli
