// Whether a desktop is there to show a window on, found by connecting to it:
// a display variable inherited from a session that has ended (a service
// started from an old login, a terminal left over) names a desktop that is
// gone, and a window opened there never appears.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// How long one answer of displayAnswers() is kept for the same variables.
inline constexpr std::chrono::seconds kDisplayProbeLife{5};
// How long one connection attempt may take (a display on another host that
// does not answer would otherwise hold the caller for a TCP time-out).
inline constexpr std::chrono::seconds kDisplayProbeWait{2};

// True when the X display that $DISPLAY names accepts a connection, or the
// Wayland compositor's socket that $WAYLAND_DISPLAY names (under
// $XDG_RUNTIME_DIR unless it is absolute) does. The answer is kept for
// kDisplayProbeLife while the three variables stay the same.
bool displayAnswers();

// The X display `name` accepts a connection within kDisplayProbeWait.
bool xDisplayAnswers(const std::string& name);

}  // namespace platform
