// The desktop back-end as the controller sees it: the records that cross it and
// the operations every back-end offers. Optional abilities are smaller
// interfaces a back-end may also implement; the controller asks for them with
// dynamic_cast at each use and takes a fixed fallback when they are missing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rizodiv/screen/errors.h"

namespace rizodiv::screen {

// Coordinates are screen units, the space of the Display rectangles.
struct Point {
  double X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;
};

struct Display {
  uint32_t ID = 0;
  double X = 0, Y = 0, W = 0, H = 0;
  double Scale = 1;  // pixels per screen unit
  bool Primary = false;
  std::string Name;
  bool operator==(const Display&) const = default;
};

struct AppInfo {
  std::string Name;
  std::string BundleID;
  bool operator==(const AppInfo&) const = default;
};

struct WindowInfo {
  AppInfo App;
  std::string Title;
  Rect Bounds;
  uint32_t DisplayID = 0;
};

struct Frame {
  std::string Data;
  int W = 0, H = 0;
  uint64_t Hash = 0;
  std::string Format;  // "jpeg" or "png"
};

struct CaptureRequest {
  uint32_t DisplayID = 0;
  std::optional<Rect> Region;  // screen units; none: the whole display
  int TargetW = 0, TargetH = 0;
  std::string Format;
  int Quality = 0;
  bool ShowCursor = false;
  bool ExcludeSelf = false;
};

struct Caps {
  bool HumanInputTap = false;
  bool ExcludeSelfFromCapture = false;
  bool SecureInputDetect = false;
  std::string MinOS;
};

struct Permissions {
  bool ScreenRecording = false;
  bool Accessibility = false;
};

// 0 left, 1 right, 2 middle.
using MouseButton = int;
// A physical key in the program's own numbering.
using KeyCode = uint16_t;
inline constexpr KeyCode kKeyEscape = 53;
inline constexpr KeyCode kKeyCmd = 55;
inline constexpr KeyCode kKeyShift = 56;
inline constexpr KeyCode kKeyAlt = 58;
inline constexpr KeyCode kKeyCtrl = 59;

struct Modifiers {
  bool Cmd = false, Shift = false, Alt = false, Ctrl = false;
};

// One input event of the person at the computer.
struct HumanInput {
  std::string Kind;
  double X = 0, Y = 0;
  int KeyCode = 0;
};

struct HUDLabels {
  std::string Controlling, Pause, Resume, Stop, Hotkey, Countdown;
};

struct HUDState {
  bool Visible = false;
  std::string State;  // "active" or "paused"
  std::string Agent;
  uint32_t DisplayID = 0;
  HUDLabels Labels;
};

// What an operation yields, or the refusal that stopped it.
template <typename T>
struct OpResult {
  std::optional<T> value;
  std::optional<rizodivError> err;
  static OpResult fail(rizodivError e) { return {std::nullopt, std::move(e)}; }
};
using OpStatus = std::optional<rizodivError>;

// Undoes a registration; may be called more than once.
using StopFn = std::function<void()>;

class Operator {
 public:
  virtual ~Operator() = default;

  virtual OpStatus Button(MouseButton button, bool down, Point at, int clicks, Modifiers mods) = 0;
  virtual Caps Capabilities() = 0;
  virtual OpResult<Frame> Capture(const CaptureRequest& req) = 0;
  virtual OpResult<Point> CursorPosition() = 0;
  // Primary first, then by ascending id; errDisplayNotFound instead of an empty list.
  virtual OpResult<std::vector<Display>> Displays() = 0;
  virtual AppInfo FrontmostApp() = 0;
  virtual std::optional<WindowInfo> FrontmostWindows() = 0;
  virtual void HideHUD() = 0;
  virtual OpStatus Key(KeyCode key, bool down, Modifiers mods) = 0;
  virtual OpStatus Move(Point to) = 0;
  virtual std::string OSVersion() = 0;
  virtual OpStatus OpenPermissionPane(const std::string& pane) = 0;
  virtual Permissions GetPermissions(bool prompt) = 0;
  virtual OpResult<StopFn> RegisterPanicHotkey(std::function<void()> callback) = 0;
  virtual void ReleaseAll() = 0;
  virtual bool ScreenLocked() = 0;
  virtual OpStatus Scroll(Point at, int dx, int dy) = 0;
  virtual bool SecureInputActive() = 0;
  virtual OpStatus ShowHUD(const HUDState& state) = 0;
  virtual OpStatus TypeText(const base::ContextPtr& ctx, const std::string& text,
                            base::Duration gap) = 0;
  virtual OpResult<StopFn> WatchHumanInput(std::function<void(const HumanInput&)> callback) = 0;
};

// Optional: the back-end's own test of whether desktop control works here.
class supportedCheck {
 public:
  virtual ~supportedCheck() = default;
  virtual bool Supported() = 0;
};

// Optional: why desktop control does not work here ("wayland", "no_display",
// "missing_extension"); empty when it does.
class reasonCheck {
 public:
  virtual ~reasonCheck() = default;
  virtual std::string UnsupportedReason() = 0;
};

// Optional: why both permissions are off while the display itself works, when
// the cause is not simply a locked screen ("lock_state_unreadable"); empty
// otherwise.
class permissionsReasonCheck {
 public:
  virtual ~permissionsReasonCheck() = default;
  virtual std::string PermissionsReason() = 0;
};

// Optional: tells when the displays change (monitors added, removed, moved or
// resized). `changed` runs on a thread of the back-end, never while one of the
// back-end's locks is held; the returned function stops the watch.
class displayWatch {
 public:
  virtual ~displayWatch() = default;
  virtual OpResult<StopFn> WatchDisplays(std::function<void()> changed) = 0;
};

// A top-level window of the desktop, as the window operations list it.
struct Window {
  uint32_t ID = 0;
  int64_t PID = 0;
  std::string App;
  std::string Title;
  Rect Bounds;  // desktop units
  uint32_t DisplayID = 0;
  bool Focused = false;
  bool Minimized = false;
};

struct WindowCaptureRequest {
  uint32_t WindowID = 0;
  Rect Bounds;                     // the window's rectangle on the desktop
  std::optional<Rect> SourceRect;  // part of it, relative to its origin; none: all of it
  int TargetW = 0, TargetH = 0;
  std::string Format;
  int Quality = 0;
  bool ShowCursor = false;
};

// Exactly one of the three is set: a path opened with its default handler, a
// web address opened in the default browser, or "files", "terminal" or
// "browser".
struct OpenRequest {
  std::string Path, URL, App;
};

// Optional: the desktop's top-level windows. Window ids stay valid while the
// window exists; a window that is gone is refused with code "window_not_found".
class windowOperator {
 public:
  virtual ~windowOperator() = default;
  virtual OpResult<Frame> CaptureWindow(const WindowCaptureRequest& req) = 0;
  virtual OpStatus FocusWindow(uint32_t id) = 0;
  virtual OpStatus Open(const OpenRequest& req) = 0;
  // In the back-end's order: the front-most first.
  virtual OpResult<std::vector<Window>> Windows() = 0;
};

// Optional: the indicator's buttons. `onButton` gets "pause", "resume" or
// "stop" when the person clicks one; `pausedText` words the paused state in the
// program's language.
class hudControls {
 public:
  virtual ~hudControls() = default;
  virtual void SetHUDControls(std::function<void(const std::string&)> onButton,
                              std::function<std::string()> pausedText) = 0;
};

// Optional: a button-down committed only with the pointer exactly where a move
// to `at` lands, as read back from the display (moved there once more when it is
// not); "input_blocked" when the pointer cannot be put there. A drag presses
// through it, so it never starts from a point it did not ask for.
class positionedPress {
 public:
  virtual ~positionedPress() = default;
  virtual OpStatus PressPositioned(MouseButton button, Point at, int clicks, Modifiers mods) = 0;
};

// Optional: whether the back-end still holds a pointer button down.
class heldButtonCheck {
 public:
  virtual ~heldButtonCheck() = default;
  virtual bool hasHeldPointerButton() = 0;
};

}  // namespace rizodiv::screen
