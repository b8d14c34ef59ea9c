#include "rizodiv/screen/screen_services.h"


#include <cerrno>

#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

constexpr char kRizodivPrefix[] = "rizodiv_";
constexpr char kCodeBusy[] = "busy";
constexpr char kReasonSuperseded[] = "superseded";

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
  return it != cmd.end() && it->is_boolean() && it->get<bool>();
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
  if (auto controller = controllerOf(app)) perms = controller->op().GetPermissions(false);
  return {{"screen_recording", perms.ScreenRecording}, {"accessibility", perms.Accessibility}};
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

std::string localScreencast::open(const std::string& machine) {
  auto controller = controllerOf(*app_);
  if (!controller) return kLiveViewUnavailable;
  closeStream();

  auto suffix = randomStreamSuffix();
  if (!suffix) return kLiveViewOpenFailed + suffix.error().message();
  const std::string id = kLocalStreamPrefix + *suffix;
  {
    std::lock_guard lock(mu_);
    streamID_ = id;
    machine_ = machine;
    ++gen_;
  }

  // The default view's stream preset. The view's loopback screen server is not
  // built yet, so the start carries no lane, and the stream refuses an
  // in-window start without one rather than send the screen elsewhere.
  const nlohmann::json start = {{"action", kActionStreamStart},
                                {"stream_id", id},
                                {std::string(kInWindowKey), true},
                                {"requester", inWindowRequester()},
                                {"fps", 3},
                                {"max_width", 1280},
                                {"quality", 65}};
  nlohmann::json reply = controller->handle(start);
  if (base::jsonString(reply, "code") == kCodeBusy) {
    controller->streamStop(kReasonSuperseded);
    reply = controller->handle(start);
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
  return {};
}

void localScreencast::send(const std::string& data) {
  // Messages steer an open view only, and no view opens in this build (the
  // desktop controller refuses every stream start), so every message is ignored.
  (void)data;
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
  controller->handle({{"action", kActionStreamStop}, {"stream_id", id}});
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
