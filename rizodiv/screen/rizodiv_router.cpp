// The road of one desktop command: the policy table, the gates in their fixed
// order, the preconditions with the grant, the session claim and the rate
// budgets, and the fault guard around all of it.
#include <cmath>
#include <exception>

#include "base/go_format.h"
#include "base/json.h"
#include "base/log.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/stream.h"

namespace rizodiv::screen {
namespace {

using permissions::grantRequester;
using permissions::requesterFromCmd;

constexpr char kDetailLive[] = "watch the screen live, mouse and keyboard";
constexpr char kDetailStill[] = "see the screen, mouse and keyboard";

//                                capture input secure gExempt sExempt bucket shot verb quiet lockFree
const std::map<std::string, rizodivAction, std::less<>>& actionTable() {
  static const std::map<std::string, rizodivAction, std::less<>> table = {
      {"rizodiv_screenshot", {true, false, false, false, true, "screenshot", false, "shot"}},
      {"rizodiv_click", {false, true, false, false, false, "mouse", true, "point"}},
      {"rizodiv_mouse_move", {false, true, false, false, false, "mouse", false, "point"}},
      {"rizodiv_drag", {false, true, false, false, false, "mouse", true, "point"}},
      {"rizodiv_scroll", {false, true, false, false, false, "scroll", true, "point"}},
      {"rizodiv_type", {false, true, true, false, false, "type", true, "text"}},
      {"rizodiv_key", {false, true, true, false, false, "key", true, "chord"}},
      {"rizodiv_stop", {false, false, false, true, true, "", false, "", false, true}},
      {"rizodiv_resume", {false, false, false, true, true, "", false, ""}},
      {"rizodiv_stream_start", {true, false, false, false, false, "stream_start", false, ""}},
      {"rizodiv_stream_stop", {false, false, false, true, true, "", false, "", false, true}},
      {"rizodiv_windows", {false, false, false, true, true, "windows", false, "", true, true}},
      {"rizodiv_focus", {false, true, false, false, false, "mouse", false, "point"}},
      {"rizodiv_open", {false, true, false, false, false, "mouse", false, "point"}},
      {"rizodiv_live_input", {false, true, false, false, false, "live_input", false, "", true}},
  };
  return table;
}

}  // namespace

nlohmann::json unknownAction(const std::string& action) {
  return {{"error", "unknown_action: " + action}, {"code", kCodeUnknownAction}};
}

namespace {

bool replyFailed(const nlohmann::json* reply) {
  return reply == nullptr || !reply->is_object() || reply->contains("error") ||
         reply->contains("code");
}

// The agent of a command that the switch may have turned off; none when the
// command is the person's own or came over the local lane.
std::optional<grantRequester> screenOffRequester(App* app, const nlohmann::json& cmd) {
  if (app == nullptr || personHere(cmd) || fromLocalLane(cmd)) return std::nullopt;
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind == permissions::kRequesterKindUser || who.AgentSlug.empty()) return std::nullopt;
  if (screenControlAllowed(*app, who.AgentSlug)) return std::nullopt;
  return who;
}

}  // namespace

bool agentWithoutGrant(App* app, const nlohmann::json& cmd) {
  if (app == nullptr || personHere(cmd)) return false;
  grantRequester who = requesterFromCmd(cmd);
  if (who.Kind != permissions::kRequesterKindAgent || who.AgentSlug.empty()) return false;
  return !(app->overrides && app->overrides->isActive(kGrantRizodivControl));
}

namespace {

void reduceForAgent(nlohmann::json& status) {
  status.erase("cursor");
  status.erase("frontmost_app");
  status.erase("secure_input");
  if (auto it = status.find("streaming"); it != status.end() && it->is_object()) it->erase("view");
  if (auto it = status.find("session"); it != status.end() && it->is_object()) {
    nlohmann::json reduced = {{"state", (*it)["state"]}, {"revision", (*it)["revision"]}};
    *it = std::move(reduced);
  }
}

}  // namespace

const rizodivAction* rizodivActionFor(const std::string& action) {
  const auto& table = actionTable();
  auto it = table.find(action);
  return it == table.end() ? nullptr : &it->second;
}

nlohmann::json redactStatusForScreenOff(nlohmann::json status) {
  reduceForAgent(status);
  status.erase("displays");
  status["screen_control"] = "off";
  status["screen_control_reason"] = errScreenControlOff().Msg;
  return status;
}

nlohmann::json redactStatusWithoutGrant(nlohmann::json status) {
  reduceForAgent(status);
  return status;
}

std::pair<bool, base::Duration> tokenBucket::take(base::TimePoint now) {
  if (last == base::TimePoint{}) {
    tokens = burst;
    last = now;
  } else if (now > last) {
    double secs = std::chrono::duration<double>(now - last).count();
    tokens = std::min(burst, tokens + secs * rate);
    last = now;
  }
  if (tokens >= 1) {
    tokens -= 1;
    return {true, base::Duration::zero()};
  }
  if (rate <= 0) return {false, std::chrono::seconds(1)};
  return {false, base::Duration(static_cast<int64_t>((1 - tokens) / rate * 1e9))};
}

std::optional<std::string> rizodivLimiter::allow(std::deque<byteEvent>& list, int64_t limit,
                                                 const std::string& name, int64_t n) {
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  while (!list.empty() && !(list.front().at > now - window)) list.pop_front();
  int64_t sum = 0;
  for (const auto& e : list) sum += e.n;
  if (sum + n > limit) {
    return base::sprintf("Rizodiv %s budget of ~%d MB/h reached. Try again later.", name,
                         limit / (1024 * 1024));
  }
  list.push_back({now, n});
  return std::nullopt;
}

std::optional<std::string> rizodivLimiter::allowShot(int64_t n) {
  return allow(shots_, shotLimit, "screenshot", n);
}

std::optional<std::string> rizodivLimiter::allowFrame(int64_t n) {
  return allow(frames_, frameLimit, "screen frame", n);
}

namespace {

rizodivError rateLimited(const std::string& name, base::Duration wait) {
  int64_t ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  return {"rate_limited",
          base::sprintf("Too many %s actions — slow down and retry in %d ms", name, ms), ms, {}};
}

}  // namespace

std::optional<rizodivError> rizodivController::charge(const std::string& cls) {
  const base::TimePoint now = clock_.now();
  std::lock_guard lock(mu_);
  tokenBucket* classBucket = nullptr;
  if (!cls.empty()) {
    if (auto it = buckets_.find(cls); it != buckets_.end()) {
      classBucket = &it->second;
      auto [ok, wait] = classBucket->take(now);
      if (!ok) return rateLimited(cls, wait);
    }
  }
  auto [ok, wait] = buckets_["overall"].take(now);
  if (!ok) {
    if (classBucket != nullptr) {
      classBucket->tokens = std::min(classBucket->burst, classBucket->tokens + 1);
    }
    return rateLimited("overall", wait);
  }
  return std::nullopt;
}

void rizodivController::publishActivity(const std::string& action, const std::string& stage,
                                        const nlohmann::json& cmd) {
  if (requesterFromCmd(cmd).Kind == permissions::kRequesterKindUser || personHere(cmd)) return;
  {
    std::lock_guard lock(mu_);
    activityAction_ = action;
    activityStage_ = stage;
    activityAt_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock_.now().time_since_epoch())
                      .count();
  }
  emitState();
}

void rizodivController::trackRequester(const nlohmann::json& cmd, const std::string& label) {
  grantRequester who = requesterFromCmd(cmd);
  if (who.empty()) who.Name = label;
  const std::string source = rizodivCommandSource(cmd);
  bool changed = false;
  std::string state;
  {
    std::lock_guard lock(mu_);
    if (who.Kind != permissions::kRequesterKindUser && who.External() && !who.AgentSlug.empty()) {
      externalDrivers_.insert(who.AgentSlug);
    }
    state = state_;
    const bool live = state_ == "active" || state_ == "paused";
    const bool personActs = live && (who.Kind == permissions::kRequesterKindUser || personHere(cmd));
    // The session keeps showing the agent while the person works in it.
    const bool keep = personActs && requester_.Kind != permissions::kRequesterKindUser &&
                      !agent_.empty();
    if (!keep && !(who == requester_ && source == activitySource_ && label == agent_)) {
      requester_ = who;
      activitySource_ = source;
      agent_ = label;
      changed = true;
    }
  }
  if (changed && (state == "active" || state == "paused")) {
    showHUDFor(state, label, base::Duration::zero());
    emitState();
  }
}

std::optional<rizodivError> rizodivController::ensureGrant(const std::string& label, bool live,
                                                           const nlohmann::json& cmd) {
  if (personHere(cmd)) return std::nullopt;
  if (app_ == nullptr || !app_->overrides) return errRizodivNotGranted();
  if (app_->overrides->isActive(kGrantRizodivControl)) return std::nullopt;
  if (permissions::noPromptRequested(cmd)) {
    return rizodivError{"grant_required_no_prompt",
                        "Rizodiv Control needs the person's permission, and this request asked "
                        "not to raise a prompt",
                        0,
                        {}};
  }
  {
    std::lock_guard lock(mu_);
    if (stoppedAt_ != base::TimePoint{} && clock_.now() - stoppedAt_ < kStopCoolOff) {
      return errStoppedByUser();
    }
  }
  grantRequester who = requesterFromCmd(cmd);
  if (who.empty()) who.Name = label;
  if (who.Name.empty() && !who.AgentSlug.empty()) {
    who.Name = permissions::agentDisplayName(*app_, who.AgentSlug);
  }
  const base::Duration budget = permissions::rizodivGrantBudget(cmd, base::Duration::zero());
  auto outcome = permissions::requestGrantPrompt(*app_, kGrantRizodivControl, {},
                                                 live ? kDetailLive : kDetailStill, budget, who,
                                                 &cmd, std::nullopt);
  if (outcome.approved) return std::nullopt;
  return errRizodivNotGranted().withExtra(
      permissions::grantExtra(*app_, outcome.prompted, outcome.id));
}

std::optional<rizodivError> rizodivController::preconditions(const std::string& action,
                                                             const nlohmann::json& cmd,
                                                             const rizodivAction& row) {
  if (!supported()) return unsupportedError();
  // Refused before any grant prompt: the person would be asked for something
  // that could not be used.
  if (row.needsCapture || row.needsInput) {
    if (!permissionsReason().empty()) return errLockStateUnreadable(row.needsCapture);
  }
  std::string label = requesterFromCmd(cmd).Label();
  if (label.empty()) {
    label = app_ != nullptr ? permissions::agentLabelFor(*app_, cmd)
                            : browser::browserAgentLabel(cmd, "");
  }
  if (!row.grantExempt) {
    if (row.needsInput && personHere(cmd) && !grantActive()) {
      return errScreenControlNotGranted().withExtra({{"prompted", false}});
    }
    if (auto refused = ensureGrant(label, action == kActionStreamStart, cmd)) return refused;
  }
  Permissions perms = op_->GetPermissions(false);
  if (row.needsCapture && !perms.ScreenRecording) return errScreenRecordingNotGranted();
  if (row.needsInput && !perms.Accessibility) return errAccessibilityNotGranted();
  if (row.needsInput && app_ != nullptr) {
    bool readOnly = false;
    {
      std::lock_guard lock(app_->mu);
      readOnly = app_->readOnly;
    }
    if (readOnly) return errRizodivReadOnly();
  }
  if (!row.grantExempt) {
    std::string slug = base::jsonString(cmd, "agent_slug");
    if (slug.empty() && app_ != nullptr) {
      std::lock_guard lock(app_->mu);
      slug = app_->agent;
    }
    {
      std::lock_guard lock(mu_);
      if (owner_.empty()) {
        if (!lastOwner_.empty() && lastOwner_ != slug) {
          mapping_ = {};
          mappingTarget_.clear();
        }
        owner_ = slug;
        lastOwner_ = slug;
      }
    }
    trackRequester(cmd, label);
    startSession(label);
  }
  if (!row.sessionExempt) {
    std::string state, reason;
    {
      std::lock_guard lock(mu_);
      state = state_;
      reason = pausedReason_;
    }
    if (state == "paused" && reason == "screen_lock") {
      return op_->ScreenLocked() ? errScreenLocked() : errPausedScreenLock();
    }
    if (state == "paused") return errPausedByUser();
    if (state == "stopped" || state == "none") return errStoppedByUser();
    if ((row.needsInput || action == kActionStreamStart) && op_->ScreenLocked()) {
      return errScreenLocked();
    }
  }
  if (row.needsSecure && op_->SecureInputActive()) return errSecureInput();
  std::string cls = row.bucket;
  if (action == kActionStreamStart) {
    // A re-aim of the running stream, or the person's own view, is cheap.
    const std::string id = base::jsonString(cmd, "stream_id");
    auto stream = streamer();
    if (personHere(cmd) || (!id.empty() && stream && stream->runningID() == id)) {
      cls = "stream_view";
    }
  }
  return charge(cls);
}

base::TimePoint rizodivController::pointerPressTime(const nlohmann::json& cmd) const {
  auto [given, glideMS] = numArg(cmd, "pointer_glide_ms");
  if (!given || !(glideMS > 0)) return {};
  // The agent's pointer started gliding on the page when the command arrived,
  // not when it got its turn behind other commands or a grant prompt.
  base::TimePoint from = clock_.now();
  if (auto it = cmd.find(std::string(kReceivedAtKey)); it != cmd.end() && it->is_number_integer()) {
    from = base::TimePoint(std::chrono::nanoseconds(it->get<int64_t>()));
  }
  return from + std::chrono::nanoseconds(static_cast<int64_t>(std::min(glideMS, 400.0) * 1e6));
}

nlohmann::json rizodivController::dispatch(const std::string& action, const nlohmann::json& cmd,
                                           base::TimePoint pressAt) {
  if (action == "rizodiv_stop") {
    teardown("user_stop", true);
    return {{"ok", true}, {"paused", true}};
  }
  if (action == "rizodiv_resume") {
    resume("server");
    return {{"ok", true}, {"paused", false}};
  }
  if (action == kActionStreamStart || action == kActionStreamStop) {
    auto stream = streamer();
    if (!stream) return flatten(errStreamUnavailable());
    if (action == kActionStreamStop) return stream->handleStop(cmd);
    nlohmann::json reply = stream->handleStart(cmd);
    const std::string id = base::jsonString(cmd, "stream_id");
    if (reply.value("ok", false) && personHere(cmd) && !id.empty()) {
      std::lock_guard lock(mu_);
      personStream_ = id;
    }
    return reply;
  }
  if (action == "rizodiv_windows") return doWindows(cmd);
  if (action == "rizodiv_focus") return doFocus(cmd);
  if (action == "rizodiv_open") return doOpen(cmd);
  if (action == kActionLiveInput) return doLiveInput(cmd);
  if (action == "rizodiv_screenshot") return doScreenshot(cmd);
  const rizodivAction& row = *rizodivActionFor(action);
  if (action == "rizodiv_type") return doType(cmd, row);
  if (action == "rizodiv_key") return doKey(cmd, row);
  if (action == "rizodiv_click" || action == "rizodiv_mouse_move" || action == "rizodiv_drag" ||
      action == "rizodiv_scroll") {
    // The agent's pointer may still be gliding on the page: no press before it lands.
    return doPointer(action, cmd, pressAt, row);
  }
  return flatten(errRizodivUnsupported());
}

nlohmann::json rizodivController::handle(const nlohmann::json& cmd) {
  const std::string action = base::jsonString(cmd, "action");
  bool publishing = false;
  nlohmann::json reply;
  std::unique_lock<std::mutex> commandLock(commandMu_, std::defer_lock);
  // Whatever escapes the action lets go of what it held: the person must never
  // be left with a key or button down.
  auto fault = [&](const std::string& what) {
    op_->ReleaseAll();
    {
      std::lock_guard lock(mu_);
      heldButtons_ = heldMods_ = 0;
      heldSince_ = {};
    }
    base::logf("rizodiv_panic: action=%v: %v\n%s", action, what, "");
    if (publishing) publishActivity(action, "error", cmd);
    return flatten(errUnexpected());
  };
  try {
    const base::TimePoint pressAt = pointerPressTime(cmd);
    if (action == kActionRizodivStatus) {
      nlohmann::json s = status();
      if (screenOffRequester(app_, cmd)) return redactStatusForScreenOff(std::move(s));
      if (agentWithoutGrant(app_, cmd)) return redactStatusWithoutGrant(std::move(s));
      return s;
    }
    const rizodivAction* row = rizodivActionFor(action);
    if (row == nullptr) return unknownAction(action);

    if (action != "rizodiv_stop" && action != kActionStreamStop) {
      if (auto who = screenOffRequester(app_, cmd)) {
        addLogFullThumbWho(*app_, action, "", "screen_control_off",
                           uiString(lang(), "rizodiv.screen_off_log", {{"agent", who->Label()}}),
                           {std::nullopt, "", *who});
        return flatten(errScreenControlOff());
      }
    }
    if (!row->lockFree) commandLock.lock();

    std::string slug = base::jsonString(cmd, "agent_slug");
    if (slug.empty() && app_ != nullptr) {
      std::lock_guard lock(app_->mu);
      slug = app_->agent;
    }
    if (std::string device = base::jsonString(cmd, "device_id");
        !device.empty() && device != account::deviceFingerprint()) {
      return {{"error", "This command targets a different computer"}, {"code", "wrong_device"}};
    }
    // The person at this computer may always stop what runs on it, whichever
    // agent owns the session.
    const bool personStops =
        (action == "rizodiv_stop" || action == kActionStreamStop) && personHere(cmd);
    if (!personStops) {
      std::string owner = this->owner();
      if (!owner.empty() && owner != slug) {
        return {{"error",
                 "Another agent is using this desktop. Stop its session before switching agents."},
                {"code", "rizodiv_busy"},
                {"owner_slug", owner}};
      }
    }
    if (action == kActionLiveInput) {
      if (op_->ScreenLocked()) return flatten(errScreenLocked());
      auto stream = streamer();
      if (!stream || stream->runningID().empty()) return flatten(errStreamNotRunning());
    }
    if (auto refused = preconditions(action, cmd, *row)) {
      reply = flatten(*refused);
      if (!row->quiet) logAction(action, cmd, reply, "", *row);
      return reply;
    }
    if (!row->quiet && !row->grantExempt) {
      publishActivity(action, "running", cmd);
      publishing = true;
    }
    inFlightAdd(1);
    struct inFlightDone {
      rizodivController* c;
      ~inFlightDone() { c->inFlightAdd(-1); }
    } done{this};
    reply = dispatch(action, cmd, pressAt);
    if (!row->quiet) logAction(action, cmd, reply, actionThumb(action, reply, *row), *row);
    if (publishing) publishActivity(action, replyFailed(&reply) ? "error" : "done", cmd);
    return reply;
  } catch (const std::exception& e) {
    return fault(e.what());
  } catch (...) {
    return fault("unknown fault");
  }
}

}  // namespace rizodiv::screen
