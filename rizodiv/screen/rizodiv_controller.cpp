#include "rizodiv/screen/rizodiv_controller.h"

#include <algorithm>
#include <string_view>

#include "base/json.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/build_info.h"
#include "rizodiv/permissions/override_state.h"

namespace rizodiv::screen {
namespace {

constexpr char kOS[] = "linux";
constexpr char kPlatform[] = "linux/amd64";

// Every desktop action the router knows besides "rizodiv_status".
constexpr std::string_view kRizodivActions[] = {
    "rizodiv_screenshot", "rizodiv_click",    "rizodiv_mouse_move", "rizodiv_drag",
    "rizodiv_scroll",     "rizodiv_type",     "rizodiv_key",        "rizodiv_stop",
    "rizodiv_resume",     kActionStreamStart, kActionStreamStop,    "rizodiv_windows",
    "rizodiv_focus",      "rizodiv_open",     kActionLiveInput,
};

bool knownAction(std::string_view action) {
  return std::find(std::begin(kRizodivActions), std::end(kRizodivActions), action) !=
         std::end(kRizodivActions);
}

nlohmann::json noPermissions() { return {{"screen_recording", false}, {"accessibility", false}}; }

}  // namespace

rizodivController::rizodivController(App* app, std::shared_ptr<windowsOperator> op)
    : app_(app), op_(std::move(op)) {}

bool rizodivController::supported() const {
  // No desktop back-end is attached yet, so desktop control is unavailable.
  return false;
}

std::string rizodivController::UnsupportedReason() const {
  // Without a back-end there is no desktop session this program can reach.
  return kUnsupportedNoDisplay;
}

rizodivError rizodivController::unsupportedError() const {
  return unsupportedErrorFor(UnsupportedReason());
}

bool rizodivController::teardown(const std::string& reason, bool byPerson) {
  (void)reason;
  (void)byPerson;
  std::lock_guard lock(mu_);
  if (state_ != "active" && state_ != "paused") return false;
  state_ = "stopped";
  owner_.clear();
  return true;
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

nlohmann::json rizodivController::helloBlock() const {
  nlohmann::json block = {{"supported", supported()},
                          {"displays", nlohmann::json::array()},
                          {"permissions", noPermissions()}};
  if (auto reason = UnsupportedReason(); !reason.empty()) block["unsupported_reason"] = reason;
  return block;
}

nlohmann::json rizodivController::sessionBlockLocked() const {
  // Sessions never start in this build, so the session's label, requester and
  // activity are always empty.
  return {{"state", state_},
          {"agent", ""},
          {"owner_slug", owner_},
          {"paused_reason", ""},
          {"purpose", ""},
          {"conversation_id", ""},
          {"conversation_title", ""},
          {"source", ""},
          {"action", ""},
          {"stage", ""},
          {"activity_at", int64_t{0}},
          {"revision", revision_}};
}

nlohmann::json rizodivController::status() const {
  nlohmann::json session;
  std::string owner;
  {
    std::lock_guard lock(mu_);
    session = sessionBlockLocked();
    owner = owner_;
  }
  std::optional<int64_t> grantExpiry;
  if (app_ != nullptr && app_->overrides)
    grantExpiry = app_->overrides->expiry(kGrantRizodivControl);

  // Without a back-end the operator's answers are their failure forms: no
  // displays, a zero cursor, no front application, no permissions.
  nlohmann::json reply;
  reply["ok"] = true;
  reply["supported"] = supported();
  reply["os"] = kOS;
  reply["os_version"] = "";
  reply["granted"] = grantExpiry.has_value();
  reply["session"] = session;
  reply["permissions"] = noPermissions();
  reply["secure_input"] = false;
  reply["streaming"] = {{"active", false}, {"fps", 0}, {"seq", 0}};
  reply["displays"] = nlohmann::json::array();
  reply["cursor"] = {{"x", 0.0}, {"y", 0.0}, {"display_id", 0}};
  reply["frontmost_app"] = {{"name", ""}, {"bundle_id", ""}};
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

nlohmann::json rizodivController::handle(const nlohmann::json& cmd) {
  std::string action = base::jsonString(cmd, "action");
  // Agents without screen control or without a grant get a status reduced to
  // what does not show the screen; without a back-end it shows nothing of it.
  if (action == kActionRizodivStatus) return status();
  if (!knownAction(action)) {
    return {{"error", "unknown_action: " + action}, {"code", kCodeUnknownAction}};
  }
  // Live input needs a running screen stream, and no stream can run here.
  if (action == kActionLiveInput) return flatten(errStreamNotRunning());
  // The support test is the first precondition of every action; nothing past it
  // exists yet because desktop control is never supported in this build.
  return flatten(unsupportedError());
}

void rizodivController::onAck(uint64_t seq) {
  // There is no screen stream to pass the acknowledgement to; keep the mark.
  std::lock_guard lock(mu_);
  acked_ = std::max(acked_, seq);
}

uint64_t rizodivController::ackedSequence() const {
  std::lock_guard lock(mu_);
  return acked_;
}

void rizodivController::streamStop(const std::string& reason) {
  // No screen stream ever runs in this build, so there is nothing to stop.
  (void)reason;
}

std::shared_ptr<rizodivController> newRizodivController(App* app,
                                                        std::shared_ptr<windowsOperator> op) {
  return std::make_shared<rizodivController>(app, std::move(op));
}

}  // namespace rizodiv::screen
