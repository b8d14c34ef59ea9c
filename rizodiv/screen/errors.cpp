#include "rizodiv/screen/errors.h"

namespace rizodiv::screen {

rizodivError rizodivError::withExtra(nlohmann::json extra) const {
  rizodivError copy = *this;
  copy.Extra = std::move(extra);
  return copy;
}

nlohmann::json flatten(const rizodivError& err) {
  nlohmann::json reply = {{"error", err.Msg}, {"code", err.Code}};
  if (err.RetryMs > 0) reply["retry_ms"] = err.RetryMs;
  if (err.Extra.is_object()) {
    for (const auto& [key, value] : err.Extra.items()) reply[key] = value;
  }
  return reply;
}

namespace {

// The same sentence on this build for both permissions: neither is a setting the
// person can switch; both are lost only with the display or behind a lock.
constexpr char kMsgDesktopUnavailable[] =
    "Screen control is unavailable. Unlock your desktop and make sure Nimbrook Rizodiv runs "
    "inside your X11 session, then try again.";

}  // namespace

#define RIZODIV_REFUSAL(name, code, msg)             \
  const rizodivError& name() {                       \
    static const rizodivError err{code, msg, 0, {}}; \
    return err;                                      \
  }

RIZODIV_REFUSAL(errRizodivNotGranted, "rizodiv_control_not_granted",
                "Rizodiv Control is not allowed right now — approve the request in the Nimbrook "
                "Rizodiv window")
RIZODIV_REFUSAL(errRizodivReadOnly, "rizodiv_control_not_granted",
                "Read-only mode is on — turn it off in Nimbrook Rizodiv to let the agent use the "
                "mouse and keyboard")
RIZODIV_REFUSAL(errPausedByUser, "paused_by_user",
                "You took the controls back — press Resume in the Nimbrook Rizodiv overlay to "
                "continue")
RIZODIV_REFUSAL(errScreenLocked, "paused_by_user",
                "The screen is locked — unlock this computer to continue")
RIZODIV_REFUSAL(errPausedScreenLock, "paused_by_user",
                "Paused because the screen locked — press Resume to continue")
RIZODIV_REFUSAL(errStoppedByUser, "stopped_by_user",
                "You stopped desktop control — the agent must ask again")
RIZODIV_REFUSAL(errScreenControlNotGranted, "rizodiv_control_not_granted",
                "Screen control is not granted on this computer; allow it under Tunnel → "
                "Temporary permissions")
RIZODIV_REFUSAL(errSecureInput, "secure_input_active",
                "A password field has secure input enabled — nothing can be typed until it closes")
RIZODIV_REFUSAL(errStreamUnavailable, "busy", "Screen streaming is not available")
RIZODIV_REFUSAL(errWindowClosed, "window_not_found", "window closed")
RIZODIV_REFUSAL(errStreamNotRunning, kCodeStreamNotRunning, kMsgStreamNotRunning)
RIZODIV_REFUSAL(errRizodivUnsupported, kCodeRizodivUnsupported, kMsgRizodivUnsupported)
RIZODIV_REFUSAL(errScreenRecordingNotGranted, "screen_recording_not_granted",
                kMsgDesktopUnavailable)
RIZODIV_REFUSAL(errAccessibilityNotGranted, "accessibility_not_granted", kMsgDesktopUnavailable)
RIZODIV_REFUSAL(errCaptureFailed, "capture_failed", "Screen capture failed")
RIZODIV_REFUSAL(errDisplayNotFound, "display_not_found", "Displays changed — take a new screenshot")
RIZODIV_REFUSAL(errInvalidArgs, kCodeInvalidArgs, "Invalid arguments")
RIZODIV_REFUSAL(errUnexpected, "busy",
                "The command failed unexpectedly on this computer — try again")
RIZODIV_REFUSAL(errWindowNotFound, "window_not_found",
                "No window matched — list windows again and pick one that is open")
RIZODIV_REFUSAL(errWindowCaptureUnsupported, "rizodiv_feature_unsupported",
                "This computer cannot capture a single window")
RIZODIV_REFUSAL(errInterfaceProtected, "nimbrook_interface_protected",
                "Agents cannot see or control the Nimbrook interface.")
RIZODIV_REFUSAL(errWindowList, "capture_failed", "Could not read the window list")
RIZODIV_REFUSAL(errWindowFocus, "capture_failed", "Could not bring the window forward")
RIZODIV_REFUSAL(errAmbiguousWindow, "ambiguous_window",
                "Several windows match — pass window_id from rizodiv_windows to say which one")
RIZODIV_REFUSAL(errOpenFailed, "capture_failed", "Could not open that on this computer")
RIZODIV_REFUSAL(errOutsideFolders, kCodeInvalidArgs, "Access denied: outside allowed folders")
RIZODIV_REFUSAL(errScreenControlOff, "screen_control_off",
                "The person switched Screen off for this agent on this computer, so it cannot see "
                "the screen or use the mouse and keyboard here. Ask them to turn Screen on for you "
                "in Nimbrook Rizodiv, under Settings, in the list of agents.")

#undef RIZODIV_REFUSAL

rizodivError errLockStateUnreadable(bool capture) {
  rizodivError err = capture ? errScreenRecordingNotGranted() : errAccessibilityNotGranted();
  err.Msg =
      "Screen control is unavailable: the lock state of this session cannot be read, so the "
      "screen, mouse and keyboard stay closed. Start Nimbrook Rizodiv inside a desktop session "
      "that logind manages, then try again.";
  err.Extra = {{kKeyPermissionsReason, kPermissionsLockStateUnreadable}};
  return err;
}

}  // namespace rizodiv::screen
