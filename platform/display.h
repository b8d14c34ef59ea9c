// Whether a desktop is there to show a window on, found by connecting to it:
// a display variable inherited from a session that has ended (a service
// started from an old login, a terminal left over) names a desktop that is
// gone, and a window opened there never appears.
//
// Every connection to an X display goes through connectDisplay, which gives up
// after a set time: a server that accepts and then never answers (a frozen X
// server, an ssh X11 forward whose session hangs) would otherwise hold the
// caller in libxcb's handshake for good.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"

struct xcb_connection_t;

namespace platform {

// How long one answer of displayAnswers() is kept for the same variables.
inline constexpr std::chrono::seconds kDisplayProbeLife{5};
// How long one connection attempt may take (a display on another host that
// does not answer would otherwise hold the caller for a TCP time-out).
inline constexpr std::chrono::seconds kDisplayProbeWait{2};
// How long a connection that is kept for use may take to be set up, and its
// first requests to be answered.
inline constexpr std::chrono::seconds kDisplayConnectWait{5};

// True when the X display that $DISPLAY names accepts a connection, or the
// Wayland compositor's socket that $WAYLAND_DISPLAY names (under
// $XDG_RUNTIME_DIR unless it is absolute) does. The answer is kept for
// kDisplayProbeLife while the three variables stay the same.
bool displayAnswers();

// The X display `name` accepts a connection within kDisplayProbeWait.
bool xDisplayAnswers(const std::string& name);

// A connection to the X display `name` (as $DISPLAY writes it, read by libxcb's
// own parser) with the screen the name picks; a null connection when the display
// cannot be reached, refuses, or does not answer in time (then `timedOut`). The
// answer comes within `wait` on `clock`, whichever step holds it up: the lookup of
// a display host's name, the connection, or the server's setup. The caller owns
// the connection (xcb_disconnect).
struct DisplayConnection {
  xcb_connection_t* conn = nullptr;
  int screen = 0;
  bool timedOut = false;
};
DisplayConnection connectDisplay(const std::string& name, base::Duration wait,
                                 base::Clock& clock = base::Clock::real());

// Bounds a stretch of requests on an open connection: when `wait` passes on
// `clock` before the guard is stopped, the connection's socket is shut down, so
// that every call waiting on the server fails (the connection is then in error)
// rather than waiting for good. The socket is reached through a descriptor of the
// guard's own, so a connection closed meanwhile is never mistaken for another; a
// guard that cannot have one (the process has no descriptor left) shuts the socket
// down at once, since the stretch could not be bounded.
class DisplayDeadline {
 public:
  DisplayDeadline(int socket, base::Duration wait, base::Clock& clock = base::Clock::real());
  ~DisplayDeadline();
  DisplayDeadline(const DisplayDeadline&) = delete;
  DisplayDeadline& operator=(const DisplayDeadline&) = delete;

  // Ends the guard: from here on the socket is left alone. True when the stretch
  // was cut short: the time ran out (even where the clock has not run its timer
  // yet) or no guard could be set, and the socket is shut down. Later calls
  // answer the same.
  bool stop();

 private:
  struct State;  // shared with the timer, which may run after the guard has gone

  base::Clock& clock_;
  base::TimePoint until_;
  std::shared_ptr<State> state_;
  base::TimerHandle timer_;
};

}  // namespace platform
