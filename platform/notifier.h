// Desktop notifications: short notices the program shows outside its window.
// They go to the desktop notification service on the session bus; where there is
// no bus or no service to take them, the notice's title goes to the app log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

inline constexpr char kNotificationAppName[] = "Nimbrook Rizodiv";
inline constexpr char kNotificationIcon[] = "dialog-information";
// How long the desktop is asked to keep a notice on screen.
inline constexpr int kNotificationExpireMs = 5000;
// The action a click on the notice itself invokes.
inline constexpr char kNoticeDefaultAction[] = "default";

// Runs at most once, when the person clicks the notice.
using NoticeClick = std::function<void()>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notice; with `onClick`, a click on it runs `onClick` on a task of
  // its own (a desktop that offers no clicks never runs it). Blocks while the
  // desktop answers, so callers that must not wait run it on a task of their own.
  // The error says why the desktop did not take it; callers may ignore it.
  virtual base::Status notify(const std::string& title, const std::string& body,
                              NoticeClick onClick = {}) = 0;
};

// The session bus of this login: $DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists; empty when there is none. Never starts
// a bus.
std::string sessionBusAddress();

// What a desktop program started from here (the window's browser, a dialog) is
// told about the session bus where this login has none: an address that reaches
// nothing. Without it the child's D-Bus libraries launch a bus of their own, and
// with it the keyring and accessibility daemons, all of which outlive the program.
inline constexpr char kNoSessionBus[] = "disabled:";

// Our environment for such a child: as it is where a session bus exists, else
// with DBUS_SESSION_BUS_ADDRESS set to kNoSessionBus (also in place of an
// address that asks for a bus to be launched).
std::vector<std::string> desktopChildEnvironment();

// org.freedesktop.Notifications over GDBus. One connection, made on first use
// and again after it closes; notices go out one at a time. A notice with a click
// carries the "default" action; the desktop's ActionInvoked signal for it is
// heard on a thread of the notifier's own.
class DesktopNotifier final : public Notifier {
 public:
  // `busAddress` empty: sessionBusAddress() at each connection attempt.
  explicit DesktopNotifier(std::string busAddress = {});
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // A notice the desktop cannot take is logged by its title alone: the body may
  // carry details of a request and stays out of the log.
  base::Status notify(const std::string& title, const std::string& body,
                      NoticeClick onClick = {}) override;

 private:
  struct State;
  const std::string busAddress_;
  std::unique_ptr<State> state_;
};

}  // namespace platform
