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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

// A connection to the X display `name` (as $DISPLAY writes it) that is set up
// within `wait`, with the screen the name picks; a null connection when the
// display cannot be reached, refuses, or does not answer in time (then
// `timedOut`). The caller owns the connection (xcb_disconnect).
struct displayConnection {
  xcb_connection_t* conn = nullptr;
  int screen = 0;
  bool timedOut = false;
};
displayConnection connectDisplay(const std::string& name, std::chrono::milliseconds wait);

// Bounds a stretch of requests on an open connection: when `wait` passes before
// the guard goes, the connection's socket is shut down, so that every call
// waiting on the server fails (the connection is then in error) rather than
// waiting for good. The socket is reached through a descriptor of the guard's
// own, so a connection closed meanwhile is never mistaken for another.
class displayDeadline {
 public:
  displayDeadline(int socket, std::chrono::milliseconds wait);
  ~displayDeadline();
  displayDeadline(const displayDeadline&) = delete;
  displayDeadline& operator=(const displayDeadline&) = delete;

  // The time ran out and the socket was shut down.
  bool passed() const { return passed_.load(); }

 private:
  int socket_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> passed_{false};
  std::thread timer_;
};

}  // namespace platform
