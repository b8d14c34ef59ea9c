// How the pending prompt ends: the page's, the phone's and the program's own
// answers, the cloud's authorisation and remember results, and the seconds and
// cooldowns an answer brings.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"
#include "base/log.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/approval_messages.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/prompt_store.h"

namespace rizodiv::permissions {

namespace {

constexpr base::Duration kLateAnswerGrace = std::chrono::seconds(10);
constexpr base::Duration kCloudAnswerWait = std::chrono::seconds(10);
constexpr int64_t kDefaultSeconds = 900;
constexpr int64_t kMaxSeconds = 86400;

constexpr char kOffline[] = "offline";
constexpr char kUnavailable[] = "unavailable";
constexpr char kBusyCode[] = "busy";
constexpr char kFailed[] = "failed";
constexpr char kUncertain[] = "uncertain";
constexpr char kSaved[] = "saved";
constexpr char kRejected[] = "rejected";

bool isAppInstall(const grantPrompt& p) {
  return p.app.has_value() || p.kind.starts_with(kKindPrefixApp);
}

bool cloudWriterOpen(App& app) {
  auto writer = currentWriter(app);
  return writer && !writer->isClosed();
}

// The pending prompt `id`, when it qualifies for the cloud's answer paths; the
// caller holds the state's mutex.
bool cloudAnswerable(const grantPromptState& state, const std::string& id) {
  const auto& p = state.pending;
  return p && p->id == id && p->policyServer && p->remoteSent.load() && !isAppInstall(*p);
}

// Removes `map[id]` when it still holds `slot`.
template <typename Map, typename Slot>
void dropWaiter(grantPromptState& state, Map& map, const std::string& id, const Slot& slot) {
  std::lock_guard lock(state.mu);
  auto it = map.find(id);
  if (it != map.end() && it->second == slot) map.erase(it);
}

std::string resultText(const nlohmann::json& msg, const char* otherwise) {
  if (base::jsonBool(msg, "ok")) return kSaved;
  if (base::jsonBool(msg, "retry")) return kUncertain;
  return otherwise;
}

}  // namespace

int64_t normaliseGrantSeconds(const grantPrompt& prompt, int64_t seconds, const std::string& via) {
  if (!(via == kViaLocal && seconds == -1)) {
    if (seconds < 1) seconds = kDefaultSeconds;
    if (via != kViaLocal) {
      int64_t snapped = -1;
      for (int64_t o : prompt.options) {
        if (o <= seconds && o > snapped) snapped = o;
      }
      if (snapped > 0) seconds = snapped;
    }
    seconds = std::min(seconds, kMaxSeconds);
  }
  if (prompt.who.External() && (seconds == -1 || seconds > kMaxExternalGrantSeconds)) {
    seconds = kMaxExternalGrantSeconds;
  }
  return seconds;
}

bool resolveGrant(App& app, const std::string& id, bool approve, bool remembered, int64_t seconds,
                  const std::string& via, bool resumeRequired) {
  (void)resumeRequired;
  std::shared_lock<SignInLock> session;
  std::shared_lock<std::shared_mutex> update;
  if (approve) {
    session = std::shared_lock(app.grantSession, std::try_to_lock);
    if (!session.owns_lock() || app.grantsSignedOut) return false;
    update = std::shared_lock(app.updateGate, std::try_to_lock);
    if (!update.owns_lock()) return false;
    bool installing = false;
    {
      std::lock_guard lock(app.mu);
      installing = app.installingUpdate;
    }
    if (installing) return false;
  }

  auto state = app.ensureGrants();
  auto throttle = browserThrottle(app);
  std::shared_ptr<grantPrompt> prompt;
  grantAnswer answer{approve, remembered, seconds, via, false};
  {
    std::lock_guard lock(state->mu);
    if (!state->pending || state->pending->id != id) {
      if (via != kViaTimeout) {
        base::logf("grant_prompt: ignoring a %s answer for %s — nothing matching is pending", via,
                   id);
      }
      return false;
    }
    prompt = state->pending;
    if (approve && state->rememberUncertain == id) {
      if (via == kViaMobile && !state->heldPhoneApprovals.contains(id)) {
        state->heldPhoneApprovals[id] = answer;
      }
      return false;
    }
    if (approve && prompt->expiresAt != base::TimePoint{} &&
        app.clock->now() > prompt->expiresAt + kLateAnswerGrace) {
      base::logf("grant_prompt: %s answered after its deadline — treated as expired", id);
      answer = grantAnswer{false, false, 0, kViaTimeout, false};
    }
    state->pending.reset();
    state->heldPhoneApprovals.erase(id);
    if (state->rememberUncertain == id) state->rememberUncertain.clear();
    answer.ResumeRequired =
        answer.Via == kViaTimeout || prompt->waiterActive ? false : prompt->cloudContinuation;
    state->ttlTimer.cancel();
    state->ttlTimer = {};
    startGrantCooldown(app, *state, *throttle, prompt->kind, answer.Approve);
  }
  markGrantPending(app, prompt->kind, false);

  if (answer.Approve) {
    answer.Seconds = normaliseGrantSeconds(*prompt, answer.Seconds, answer.Via);
    if (prompt->kind != kKindVaultUse && !isAppInstall(*prompt)) {
      if (auto overrides = overridesOf(app)) {
        overrides->grantSeconds(prompt->kind, answer.Seconds);
        for (const auto& also : prompt->also) overrides->extendTo(also, answer.Seconds);
        emitOverridesEvent(app);
      }
    }
  } else {
    answer.Seconds = 0;
  }
  (void)persistPendingGrant(app);
  if (app.access) {
    app.access->close(id, answer.Approve, answer.Remembered, answer.Seconds, answer.Via,
                      answer.ResumeRequired);
  }
  // The answer is in the activity log before its waiter wakes, so whatever the
  // waiter logs next reads after the answer that caused it.
  LogExtras extras;
  extras.requester = prompt->who;
  addLogFullThumbWho(app, "grant_" + answer.Via, prompt->kind, answer.Approve ? "ok" : "denied",
                     prompt->detail, extras);
  prompt->resultCh->offer(answer);

  std::function<void(const std::string&, const nlohmann::ordered_json&)> uiEvent;
  {
    std::lock_guard lock(state->mu);
    uiEvent = state->uiEvent;
  }
  if (uiEvent) uiEvent(kEventPermissionClosed, {{"id", id}});
  emitApprovalResolved(app, *prompt, answer.Approve, answer.Seconds, answer.Via,
                       answer.ResumeRequired);
  return true;
}

bool approvalNeedsServer(App& app, const std::string& id) {
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  return cloudAnswerable(*state, id);
}

std::string pendingGrantKind(App& app, const std::string& id) {
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  return state->pending && state->pending->id == id ? state->pending->kind : std::string();
}

bool pendingAppInstallNotShownInFull(App& app, const std::string& id) {
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  const auto& p = state->pending;
  return p && p->id == id && p->app && p->app->DetailCut;
}

void RespondGrantPrompt(App& app, const std::string& id, int64_t seconds) {
  if (id.empty()) return;
  if (seconds != 0 && approvalNeedsServer(app, id)) {
    (void)RespondGrantPromptVerified(app, id, seconds);
    return;
  }
  resolveGrant(app, id, seconds != 0, false, seconds, kViaLocal, false);
}

std::string RespondGrantPromptVerified(App& app, const std::string& id, int64_t seconds) {
  if (!cloudWriterOpen(app)) return kOffline;
  auto state = app.ensureGrants();
  auto slot = std::make_shared<oneSlot<std::string>>();
  {
    std::lock_guard lock(state->mu);
    if (!cloudAnswerable(*state, id) || seconds == 0) return kUnavailable;
    if (state->rememberUncertain == id) return kUncertain;
    if (state->approvalWait.contains(id)) return kBusyCode;
    if (seconds != -1) {
      if (seconds <= 0) seconds = kDefaultSeconds;
      seconds = std::min(seconds, kMaxSeconds);
    }
    if (state->pending->who.External() && seconds > kMaxExternalGrantSeconds) {
      seconds = kMaxExternalGrantSeconds;
    }
    state->approvalWait[id] = slot;
  }
  std::optional<std::string> result;
  if (sendToCloud(app, {{"type", msg::kAuthorizeApproval}, {"id", id}, {"seconds", seconds}})) {
    result = slot->waitFor(*app.clock, kCloudAnswerWait);
  }
  dropWaiter(*state, state->approvalWait, id, slot);
  if (!result) return kUncertain;
  if (*result == kSaved) {
    return resolveGrant(app, id, true, false, seconds, kViaLocal, false) ? "" : kFailed;
  }
  return *result;
}

std::string RespondGrantPromptRemember(App& app, const std::string& id) {
  if (!cloudWriterOpen(app)) return kOffline;
  auto state = app.ensureGrants();
  auto slot = std::make_shared<oneSlot<std::string>>();
  {
    std::lock_guard lock(state->mu);
    if (!cloudAnswerable(*state, id)) return kUnavailable;
    if (state->rememberWait.contains(id)) return kBusyCode;
    state->rememberWait[id] = slot;
    state->rememberUncertain = id;
  }
  if (!persistPendingGrant(app)) {
    dropWaiter(*state, state->rememberWait, id, slot);
    releaseRememberApproval(app, id);
    return kFailed;
  }
  std::optional<std::string> result;
  if (sendToCloud(app, {{"type", msg::kRememberDenial}, {"id", id}})) {
    result = slot->waitFor(*app.clock, kCloudAnswerWait);
  }
  dropWaiter(*state, state->rememberWait, id, slot);
  if (!result || *result == kUncertain) return kUncertain;
  if (*result == kSaved) {
    resolveGrant(app, id, false, true, 0, kViaLocal, false);
    return "";
  }
  releaseRememberApproval(app, id);
  return kFailed;
}

void releaseRememberApproval(App& app, const std::string& id) {
  auto state = app.ensureGrants();
  std::optional<grantAnswer> held;
  {
    std::lock_guard lock(state->mu);
    if (state->rememberUncertain == id) state->rememberUncertain.clear();
    auto it = state->heldPhoneApprovals.find(id);
    if (it != state->heldPhoneApprovals.end()) {
      held = it->second;
      state->heldPhoneApprovals.erase(it);
    }
  }
  (void)persistPendingGrant(app);
  if (held) {
    resolveGrant(app, id, held->Approve, held->Remembered, held->Seconds, kViaMobile,
                 held->ResumeRequired);
  }
}

nlohmann::ordered_json PendingGrantPrompt(App& app) {
  auto state = app.ensureGrants();
  std::shared_ptr<grantPrompt> prompt;
  bool uncertain = false;
  {
    std::lock_guard lock(state->mu);
    prompt = state->pending;
    if (!prompt) return nlohmann::ordered_json::object();
    if (prompt->expiresAt != base::TimePoint{} && !(prompt->expiresAt > app.clock->now())) {
      return nlohmann::ordered_json::object();
    }
    uncertain = state->rememberUncertain == prompt->id;
  }
  nlohmann::ordered_json payload = grantPromptPayload(*prompt);
  if (uncertain) payload["remember_uncertain"] = true;
  return payload;
}

void onApprovalResponse(App& app, const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  const std::string id = base::jsonString(msg, "id");
  if (id.empty()) return;
  const bool approve = base::jsonBool(msg, "approve");
  const bool doNotAsk = base::jsonBool(msg, "do_not_ask_again");
  if (approve && pendingGrantKind(app, id) == kKindVaultUse) {
    base::logf(
        "grant_prompt: ignoring a phone approval for %s — a key on this computer is "
        "allowed only at this computer",
        id);
    return;
  }
  if (approve && pendingAppInstallNotShownInFull(app, id)) {
    base::logf(
        "grant_prompt: ignoring a phone approval for %s — the install's list did not fit "
        "the phone, so it is allowed only at this computer",
        id);
    return;
  }
  const int64_t seconds = base::jsonTruncatedInt64(msg, "seconds").value_or(0);
  resolveGrant(app, id, approve, !approve && doNotAsk, seconds, kViaMobile, false);
}

void onAuthorizeApprovalResult(App& app, const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  const std::string id = base::jsonString(msg, "id");
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  auto it = state->approvalWait.find(id);
  if (it != state->approvalWait.end()) it->second->offer(resultText(msg, kFailed));
}

void onRememberDenialResult(App& app, const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  const std::string id = base::jsonString(msg, "id");
  const std::string result = resultText(msg, kRejected);
  auto state = app.ensureGrants();
  {
    std::lock_guard lock(state->mu);
    auto it = state->rememberWait.find(id);
    if (it != state->rememberWait.end() && it->second->offer(result)) return;
    // The waiter gave up: only a definite outcome for the still-uncertain prompt counts.
    if (result == kUncertain) return;
    if (state->rememberUncertain != id || !state->pending || state->pending->id != id) return;
  }
  if (result == kSaved) {
    resolveGrant(app, id, false, true, 0, kViaLocal, false);
  } else {
    releaseRememberApproval(app, id);
  }
}

}  // namespace rizodiv::permissions
