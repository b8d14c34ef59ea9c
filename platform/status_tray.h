// The notification-area icon on a Linux desktop: a StatusNotifierItem with its
// menu exported as com.canonical.dbusmenu on the session bus, registered with the
// desktop's StatusNotifierWatcher. When the watcher's owner changes (the panel
// restarted), the item registers again with the new one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// Menu item numbers; a left click on the icon counts as Open.
inline constexpr int kTrayItemOpen = 1;
inline constexpr int kTrayItemQuit = 2;

struct TrayTexts {
  std::string title;  // tooltip and item title
  std::string open;
  std::string quit;
};

// ARGB32 pixels, row after row, each pixel in network byte order.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

struct StatusTrayOptions {
  // Empty: sessionBusAddress().
  std::string busAddress;
  std::string id;
  // Shown when set; else the theme icon `iconName`.
  TrayPixmap icon;
  std::string iconName = "application-x-executable";
  TrayTexts texts;
  // A menu item was chosen, or the icon clicked (kTrayItemOpen). Runs on the
  // tray's own thread: it must hand real work to a task and return.
  std::function<void(int item)> onItem;
};

class StatusTray {
 public:
  // Connects, takes an item name of its own, exports the item and its menu and
  // starts the tray thread. Fails only when there is no bus to connect to or the
  // objects cannot be exported; a missing watcher is logged once and waited for.
  static base::Result<std::unique_ptr<StatusTray>> start(StatusTrayOptions options);
  // Withdraws the item from the bus and ends the tray thread.
  ~StatusTray();
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // New tooltip and menu texts; hosts are told without waiting for them.
  void setTexts(TrayTexts texts);
  // The bus name the item is registered under.
  const std::string& busName() const;
  // Whether the current watcher has accepted the item.
  bool registered() const;

  struct State;

 private:
  explicit StatusTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
