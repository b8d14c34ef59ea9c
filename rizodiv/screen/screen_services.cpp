#include "rizodiv/screen/screen_services.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/task_runner.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/screen/loopback_screen.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/stream.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::screen {
namespace {

constexpr char kRizodivPrefix[] = "rizodiv_";
constexpr char kCodeBusy[] = "busy";
constexpr char kReasonSuperseded[] = "superseded";
constexpr char kEventScreencast[] = "screencast:msg";

struct unsupportedRow {
  std::string_view reason;
  const char* msg;
};
constexpr unsupportedRow kUnsupportedReasons[] = {
    {kUnsupportedWayland,
     "This computer is running a Wayland session. Rizodiv Control needs X11: log out, choose "
     "\"Cinnamon\" (not \"Cinnamon (Wayland)\") or another X11 session at the login screen, and "
     "log back in"},
    {kUnsupportedNoDisplay,
     "Rizodiv Control found no desktop session on this computer — start Nimbrook Rizodiv from "
     "inside the logged-in desktop"},
    {kUnsupportedMissingExtension,
     "This computer's X server lacks the XTest or XInput 2 extension Rizodiv Control needs"},
};

// The person at this computer, as the in-window view names them in its commands.
nlohmann::json inWindowRequester() {
  return {{"kind", "user"},
          {"via", "app"},
          {"purpose", "Using this computer from its own Nimbrook Rizodiv window"}};
}

// 16 lower-case hexadecimal digits from the system's secure random source.
base::Result<std::string> randomStreamSuffix() {
  auto bytes = base::secureRandomBytes(8);
  if (!bytes) return base::fail(bytes.error());
  return base::hexLower(*bytes);
}

std::shared_ptr<rizodivController> controllerOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.rizodiv;
}

std::shared_ptr<localScreencast> liveViewOf(App& app) {
  std::lock_guard lock(app.mu);
  if (!app.localView) app.localView = std::make_shared<localScreencast>(&app);
  return app.localView;
}

}  // namespace

rizodivError unsupportedErrorFor(std::string_view reason) {
  for (const auto& row : kUnsupportedReasons) {
    if (!reason.empty() && row.reason == reason) return {kCodeRizodivUnsupported, row.msg};
  }
  return errRizodivUnsupported();
}

bool personHere(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto it = cmd.find(std::string(kInWindowKey));
  if (it != cmd.end() && it->is_boolean() && it->get<bool>()) return true;
  // The local runtime speaks for the person at this computer when it says the
  // command is theirs; a cloud command saying so is never believed.
  return fromLocalLane(cmd) &&
         permissions::requesterFromCmd(cmd).Kind == permissions::kRequesterKindUser;
}

bool fromLocalLane(const nlohmann::json& cmd) {
  if (!cmd.is_object()) return false;
  auto it = cmd.find(std::string(kLaneKey));
  return it != cmd.end() && it->is_string() && !it->get<std::string>().empty();
}

std::string rizodivCommandSource(const nlohmann::json& cmd) {
  if (personHere(cmd)) return "app";
  if (fromLocalLane(cmd)) return "local";
  return "cloud";
}

std::optional<std::vector<std::string>> sortedScreenOff(const std::set<std::string>& screenOff) {
  if (screenOff.empty()) return std::nullopt;
  return std::vector<std::string>(screenOff.begin(), screenOff.end());
}

bool screenControlAllowed(App& app, const std::string& agentSlug) {
  std::lock_guard lock(app.mu);
  return app.screenOff.count(agentSlug) == 0;
}

base::Duration wsDownFor(App& app, base::TimePoint now) {
  base::TimePoint since;
  {
    std::lock_guard lock(app.mu);
    since = app.disconnectedAt;
  }
  if (since == base::TimePoint{}) return base::Duration::zero();
  return now - since;
}

permissions::Allowance chargeOutbound(App& app, const std::string& action, int64_t n) {
  for (const char* free : kOutboundFreeActions) {
    if (action == free) return {true, ""};
  }
  if (action.starts_with(kRizodivPrefix)) {
    // Desktop replies, screenshots above all, have an hourly budget of their own.
    auto controller = controllerOf(app);
    if (!controller) return {true, ""};
    if (auto refused = controller->limiter().allowShot(n)) return {false, *refused};
    return {true, ""};
  }
  if (!app.limiter) return {true, ""};
  return app.limiter->allowBytes(n);
}

nlohmann::json RizodivStatus(App& app) {
  auto controller = controllerOf(app);
  if (!controller) return {{"ok", true}, {"supported", false}, {"session", {{"state", "none"}}}};
  return controller->status();
}

nlohmann::json RizodivSessionState(App& app) {
  auto controller = controllerOf(app);
  if (!controller) return {{"state", "none"}, {"revision", 0}};
  return controller->sessionState();
}

void StopRizodivControl(App& app) {
  if (auto controller = controllerOf(app)) controller->teardown("user_stop", true);
}

nlohmann::json RizodivPermissions(App& app) {
  Permissions perms;
  std::string reason;
  if (auto controller = controllerOf(app)) {
    perms = controller->op().GetPermissions(false);
    reason = controller->permissionsReason();
  }
  nlohmann::json out = {{"screen_recording", perms.ScreenRecording},
                        {"accessibility", perms.Accessibility}};
  if (!reason.empty()) out[kKeyPermissionsReason] = reason;
  return out;
}

bool RequestPermission(App& app, const std::string& kind) {
  auto controller = controllerOf(app);
  if (!controller) return false;
  Permissions perms = controller->op().GetPermissions(true);
  if (kind == "screen") return perms.ScreenRecording;
  if (kind == "accessibility") return perms.Accessibility;
  return false;
}

std::string OpenPermissionPane(App& app, const std::string& pane) {
  auto controller = controllerOf(app);
  if (!controller) return errRizodivUnsupported().Msg;
  auto err = controller->op().OpenPermissionPane(pane);
  return err ? err->Msg : "";
}

nlohmann::json AppIdentity() {
  return {{"fingerprint", account::deviceFingerprint()}, {"hostname", platform::hostName()}};
}

localScreencast::localScreencast(App* app) : app_(app) {}
localScreencast::~localScreencast() = default;

base::Result<std::string> localScreencast::serverLane() {
  std::lock_guard lock(mu_);
  if (!server_) {
    loopbackScreenServer::hooks h;
    h.current = [this](const std::string& id) { return current(id); };
    h.emit = [this](const std::string& text) { emit(text); };
    h.ended = [this] { sendState(); };
    auto started = loopbackScreenServer::start(std::move(h));
    if (!started) return base::fail(started.error());
    server_ = std::move(*started);
  }
  return server_->laneURL();
}

bool localScreencast::current(const std::string& id) const {
  std::lock_guard lock(mu_);
  return !streamID_.empty() && streamID_ == id;
}

void localScreencast::emit(const std::string& text) { emitUI(*app_, kEventScreencast, text); }

nlohmann::json localScreencast::start(const std::string& laneURL, const std::string& id,
                                      const std::optional<nlohmann::json>& view) {
  auto controller = controllerOf(*app_);
  if (!controller) return {{"error", kLiveViewUnavailable}};
  const std::string mode = view ? base::jsonString(*view, "mode") : "";
  const bool sharp = mode == "display" || mode == "window";
  nlohmann::json cmd = {{"action", kActionStreamStart},
                        {"stream_id", id},
                        {std::string(kInWindowKey), true},
                        {std::string(kInWindowLaneKey), laneURL},
                        {"requester", inWindowRequester()},
                        {"fps", sharp ? 5 : 3},
                        {"max_width", sharp ? 1920 : 1280},
                        {"quality", sharp ? 80 : 65}};
  if (view) cmd["view"] = *view;
  return controller->handle(cmd);
}

std::string localScreencast::open(const std::string& machine) {
  auto controller = controllerOf(*app_);
  if (!controller) return kLiveViewUnavailable;
  closeStream();

  auto lane = serverLane();
  if (!lane) return kLiveViewOpenFailed + lane.error().message();
  auto suffix = randomStreamSuffix();
  if (!suffix) return kLiveViewOpenFailed + suffix.error().message();
  const std::string id = kLocalStreamPrefix + *suffix;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    streamID_ = id;
    machine_ = machine;
    view_.reset();
    gen = ++gen_;
  }

  nlohmann::json reply = start(*lane, id, std::nullopt);
  if (base::jsonString(reply, "code") == kCodeBusy) {
    controller->streamStop(kReasonSuperseded);
    reply = start(*lane, id, std::nullopt);
  }
  if (std::string err = base::jsonString(reply, "error"); !err.empty()) {
    {
      std::lock_guard lock(mu_);
      if (streamID_ == id) streamID_.clear();
    }
    base::logf("in-window live view: %s", err);
    return err;
  }
  base::logf("in-window live view: open (%s)", id);
  // A state message every two seconds while this view stays open. The pump holds
  // the record weakly and checks it every tenth of a second, so it ends soon
  // after a close or the App's end.
  base::spawnTask("in-window live view state", [weak = std::weak_ptr(liveViewOf(*app_)), gen] {
    for (int slice = 1;; ++slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto self = weak.lock();
      if (!self || !self->pumpState(gen, slice % 20 == 0)) return;
    }
  });
  return {};
}

namespace {

// The live input command of a page message; none when the message is malformed.
std::optional<nlohmann::json> liveInputAction(const std::string& type, const nlohmann::json& msg) {
  nlohmann::json cmd = {{"action", kActionLiveInput}, {"kind", type}};
  auto text = [&](const char* key, size_t most) -> const std::string* {
    auto it = msg.find(key);
    if (it == msg.end() || !it->is_string()) return nullptr;
    const auto& v = it->get_ref<const std::string&>();
    return v.empty() || v.size() > most ? nullptr : &v;
  };
  if (type == "key") {
    const auto* keys = text("keys", 64);
    if (keys == nullptr) return std::nullopt;
    cmd["keys"] = *keys;
    return cmd;
  }
  if (type == "type") {
    const auto* t = text("text", 4000);
    if (t == nullptr) return std::nullopt;
    cmd["text"] = *t;
    return cmd;
  }
  auto number = [&](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_number();
  };
  if (!number("x") || !number("y")) return std::nullopt;
  cmd["x"] = msg["x"];
  cmd["y"] = msg["y"];
  auto oneOf = [&](const char* key, std::initializer_list<std::string_view> allowed) {
    const std::string v = base::jsonString(msg, key);
    for (auto a : allowed) {
      if (v == a) cmd[key] = v;
    }
  };
  if (type == "click") {
    oneOf("button", {"left", "right", "middle"});
    for (const char* key : {"count", "ordinal"}) {
      if (number(key)) cmd[key] = msg[key];
    }
  } else if (type == "scroll") {
    oneOf("direction", {"up", "down", "left", "right"});
    if (number("amount")) cmd["amount"] = msg["amount"];
  }
  return cmd;
}

}  // namespace

void localScreencast::send(const std::string& data) {
  const nlohmann::json msg = nlohmann::json::parse(data, nullptr, false);
  if (!msg.is_object()) return;
  const std::string id = streamID();
  auto controller = controllerOf(*app_);
  if (id.empty() || !controller) return;
  auto it = msg.find("type");
  if (it == msg.end() || !it->is_string()) return;
  const std::string type = it->get<std::string>();
  auto person = [](nlohmann::json cmd) {
    cmd[std::string(kInWindowKey)] = true;
    cmd["requester"] = inWindowRequester();
    return cmd;
  };
  if (type == "mousemove" || type == "click" || type == "scroll" || type == "key" || type == "type") {
    if (auto cmd = liveInputAction(type, msg)) relayRefusal(controller->handle(person(*cmd)));
  } else if (type == "focus") {
    relayRefusal(controller->handle(
        person({{"action", "rizodiv_focus"}, {"window_id", msg.value("window_id", nlohmann::json())}})));
  } else if (type == "stop") {
    controller->handle(person({{"action", "rizodiv_stop"}}));
    sendState();
  } else if (type == "view") {
    nlohmann::json view = {{"mode", msg.value("mode", nlohmann::json())}};
    for (const char* key : {"display_id", "window_id"}) {
      if (msg.contains(key) && !msg[key].is_null()) view[key] = msg[key];
    }
    {
      std::lock_guard lock(mu_);
      view_ = view;
    }
    auto lane = serverLane();
    if (!lane) return sendState();
    const nlohmann::json reply = start(*lane, id, view);
    if (reply.contains("error")) return sendState({{"view_error", reply["error"]}});
    sendState();
  }
}

void localScreencast::relayRefusal(const nlohmann::json& reply) {
  const std::string error = base::jsonString(reply, "error");
  if (error.empty()) return;
  std::string code = base::jsonString(reply, "code");
  inputError(code.empty() ? "live_input_failed" : code, error);
}

void localScreencast::inputError(const std::string& code, const std::string& error) {
  const base::TimePoint now = app_->clock->now();
  {
    std::lock_guard lock(mu_);
    if (code == errCode_ && now - errAt_ < std::chrono::seconds(3)) return;
    errCode_ = code;
    errAt_ = now;
  }
  emit(nlohmann::json{{"type", "input_error"}, {"code", code}, {"error", error}}.dump());
}

nlohmann::json localScreencast::windowList() {
  const base::TimePoint now = app_->clock->now();
  {
    std::lock_guard lock(mu_);
    if (winAt_ != base::TimePoint{} && now - winAt_ < std::chrono::seconds(5)) return windows_;
  }
  nlohmann::json windows;
  if (auto controller = controllerOf(*app_)) {
    nlohmann::json reply =
        controller->handle({{"action", "rizodiv_windows"}, {std::string(kInWindowKey), true}});
    if (reply.is_object() && reply.contains("windows")) windows = reply["windows"];
  }
  std::lock_guard lock(mu_);
  windows_ = windows;
  winAt_ = now;
  return windows;
}

void localScreencast::sendState(const nlohmann::json& extra) {
  auto controller = controllerOf(*app_);
  if (!controller) return;
  const std::string state = controller->state();
  std::string machine;
  {
    std::lock_guard lock(mu_);
    machine = machine_;
  }
  nlohmann::json msg = {{"type", "state"},
                        {"cloud", nullptr},
                        {"machine", machine},
                        {"supported", controller->supported()},
                        {"online", true},
                        {"active", state == "active" || state == "paused"},
                        {"paused", state == "paused" || state == "stopped"},
                        {"hostname", platform::hostName()},
                        {"displays", controller->displaysBlock()},
                        {"windows", windowList()},
                        {"view_supported", true},
                        {"live_input", true}};
  if (auto stream = controller->streamer(); stream && !stream->runningID().empty()) {
    nlohmann::json st = stream->status();
    if (st.contains("view")) msg["view"] = st["view"];
  }
  msg.update(extra);
  emit(msg.dump());
}

bool localScreencast::pumpState(uint64_t gen, bool tick) {
  std::string id;
  std::optional<nlohmann::json> view;
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || streamID_.empty()) return false;
    if (!tick) return true;
    id = streamID_;
    view = view_;
  }
  auto controller = controllerOf(*app_);
  if (!controller) return false;
  // A stream that ended on its own comes back once the session allows it.
  const std::string state = controller->state();
  if (auto stream = controller->streamer();
      stream && stream->runningID().empty() && state != "stopped" && state != "paused") {
    if (auto lane = serverLane()) start(*lane, id, view);
  }
  sendState();
  return true;
}

void localScreencast::closeStream() {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id.swap(streamID_);
    ++gen_;
  }
  if (id.empty()) return;
  auto controller = controllerOf(*app_);
  if (!controller) return;
  controller->handle({{"action", kActionStreamStop}, {"stream_id", id}, {std::string(kInWindowKey), true}});
  base::logf("in-window live view: closed (%s)", id);
}

std::string localScreencast::streamID() const {
  std::lock_guard lock(mu_);
  return streamID_;
}

std::string LocalScreencastOpen(App& app, const std::string& machine) {
  if (!controllerOf(app)) return kLiveViewUnavailable;
  return liveViewOf(app)->open(machine);
}

void LocalScreencastSend(App& app, const std::string& data) {
  if (!controllerOf(app)) return;
  liveViewOf(app)->send(data);
}

void LocalScreencastClose(App& app) {
  if (!controllerOf(app)) return;
  liveViewOf(app)->closeStream();
}

}  // namespace rizodiv::screen
