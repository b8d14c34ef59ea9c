#include "rizodiv/permissions/grant_requests.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/config.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/approval_messages.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/prompt_store.h"
#include "rizodiv/permissions/redaction.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/screen/screen_services.h"

namespace rizodiv::permissions {

namespace {

constexpr base::Duration kDefaultTTL = std::chrono::seconds(120);
constexpr base::Duration kRefusalCooldown = std::chrono::seconds(60);
constexpr base::Duration kDesktopCooldown = std::chrono::seconds(300);
constexpr std::array<base::Duration, 3> kBrowserCooldowns = {
    std::chrono::seconds(20), std::chrono::seconds(120), std::chrono::seconds(600)};

bool fromLocalLane(const nlohmann::json* cmd) { return cmd && screen::fromLocalLane(*cmd); }

bool personHere(const nlohmann::json* cmd) { return cmd && screen::personHere(*cmd); }

int riskRank(const std::string& risk) {
  if (risk == "high") return 2;
  if (risk == "medium") return 1;
  return 0;
}

}  // namespace

std::shared_ptr<browserPromptState> browserThrottle(App& app) {
  std::lock_guard lock(app.mu);
  if (!app.browserPrompt) app.browserPrompt = std::make_shared<browserPromptState>();
  return app.browserPrompt;
}

std::string newGrantID() {
  auto random = base::secureRandomBytes(16);
  // Ids name prompts that an answer must match; a guessable id would let an
  // answer land on the wrong prompt, so a failed random source is fatal.
  if (!random) std::abort();
  std::string& b = *random;
  // A version 4 UUID: 8-4-4-4-12 hexadecimal digits.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::hexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

std::vector<int64_t> grantOptions(const std::string& kind) {
  if (askedEachTime(kind)) return {60};
  return {300, 900, 3600, 14400, 86400};
}

std::vector<int64_t> grantOptionsFor(const std::string& kind, const grantRequester& who) {
  std::vector<int64_t> options = grantOptions(kind);
  if (who.External()) {
    std::erase_if(options, [](int64_t s) { return s > kMaxExternalGrantSeconds; });
  }
  return options;
}

std::string riskBand(const grantPrompt& prompt) {
  std::string best = riskFor(prompt.kind);
  for (const auto& also : prompt.also) {
    std::string risk = riskFor(also);
    if (riskRank(risk) > riskRank(best)) best = risk;
  }
  return best;
}

base::Duration grantTTL(App& app, grantPromptState& state, const std::string& kind) {
  if (kind == kKindBrowserControl) {
    auto throttle = browserThrottle(app);
    std::lock_guard lock(throttle->mu);
    if (throttle->timeout > base::Duration::zero()) return throttle->timeout;
  }
  return state.ttl > base::Duration::zero() ? state.ttl : kDefaultTTL;
}

int64_t grantExpiresIn(App& app, const std::string& id) {
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  if (!state->pending || state->pending->id != id) return 0;
  if (state->pending->expiresAt == base::TimePoint{}) return -1;
  auto left = state->pending->expiresAt - app.clock->now();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

void markGrantPending(App& app, const std::string& kind, bool on) {
  if (kind != kKindBrowserControl) return;
  auto throttle = browserThrottle(app);
  std::lock_guard lock(throttle->mu);
  throttle->pending = on;
}

bool grantActive(App& app, const std::string& kind) {
  if (askedEachTime(kind)) return false;
  auto overrides = overridesOf(app);
  if (!overrides) return false;
  if (strictKind(kind)) return overrides->isActiveStrict(kind);
  return overrides->isActive(kind);
}

bool grantCoolingDown(App& app, grantPromptState& state, browserPromptState& throttle,
                      const std::string& kind) {
  const base::TimePoint now = app.clock->now();
  if (kind == kKindBrowserControl) {
    std::lock_guard lock(throttle.mu);
    if (throttle.lastResolvedAt == base::TimePoint{}) return false;
    base::Duration cooldown = throttle.cooldown;
    if (cooldown <= base::Duration::zero()) {
      size_t at = static_cast<size_t>(std::clamp(throttle.consecutiveDenials, 0, 2));
      cooldown = kBrowserCooldowns[at];
    }
    return now - throttle.lastResolvedAt < cooldown;
  }
  if (kind == kKindRizodivControl) {
    return state.desktopLastResolvedAt != base::TimePoint{} &&
           now - state.desktopLastResolvedAt < kDesktopCooldown;
  }
  auto it = state.cooldownUntil.find(kind);
  return it != state.cooldownUntil.end() && now < it->second;
}

void startGrantCooldown(App& app, grantPromptState& state, browserPromptState& throttle,
                        const std::string& kind, bool approve) {
  const base::TimePoint now = app.clock->now();
  if (kind == kKindBrowserControl) {
    std::lock_guard lock(throttle.mu);
    throttle.lastResolvedAt = now;
    throttle.consecutiveDenials = approve ? 0 : throttle.consecutiveDenials + 1;
  } else if (kind == kKindRizodivControl) {
    state.desktopLastResolvedAt = now;
  } else if (!approve) {
    state.cooldownUntil[kind] = now + kRefusalCooldown;
  }
}

void clearGrantCooldown(App& app, const std::string& kind) {
  auto state = app.ensureGrants();
  std::lock_guard lock(state->mu);
  state->cooldownUntil.erase(kind);
}

void dispatchGrantPrompt(App& app, grantPromptState& state,
                         const std::shared_ptr<grantPrompt>& prompt) {
  if (app.hasWindowContext()) app.bringToFront();
  emitApprovalRequest(app, *prompt);
  // Built after the cloud message, so that "can_remember_refusal" sees remoteSent.
  nlohmann::ordered_json payload = grantPromptPayload(*prompt);
  std::function<void(const std::string&, const nlohmann::ordered_json&)> uiEvent;
  std::function<void(const std::string&, const std::string&)> notify;
  {
    std::lock_guard lock(state.mu);
    uiEvent = state.uiEvent;
    notify = state.notify;
  }
  if (uiEvent) uiEvent(kEventPermissionRequest, payload);
  grantNotification text = grantNotificationText(*prompt);
  if (notify) notify(text.title, text.body);
}

grantOutcome requestGrantPrompt(App& app, const std::string& kind,
                                const std::vector<std::string>& also, const std::string& detail,
                                base::Duration wait, const grantRequester& who,
                                const nlohmann::json* cmd,
                                const std::optional<appConsentInfo>& appInfo) {
  std::shared_lock session(app.grantSession, std::try_to_lock);
  if (!session.owns_lock()) return {};
  if (app.grantsSignedOut || kind.empty() || kind == kGrantAll) return {};

  if (kind.starts_with(kKindPrefixAgent) && who.External()) {
    // Only the agent's own grant of at most an hour opens it for an external
    // agent, never "all". A longer one (given before the agent was known to be
    // external) counts as none, so the person is asked again.
    if (externalGrantActive(app, kind)) return {true, false, ""};
  } else if (grantActive(app, kind)) {
    return {true, false, ""};
  }
  if (cmd && noPromptRequested(*cmd)) return {};

  const std::string privilege = promptPrivilege(kind, also);
  bool candidate = who.Kind == kRequesterKindAgent && !who.AgentID.empty() &&
                   !who.CompanyID.empty() && app.policyReady.load();
  const bool askCloud =
      fromLocalLane(cmd) && who.Kind != kRequesterKindUser && !who.AgentID.empty();
  bool decided = false;
  if (askCloud) {
    policyQueryResult policy = cloudPrivilegePolicy(app, who);
    if (policy.ok) {
      decided = true;
      for (const auto& blocked : policy.blocked) {
        if (promptRequiresPrivilege(kind, also, blocked)) {
          return {false, false, kPolicyMarkPrefix + privilege};
        }
      }
    } else {
      candidate = false;
    }
  }
  if (!decided && who.blocksPromptPrivilege(kind, also)) {
    return {false, false, kPolicyMarkPrefix + privilege};
  }

  std::string label = who.LabelIn(uiLang(app));
  if (label.empty()) label = kUnnamedAgentLabel;
  label = std::string(base::cutRunes(label, kLabelRunes));
  std::string redacted = redactDetail(kind, detail);
  auto writer = currentWriter(app);
  const bool policyServer = candidate && writer && !writer->isClosed();
  auto state = app.ensureGrants();
  const base::Duration ttl = grantTTL(app, *state, kind);
  const bool cloudContinuation =
      cmd && !fromLocalLane(cmd) && !personHere(cmd) && who.Kind != kRequesterKindUser;
  const bool persistent = cloudContinuation && !who.AgentSlug.empty() &&
                          isUUID(who.ConversationID) && kind != kKindVaultUse && !appInfo;

  auto throttle = browserThrottle(app);
  auto prompt = std::make_shared<grantPrompt>();
  {
    std::lock_guard lock(state->mu);
    if (state->pending || grantCoolingDown(app, *state, *throttle, kind)) return {};
    prompt->createdAt = app.clock->now();
    prompt->id = newGrantID();
    prompt->options = grantOptionsFor(kind, who);
    prompt->expiresAt = persistent ? base::TimePoint{} : prompt->createdAt + ttl;
    prompt->kind = kind;
    prompt->agent = label;
    prompt->who = who;
    prompt->policyServer = policyServer;
    prompt->detail = redacted;
    prompt->also = also;
    prompt->app = appInfo;
    prompt->cloudContinuation = cloudContinuation;
    prompt->waiterActive = wait > base::Duration::zero();
    state->pending = prompt;
    if (app.access) app.access->open(*prompt);
    if (!persistent && wait < ttl) {
      const std::string id = prompt->id;
      App* raw = &app;
      // The answer saves, sends and logs, which is no work for the clock's thread.
      state->ttlTimer = app.clock->scheduleAfter(ttl, [raw, id] {
        base::spawnTask("grant prompt timeout",
                        [raw, id] { resolveGrant(*raw, id, false, false, 0, kViaTimeout, false); });
      });
    }
  }
  markGrantPending(app, kind, true);
  (void)persistPendingGrant(app);
  dispatchGrantPrompt(app, *state, prompt);
  session.unlock();

  if (wait <= base::Duration::zero()) return {false, true, prompt->id};
  bool capped = false;
  if (!persistent) {
    capped = wait >= ttl;
    wait = std::min(wait, ttl);
  }
  if (auto answer = prompt->resultCh->waitFor(*app.clock, wait)) {
    return {answer->Approve, true, prompt->id};
  }
  if (!capped) {
    {
      std::lock_guard lock(state->mu);
      if (state->pending == prompt) {
        prompt->waiterActive = false;
        return {false, true, prompt->id};
      }
    }
    // Answered in the meantime: whoever took the prompt puts its answer in the
    // slot once the grant is saved, however long that takes.
    return {prompt->resultCh->wait().Approve, true, prompt->id};
  }
  std::function<void()> hook;
  if (kind == kKindBrowserControl) {
    auto throttle = browserThrottle(app);
    std::lock_guard lock(throttle->mu);
    hook = throttle->afterTimeout;
  }
  if (hook) hook();
  if (!resolveGrant(app, prompt->id, false, false, 0, kViaTimeout, false)) {
    return {prompt->resultCh->wait().Approve, true, prompt->id};
  }
  return {false, true, prompt->id};
}

grantOutcome requestGrantFor(App& app, const std::string& kind, const std::string& fallbackName,
                             const std::string& detail, base::Duration wait,
                             const nlohmann::json& cmd) {
  grantRequester who = requesterFromCmd(cmd);
  if (who.empty()) who.Name = fallbackName;
  if (who.Name.empty() && !who.AgentSlug.empty()) who.Name = agentDisplayName(app, who.AgentSlug);
  // An external agent must be known as one, or it would be offered grants
  // longer than an hour.
  if (who.Audience.empty() && !who.AgentSlug.empty() && who.Kind != kRequesterKindUser) {
    who.Audience = agentAudience(app, who.AgentSlug);
  }
  return requestGrantPrompt(app, kind, {}, detail, wait, who, &cmd, std::nullopt);
}

grantOutcome requestGrantWith(App& app, const std::string& kind,
                              const std::vector<std::string>& also, const std::string& detail,
                              base::Duration wait, const grantRequester& who) {
  return requestGrantPrompt(app, kind, also, detail, wait, who, nullptr, std::nullopt);
}

grantOutcome requestGrant(App& app, const std::string& kind, const std::string& name,
                          const std::string& detail, base::Duration wait) {
  grantRequester who;
  who.Name = name;
  return requestGrantWith(app, kind, {}, detail, wait, who);
}

nlohmann::json promptForOverrideCommand(App& app, const std::string& kind, const std::string& label,
                                        const std::string& detail, const nlohmann::json& cmd) {
  grantOutcome outcome = requestGrantFor(app, kind, label, detail, base::Duration::zero(), cmd);
  return grantExtra(app, outcome.prompted, outcome.id);
}

}  // namespace rizodiv::permissions
