// The desktop back-end of an X11 session, over XCB: displays from RandR, the
// pointer from XFixes, the front window from EWMH, the lock state from logind.
// Capture reads the screen through MIT-SHM where the server and the system
// share memory, else through plain GetImage. Input goes through XTEST. The
// indicator, the person's own keys and the panic hotkey live on a thread of
// their own (x11_ui.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

class x11UI;

struct x11Options {
  // The X display; empty: the environment's DISPLAY.
  std::string display;
  // Reads one environment variable (tests hand in their own).
  std::function<std::string(const char*)> env;
  // The bus logind is reached on; empty: the system bus.
  std::string logindBus;
  // Processes whose windows are the program's own (beside this process), such
  // as the window host's browser; read at every use.
  std::function<std::vector<uint32_t>()> ownProcesses;
  // How often the display watch compares the monitor list: a monitor set by
  // name (xrandr --setmonitor) changes it without any RandR event.
  base::Duration monitorPoll = std::chrono::seconds(1);
  // How long a spare keycode keeps a character the keyboard lacks after the
  // last event sent through it, before it is made spare again.
  base::Duration remapSettle = std::chrono::milliseconds(50);
  // What opens a path or web address, and the programs behind the standard
  // application names "terminal" and "browser".
  std::string openProgram = "xdg-open";
  std::string terminalProgram = "x-terminal-emulator";
  std::string browserProgram = "x-www-browser";

  // Everything from this process's environment.
  static x11Options fromEnvironment();
};

class x11Operator final : public Operator,
                          public supportedCheck,
                          public reasonCheck,
                          public permissionsReasonCheck,
                          public displayWatch,
                          public heldButtonCheck,
                          public positionedPress,
                          public windowOperator,
                          public hudControls {
 public:
  explicit x11Operator(x11Options options);
  ~x11Operator() override;

  bool Supported() override;
  std::string UnsupportedReason() override;
  // "lock_state_unreadable" while logind cannot say whether this session is
  // locked (no logind, or no session of its for this display).
  std::string PermissionsReason() override;

  OpStatus Button(MouseButton button, bool down, Point at, int clicks, Modifiers mods) override;
  OpStatus PressPositioned(MouseButton button, Point at, int clicks, Modifiers mods) override;
  Caps Capabilities() override;
  OpResult<Frame> Capture(const CaptureRequest& req) override;
  OpResult<Point> CursorPosition() override;
  OpResult<std::vector<Display>> Displays() override;
  AppInfo FrontmostApp() override;
  std::optional<WindowInfo> FrontmostWindows() override;
  void HideHUD() override;
  OpStatus Key(KeyCode key, bool down, Modifiers mods) override;
  OpStatus Move(Point to) override;
  std::string OSVersion() override;
  OpStatus OpenPermissionPane(const std::string& pane) override;
  Permissions GetPermissions(bool prompt) override;
  OpResult<StopFn> RegisterPanicHotkey(std::function<void()> callback) override;
  void ReleaseAll() override;
  bool ScreenLocked() override;
  OpStatus Scroll(Point at, int dx, int dy) override;
  // A window of a password prompt or screen locker is on screen (or the
  // screen is locked); asked without a grab, so nobody's focus moves.
  bool SecureInputActive() override;
  OpStatus ShowHUD(const HUDState& state) override;
  OpStatus TypeText(const base::ContextPtr& ctx, const std::string& text,
                    base::Duration gap) override;
  OpResult<StopFn> WatchHumanInput(std::function<void(const HumanInput&)> callback) override;
  // Follows RandR screen-change, CRTC and output events on a connection of its
  // own, and compares the monitor list every `monitorPoll`.
  OpResult<StopFn> WatchDisplays(std::function<void()> changed) override;
  bool hasHeldPointerButton() override;

  // The managed top-level windows (EWMH client list), the front-most first,
  // without the program's own.
  OpResult<std::vector<Window>> Windows() override;
  // Asks the window manager to activate the window (raising it, and restoring
  // it when minimised); without one, raises it and gives it the input focus.
  OpStatus FocusWindow(uint32_t id) override;
  OpStatus Open(const OpenRequest& req) override;
  // The window's area of the screen as it shows now, overlapping windows and
  // all: a server without compositing keeps no picture of hidden parts.
  OpResult<Frame> CaptureWindow(const WindowCaptureRequest& req) override;

  void SetHUDControls(std::function<void(const std::string&)> onButton,
                      std::function<std::string()> pausedText) override;
  // The indicator window's id; 0 before it was first shown.
  uint32_t indicatorWindow();

  // Whether the last capture read the screen through shared memory.
  bool lastCaptureShared();
  // How long the stages of the last capture took: reading the screen (with the
  // cursor, the scaling and the blacking out), the frame hash, the encoding.
  struct captureStages {
    base::Duration read{}, hash{}, encode{};
  };
  captureStages lastCaptureStages();

  // errInterfaceProtected when pointer input at `at` would reach one of the
  // program's own windows (left and top edges inside, right and bottom out).
  OpStatus protectPoint(Point at);
  // A button-down at `at`; `positioned`: only with the pointer read back there.
  OpStatus press(MouseButton button, Point at, Modifiers mods, bool positioned);
  // errInterfaceProtected when keys would reach one of them: the window with
  // the input focus, where XTEST keys land, is one.
  OpStatus protectKeyboard();

 private:
  // The thread of the indicator, the person's keys and the hotkey.
  x11UI* uiThread();
  // Reads `area` (root pixels) into a `tw` x `th` picture.
  OpResult<Frame> captureArea(const Rect& area, int tw, int th, const std::string& format,
                              int quality, bool cursor);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Paints the rectangles (desktop units, each with a margin of 2 pixels) black in
// `pix`, a picture of `w` x `h` (4 bytes a pixel, the colour in the first three
// in either order) that shows the desktop area `src`.
void redactProtectedPixels(std::vector<uint8_t>& pix, int w, int h,
                           const std::vector<Rect>& rects, const Rect& src);

// The wait before typing `next` after `prev`: at least 20 ms when it repeats
// the same letter (case aside), so the repeat is not taken for key bounce.
base::Duration typingGap(char32_t prev, char32_t next, base::Duration gap);

// Whether a window title names the product (any letter case): such windows are
// protected like the program's own.
bool protectedInterfaceTitle(const std::string& title);

// Whether a window's WM_CLASS ("instance\0class\0") names a program that asks
// for a password or locks the screen: such a window on screen is secure input.
bool passwordPromptClass(const std::string& wmClass);

// The 32-bit id of a display named `name`: FNV-1a of the name, never 0.
uint32_t displayID(const std::string& name);

}  // namespace rizodiv::screen
