#include "rizodiv/screen/rizodiv_controller.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/build_info.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grants.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/retention.h"
#include "rizodiv/screen/stream.h"
#include "rizodiv/screen/thumbs.h"
#include "rizodiv/screen/x11/x11_operator.h"

namespace rizodiv::screen {
namespace {

constexpr char kOS[] = "linux";
constexpr char kPlatform[] = "linux/amd64";
constexpr size_t kPurposeRunes = 60;

bool isPersonalStop(const std::string& reason) {
  return reason == "user_stop" || reason == "hotkey" || reason == "escape_x3";
}

}  // namespace

rizodivController::rizodivController(App* app, std::shared_ptr<Operator> op, base::Clock& clock)
    : app_(app), op_(std::move(op)), clock_(clock), limiter_(clock) {
  buckets_ = {
      {"mouse", {20, 40}},       {"live_input", {20, 60}}, {"key", {30, 60}},
      {"type", {5, 10}},         {"scroll", {20, 40}},     {"screenshot", {4, 8}},
      {"windows", {4, 8}},       {"stream_start", {0.2, 1}}, {"stream_view", {2, 5}},
      {"overall", {60, 120}},
  };
  sleep = [this](const base::ContextPtr& ctx, base::Duration d) {
    return base::sleepFor(clock_, ctx ? *ctx : *base::background(), d);
  };
  if (app_ != nullptr) {
    App* app = app_;
    uiEvent = [app](const std::string& name, const nlohmann::json& payload) {
      if (auto ctx = app->windowContext()) {
        ctx->frontend->emitEvent(name, nlohmann::ordered_json(payload));
      }
    };
    events = [app](const nlohmann::json& event) {
      std::string name;
      if (auto it = event.find("event"); it != event.end() && it->is_string()) name = *it;
      sendRizodivEvent(*app, event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       name);
    };
    notify = [app](const std::string& title, const std::string& body) {
      permissions::notifyMac(*app, title, body);
    };
  }
}

rizodivController::~rizodivController() {
  StopFn stop;
  std::shared_ptr<rizodivStreamer> stream;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stopDisplayWatch_);
    loopStop_();
    stream = stream_;
  }
  if (stop) stop();
  if (stream) stream->stopAll("app_quit");
}

void rizodivController::watchDisplays() {
  auto* watch = dynamic_cast<displayWatch*>(op_.get());
  if (watch == nullptr) return;
  // One start at a time; a watch that runs, or a program that quits, needs none.
  std::lock_guard starting(displayWatchStartMu_);
  {
    std::lock_guard lock(mu_);
    if (stopDisplayWatch_ || displayWatchEnded_) return;
  }
  std::weak_ptr<rizodivController> selfWeak = weak_from_this();
  auto started = watch->WatchDisplays([selfWeak] {
    if (auto self = selfWeak.lock()) self->displaysChanged();
  });
  if (started.err || !started.value) return;
  {
    std::lock_guard lock(mu_);
    // The program may have quit while the watch was starting: it goes at once.
    if (!displayWatchEnded_) {
      stopDisplayWatch_ = std::move(*started.value);
      return;
    }
  }
  (*started.value)();
}

bool rizodivController::watchingDisplays() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(stopDisplayWatch_);
}

bool rizodivController::supported() const {
  if (auto* check = dynamic_cast<supportedCheck*>(op_.get())) return check->Supported();
  // Without a test of its own, the back-end's OS version decides.
  std::string version = op_->OSVersion();
  std::string major = version.substr(0, version.find('.'));
  major.erase(0, major.find_first_not_of(' '));
  major.erase(major.find_last_not_of(' ') + 1);
  if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoll(major.substr(0, 9)) > 13;
}

std::string rizodivController::UnsupportedReason() const {
  if (auto* check = dynamic_cast<reasonCheck*>(op_.get())) return check->UnsupportedReason();
  return {};
}

rizodivError rizodivController::unsupportedError() const {
  return unsupportedErrorFor(UnsupportedReason());
}

std::string rizodivController::permissionsReason() const {
  if (auto* check = dynamic_cast<permissionsReasonCheck*>(op_.get())) {
    return check->PermissionsReason();
  }
  return {};
}

std::string rizodivController::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string rizodivController::owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

std::string rizodivController::lang() const {
  if (app_ == nullptr) return "en";
  std::string language;
  {
    std::lock_guard lock(app_->mu);
    language = app_->language;
  }
  return language.empty() ? "en" : language;
}

rizodivError rizodivController::cancelError() const {
  const std::string s = state();
  return s == "stopped" || s == "none" ? errStoppedByUser() : errPausedByUser();
}

bool rizodivController::grantActive() const {
  return app_ != nullptr && app_->overrides && app_->overrides->isActive(kGrantRizodivControl);
}

nlohmann::json rizodivController::sessionBlockLocked() const {
  return {{"state", state_},
          {"agent", agent_},
          {"owner_slug", owner_},
          {"paused_reason", pausedReason_},
          {"purpose", requester_.Purpose},
          {"conversation_id", requester_.ConversationID},
          {"conversation_title", requester_.ConversationTitle},
          {"source", activitySource_},
          {"action", activityAction_},
          {"stage", activityStage_},
          {"activity_at", activityAt_},
          {"revision", stateRevision_}};
}

nlohmann::json rizodivController::sessionState() const {
  std::lock_guard lock(mu_);
  return sessionBlockLocked();
}

void rizodivController::emitState() {
  nlohmann::json block;
  {
    std::lock_guard lock(mu_);
    ++stateRevision_;
    block = sessionBlockLocked();
  }
  if (uiEvent) uiEvent("rizodiv:state", block);
}

void rizodivController::emit(nlohmann::json event) {
  std::string owner;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
  }
  if (!event.contains("agent_slug") && !owner.empty()) event["agent_slug"] = owner;
  if (!events) return;
  if (!event.contains("type")) event["type"] = "rizodiv.event";
  events(event);
}

HUDLabels rizodivController::hudLabels(const std::string& label, base::Duration countdown) const {
  const std::string lng = lang();
  std::string purpose;
  {
    std::lock_guard lock(mu_);
    purpose = requester_.Purpose;
  }
  HUDLabels l;
  if (label.empty()) {
    l.Controlling = uiString(lng, "rizodiv.hud.controlling_anon");
  } else if (!purpose.empty()) {
    if (base::countRunes(purpose) > kPurposeRunes) {
      purpose = std::string(base::cutRunes(purpose, kPurposeRunes)) + "…";
    }
    l.Controlling =
        uiString(lng, "rizodiv.hud.controlling_why", {{"name", label}, {"purpose", purpose}});
  } else {
    l.Controlling = uiString(lng, "rizodiv.hud.controlling", {{"name", label}});
  }
  l.Pause = uiString(lng, "rizodiv.hud.pause");
  l.Resume = uiString(lng, "rizodiv.hud.resume");
  l.Stop = uiString(lng, "rizodiv.hud.stop");
  l.Hotkey = uiString(lng, "rizodiv.hud.hotkey");
  if (countdown > base::Duration::zero()) {
    auto secs = (countdown + std::chrono::seconds(1) - base::Duration(1)) / std::chrono::seconds(1);
    l.Countdown = uiString(lng, "rizodiv.hud.countdown", {{"n", std::to_string(secs)}});
  }
  return l;
}

void rizodivController::showHUDFor(const std::string& state, const std::string& label,
                                   base::Duration countdown) {
  uint32_t display = 0;
  {
    std::lock_guard lock(mu_);
    display = mapping_.DisplayID;
  }
  (void)op_->ShowHUD({true, state, label, display, hudLabels(label, countdown)});
}

void rizodivController::notifyUser(const std::string& key, const nlohmann::json& values) {
  if (!notify) return;
  const std::string lng = lang();
  I18nPlaceholders placeholders;
  if (values.is_object()) {
    for (const auto& [k, v] : values.items()) {
      if (v.is_string()) placeholders[k] = v.get<std::string>();
    }
  }
  notify(uiString(lng, "rizodiv.notify.title"), uiString(lng, key, placeholders));
}

void rizodivController::startSession(const std::string& label) {
  auto session = base::withCancel(base::background());
  auto loops = base::withCancel(base::background());
  {
    std::lock_guard lock(mu_);
    if (state_ == "active" || state_ == "paused") {
      session.cancel();
      loops.cancel();
      return;
    }
    loopStop_();
    loopStop_ = loops.cancel;
    humanCh_ = newHumanQueue();
    escapes_.clear();
    state_ = "active";
    agent_ = label;
    pausedReason_.clear();
    sessCtx_ = session.context;
    sessCancel_ = session.cancel;
    stoppedAt_ = {};
    sessionID_ = newSessionID();
    thumbSeq_ = 0;
    lastPrune_ = clock_.now();
  }
  if (const std::string dir = thumbDir(); !dir.empty()) {
    const thumbLimit limits = thumbLimits();
    pruneThumbs(dir, clock_.now(), limits.maxAge, limits.maxBytes);
  }
  // The display may not have been reachable when the program started.
  watchDisplays();
  showHUDFor("active", label, base::Duration::zero());
  if (label.empty()) {
    notifyUser("rizodiv.hud.controlling_anon");
  } else {
    notifyUser("rizodiv.notify.started", {{"name", label}});
  }
  auto selfWeak = weak_from_this();
  auto watch = op_->WatchHumanInput([selfWeak](const HumanInput& in) {
    if (auto self = selfWeak.lock()) self->onHumanInput(in);
  });
  auto hotkey = op_->RegisterPanicHotkey([selfWeak] {
    if (auto self = selfWeak.lock()) self->teardown("hotkey", true);
  });
  {
    std::lock_guard lock(mu_);
    if (!watch.err && watch.value) stopWatch_ = *watch.value;
    if (!hotkey.err && hotkey.value) stopHotkey_ = *hotkey.value;
  }
  nlohmann::json event = {{"event", "granted"}, {"agent", label}};
  if (app_ != nullptr && app_->overrides) {
    if (auto expiry = app_->overrides->expiry(kGrantRizodivControl)) event["expires_at"] = *expiry;
  }
  runLoops(loops.context);
  emitState();
  emit(std::move(event));
}

void rizodivController::pause(const std::string& reason, base::Duration autoResume) {
  bool wasActive = false;
  std::string agent;
  base::CancelFn cancel;
  std::optional<base::TimerHandle> pending;
  {
    std::lock_guard press(pressCommitMu_);
    std::lock_guard lock(mu_);
    if (state_ != "active" && state_ != "paused") return;
    wasActive = state_ == "active";
    cancel = sessCancel_;
    pending = std::move(cancelAuto_);
    cancelAuto_.reset();
    state_ = "paused";
    pausedReason_ = reason;
    sessCtx_.reset();
    sessCancel_ = {};
    agent = agent_;
    heldButtons_ = heldMods_ = 0;
    heldSince_ = {};
    cancel();
  }
  if (pending) pending->cancel();
  op_->ReleaseAll();
  showHUDFor("paused", agent, autoResume);
  if (wasActive && autoResume <= base::Duration::zero()) notifyUser("rizodiv.notify.paused");
  nlohmann::json event = {{"event", "paused"}, {"reason", reason}};
  if (autoResume > base::Duration::zero()) {
    event["auto_resume_in_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(autoResume).count();
    auto selfWeak = weak_from_this();
    auto timer = clock_.scheduleAfter(autoResume, [selfWeak] {
      if (auto self = selfWeak.lock()) self->resume("auto");
    });
    std::lock_guard lock(mu_);
    if (state_ == "paused" && pausedReason_ == reason) {
      cancelAuto_ = timer;
    } else {
      timer.cancel();
    }
  }
  emitState();
  emit(std::move(event));
}

void rizodivController::resume(const std::string& by) {
  auto session = base::withCancel(base::background());
  std::optional<base::TimerHandle> pending;
  std::string agent;
  {
    std::lock_guard lock(mu_);
    if (state_ != "paused") {
      session.cancel();
      return;
    }
    pending = std::move(cancelAuto_);
    cancelAuto_.reset();
    state_ = "active";
    pausedReason_.clear();
    sessCtx_ = session.context;
    sessCancel_ = session.cancel;
    agent = agent_;
  }
  if (pending) pending->cancel();
  showHUDFor("active", agent, base::Duration::zero());
  emitState();
  emit({{"event", "resumed"}, {"by", by}});
}

bool rizodivController::teardown(const std::string& reason, bool keepStopped) {
  if (app_ != nullptr && isPersonalStop(reason)) browser::CancelBrowserGestures(*app_, reason);
  std::string owner;
  base::CancelFn cancel;
  std::optional<base::TimerHandle> pending;
  StopFn stopWatch, stopHotkey;
  bool live = false, changed = false, personal = false;
  {
    std::lock_guard press(pressCommitMu_);
    std::lock_guard lock(mu_);
    owner = owner_;
    cancel = sessCancel_;
    pending = std::move(cancelAuto_);
    stopWatch = std::move(stopWatch_);
    stopHotkey = std::move(stopHotkey_);
    live = state_ == "active" || state_ == "paused";
    changed = (live && keepStopped) || (!keepStopped && state_ != "none");
    personal = live && keepStopped && isPersonalStop(reason);
    sessCtx_.reset();
    sessCancel_ = {};
    cancelAuto_.reset();
    stopWatch_ = nullptr;
    stopHotkey_ = nullptr;
    if (live && keepStopped) {
      pausedReason_ = reason;
      state_ = "stopped";
      if (personal) stoppedAt_ = clock_.now();
    } else if (!keepStopped) {
      state_ = "none";
      agent_.clear();
      pausedReason_.clear();
      stoppedAt_ = {};
    }
    if (live || !keepStopped) {
      owner_.clear();
      externalDrivers_.clear();
    }
    loopStop_();
    loopStop_ = {};
    humanCh_.reset();
    heldButtons_ = heldMods_ = 0;
    heldSince_ = {};
    cancel();
  }
  if (pending) pending->cancel();
  if (reason == "app_quit") {
    // The program ends: nothing may call back into it from the display watch.
    StopFn stopDisplays;
    {
      std::lock_guard lock(mu_);
      stopDisplays = std::move(stopDisplayWatch_);
      stopDisplayWatch_ = nullptr;
      displayWatchEnded_ = true;
    }
    if (stopDisplays) stopDisplays();
  }
  streamStop(reason);
  op_->ReleaseAll();
  if (stopWatch) stopWatch();
  if (stopHotkey) stopHotkey();
  if (live || !keepStopped) op_->HideHUD();
  if (changed && app_ != nullptr && app_->overrides) {
    if (personal) {
      app_->overrides->revoke(kGrantRizodivControl);
      app_->overrides->revoke("all");
    }
    permissions::emitOverridesEvent(*app_);
  }
  // After a person's stop no new desktop prompt is raised for the cooldown.
  if (personal && app_ != nullptr && app_->grants) {
    std::lock_guard lock(app_->grants->mu);
    app_->grants->desktopLastResolvedAt = clock_.now();
  }
  if (!changed) return false;
  emitState();
  emit({{"event", "stopped"}, {"reason", reason}, {"agent_slug", owner}});
  if (reason != "app_quit") {
    notifyUser(reason == "grant_expired" ? "rizodiv.notify.expired" : "rizodiv.notify.stopped");
  }
  return true;
}

nlohmann::json rizodivController::displaysBlock() const {
  auto displays = op_->Displays();
  nlohmann::json out = nlohmann::json::array();
  if (!displays.value) return out;
  for (const Display& d : *displays.value) {
    nlohmann::json m = {{"id", d.ID},     {"logical_w", d.W},     {"logical_h", d.H},
                        {"scale", d.Scale}, {"primary", d.Primary}, {"x", d.X},
                        {"y", d.Y}};
    if (!d.Name.empty()) m["name"] = d.Name;
    out.push_back(std::move(m));
  }
  return out;
}

nlohmann::json rizodivController::cursorBlock() const {
  auto pos = op_->CursorPosition();
  if (!pos.value) return {{"x", 0.0}, {"y", 0.0}, {"display_id", 0}};
  uint32_t id = 0;
  if (auto displays = op_->Displays(); displays.value) {
    for (const Display& d : *displays.value) {
      if (pos.value->X >= d.X && pos.value->X < d.X + d.W && pos.value->Y >= d.Y &&
          pos.value->Y < d.Y + d.H) {
        id = d.ID;
        break;
      }
    }
  }
  return {{"x", pos.value->X}, {"y", pos.value->Y}, {"display_id", id}};
}

void rizodivController::displaysChanged() {
  std::string state, agent;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    state = state_;
    agent = agent_;
  }
  if (state == "active" || state == "paused") showHUDFor(state, agent, base::Duration::zero());
  emit({{"event", "display_changed"}});
}

uint64_t rizodivController::displayGeneration() const {
  std::lock_guard lock(mu_);
  return gen_;
}

OpResult<captureMapping> rizodivController::currentMapping() const {
  captureMapping m;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    m = mapping_;
    gen = gen_;
  }
  if (m.W < 1) {
    return {m, rizodivError{kCodeInvalidArgs,
                            "Take a rizodiv_screenshot first — coordinates are pixels of the "
                            "last image",
                            0,
                            {}}};
  }
  if (!m.valid(gen)) return {m, errDisplayNotFound()};
  return {m, std::nullopt};
}

std::optional<rizodivError> rizodivController::commitMapping(const captureMapping& m,
                                                             const std::string& target,
                                                             uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen != gen_) return errDisplayNotFound();
  mapping_ = m;
  mappingTarget_ = target;
  return std::nullopt;
}

nlohmann::json rizodivController::helloBlock() const {
  Permissions perms = op_->GetPermissions(false);
  nlohmann::json block = {
      {"supported", supported()},
      {"displays", displaysBlock()},
      {"permissions",
       {{"screen_recording", perms.ScreenRecording}, {"accessibility", perms.Accessibility}}}};
  if (auto reason = permissionsReason(); !reason.empty()) block[kKeyPermissionsReason] = reason;
  if (auto reason = UnsupportedReason(); !reason.empty()) block["unsupported_reason"] = reason;
  return block;
}

nlohmann::json rizodivController::status() const {
  nlohmann::json session;
  std::string owner;
  std::shared_ptr<rizodivStreamer> stream;
  {
    std::lock_guard lock(mu_);
    session = sessionBlockLocked();
    owner = owner_;
    stream = stream_;
  }
  std::optional<int64_t> grantExpiry;
  if (app_ != nullptr && app_->overrides) {
    grantExpiry = app_->overrides->expiry(kGrantRizodivControl);
  }
  Permissions perms = op_->GetPermissions(false);
  AppInfo front = op_->FrontmostApp();

  nlohmann::json reply;
  reply["ok"] = true;
  reply["supported"] = supported();
  reply["os"] = kOS;
  reply["os_version"] = op_->OSVersion();
  reply["granted"] = grantExpiry.has_value();
  reply["session"] = session;
  reply["permissions"] = {{"screen_recording", perms.ScreenRecording},
                          {"accessibility", perms.Accessibility}};
  if (auto reason = permissionsReason(); !reason.empty()) reply[kKeyPermissionsReason] = reason;
  reply["secure_input"] = op_->SecureInputActive();
  reply["streaming"] =
      stream ? stream->status() : nlohmann::json{{"active", false}, {"fps", 0}, {"seq", 0}};
  reply["displays"] = displaysBlock();
  reply["cursor"] = cursorBlock();
  reply["frontmost_app"] = {{"name", front.Name}, {"bundle_id", front.BundleID}};
  reply["owner_slug"] = owner;
  reply["device_id"] = account::deviceFingerprint();
  reply["hostname"] = platform::hostName();
  reply["app_version"] = std::string(buildVersion());
  reply["platform"] = kPlatform;
  if (grantExpiry) reply["grant_expires_at"] = *grantExpiry;
  reply["input_mode"] = "system";
  if (auto reason = UnsupportedReason(); !reason.empty()) reply["unsupported_reason"] = reason;
  return reply;
}

void rizodivController::onAck(uint64_t seq) {
  std::shared_ptr<rizodivStreamer> stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  if (stream) stream->onAck(seq);
  // Recorded after the stream has it, so a reader of ackedSequence() knows the
  // stream paces by it already.
  std::lock_guard lock(mu_);
  acked_ = std::max(acked_, seq);
}

uint64_t rizodivController::ackedSequence() const {
  std::lock_guard lock(mu_);
  return acked_;
}

void rizodivController::streamStop(const std::string& reason) {
  std::shared_ptr<rizodivStreamer> stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  if (stream) stream->stopAll(reason);
}

std::shared_ptr<rizodivStreamer> rizodivController::streamer() {
  std::shared_ptr<rizodivController> self = weak_from_this().lock();
  if (!self) return nullptr;
  std::lock_guard lock(mu_);
  if (!stream_) stream_ = newRizodivStream(self);
  return stream_;
}

std::shared_ptr<Operator> newOperator(std::function<std::vector<uint32_t>()> ownProcesses) {
  x11Options options = x11Options::fromEnvironment();
  options.ownProcesses = std::move(ownProcesses);
  return std::make_shared<x11Operator>(std::move(options));
}

std::shared_ptr<rizodivController> newRizodivController(App* app, std::shared_ptr<Operator> op) {
  base::Clock& clock = app != nullptr ? *app->clock : base::Clock::real();
  auto controller = std::make_shared<rizodivController>(app, std::move(op), clock);
  // The watch connects to the display, which may take its whole time limit: the
  // program's start goes on meanwhile.
  base::spawnTask("display watch", [weak = std::weak_ptr<rizodivController>(controller)] {
    if (auto self = weak.lock()) self->watchDisplays();
  });
  if (auto* hud = dynamic_cast<hudControls*>(&controller->op())) {
    std::weak_ptr<rizodivController> weak = controller;
    hud->SetHUDControls(
        [weak](const std::string& button) {
          auto self = weak.lock();
          if (!self) return;
          if (button == "pause") self->pause("user_pause", base::Duration::zero());
          if (button == "resume") self->resume("hud");
          if (button == "stop") self->teardown("user_stop", true);
        },
        [weak] {
          auto self = weak.lock();
          return uiString(self ? self->lang() : "en", "rizodiv.status_paused");
        });
  }
  return controller;
}

}  // namespace rizodiv::screen
