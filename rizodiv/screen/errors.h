// The refusal record of every desktop reply and operator failure, and the
// refusals that are shared by many actions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace rizodiv::screen {

// A desktop refusal: a stable code for the service, one sentence for the agent,
// a retry hint in milliseconds (0: none) and further reply keys.
struct rizodivError {
  std::string Code;
  std::string Msg;
  int64_t RetryMs = 0;
  nlohmann::json Extra = nlohmann::json::object();

  const std::string& Error() const { return Msg; }
  // A copy whose extra keys are `extra`; this one is left as it is.
  rizodivError withExtra(nlohmann::json extra) const;
};

// The reply map of a refusal: "error", "code", "retry_ms" when above 0, then the
// extra keys over those.
nlohmann::json flatten(const rizodivError& err);

inline constexpr char kCodeInvalidArgs[] = "invalid_args";
inline constexpr char kCodeRizodivUnsupported[] = "rizodiv_unsupported";
inline constexpr char kMsgRizodivUnsupported[] =
    "Rizodiv Control needs Windows 10 or newer, macOS 14 (Sonoma) or newer, or Linux on an X11 "
    "session";
inline constexpr char kCodeStreamNotRunning[] = "stream_not_running";
inline constexpr char kMsgStreamNotRunning[] = "Open the live view of this computer first";
inline constexpr char kCodeUnknownAction[] = "unknown_action";
// Why both permissions are off on a working display: whether the session is
// locked cannot be learnt, so nothing is let through. Replies and the hello
// carry it under kKeyPermissionsReason.
inline constexpr char kPermissionsLockStateUnreadable[] = "lock_state_unreadable";
inline constexpr char kKeyPermissionsReason[] = "permissions_reason";

// The shared refusals. Each is built once and never changed; variants are copies.
const rizodivError& errRizodivNotGranted();
const rizodivError& errRizodivReadOnly();
const rizodivError& errPausedByUser();
const rizodivError& errScreenLocked();
const rizodivError& errPausedScreenLock();
const rizodivError& errStoppedByUser();
const rizodivError& errScreenControlNotGranted();
const rizodivError& errSecureInput();
const rizodivError& errStreamUnavailable();
const rizodivError& errWindowClosed();
const rizodivError& errStreamNotRunning();
const rizodivError& errRizodivUnsupported();
const rizodivError& errScreenRecordingNotGranted();
const rizodivError& errAccessibilityNotGranted();
const rizodivError& errCaptureFailed();
const rizodivError& errDisplayNotFound();
const rizodivError& errInvalidArgs();
const rizodivError& errUnexpected();
const rizodivError& errWindowNotFound();
const rizodivError& errWindowCaptureUnsupported();
const rizodivError& errInterfaceProtected();
const rizodivError& errWindowList();
const rizodivError& errWindowFocus();
const rizodivError& errAmbiguousWindow();
const rizodivError& errOpenFailed();
const rizodivError& errOutsideFolders();
const rizodivError& errScreenControlOff();

// The capture (`capture`) or input permission refused because whether the
// session is locked cannot be learnt; it says so, where the plain refusals ask
// the person to unlock a screen that may not be locked at all.
rizodivError errLockStateUnreadable(bool capture);

}  // namespace rizodiv::screen
