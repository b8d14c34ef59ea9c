// The list of screens (monitors) of the desktop the window is on. On X (and Xwayland)
// the monitors come from RandR through `xrandr --listmonitors`, and the desktop's scale
// from its Xft.dpi resource (`xrdb -query`), the one setting toolkits scale by. With no
// X display there is nothing to list and the answer is an error.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

inline constexpr char kMonitorListProgram[] = "xrandr";
inline constexpr char kResourceProgram[] = "xrdb";
// What a desktop at 100% scale counts per inch; sizes "at 96 DPI" are logical pixels.
inline constexpr int kBaseDpi = 96;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  bool isCurrent = false;  // the monitor the main window is on
  bool isPrimary = false;
  int width = 0, height = 0;  // physical pixels
  Size size;                  // pixels at 96 DPI
  Size physicalSize;          // physical pixels
  bool operator==(const Screen&) const = default;
};

// The record the page runtime receives: "isCurrent", "isPrimary", "width", "height",
// "size" {"width", "height"}, "physicalSize" {"width", "height"}.
nlohmann::ordered_json screenJson(const Screen& screen);

// One monitor as RandR reports it.
struct Monitor {
  std::string name;
  Rect bounds;  // physical pixels, in desktop coordinates
  int widthMm = 0, heightMm = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Reads the output of `xrandr --listmonitors`: a "Monitors: N" line, then one line per
// monitor (" 0: +*DP-1 1920/527x1080/296+0+0  DP-1"). An error when it is not that.
base::Result<std::vector<Monitor>> parseMonitorList(std::string_view text);

// The desktop's DPI from the output of `xrdb -query`: the "Xft.dpi" resource rounded,
// 96 when the desktop sets none; nullopt when it is set but not a usable number.
std::optional<int> parseXftDpi(std::string_view resources);

// Every screen, and an error when some could not be read. Screens that failed are
// listed in their place, empty.
struct ScreenList {
  std::vector<Screen> screens;
  base::Status status;
};

// Turns the monitors into screens. `dpi` is the desktop's DPI or why it could not be
// read (each monitor then is an empty screen and an error of its own). `window` is the
// main window's rectangle in the browser's units (pixels at the desktop's scale); the
// monitor it overlaps most (or, overlapping none, the nearest) is current. Without a
// window the primary monitor is current.
ScreenList screensFrom(const std::vector<Monitor>& monitors, const base::Result<int>& dpi,
                       std::optional<Rect> window);

class Screens {
 public:
  virtual ~Screens() = default;
  virtual ScreenList getAll(std::optional<Rect> window) = 0;
};

// Asks the X display named by $DISPLAY through the two programs (tests hand in
// stand-ins).
class XrandrScreens final : public Screens {
 public:
  explicit XrandrScreens(std::string xrandr = kMonitorListProgram,
                         std::string xrdb = kResourceProgram);
  ScreenList getAll(std::optional<Rect> window) override;

 private:
  std::string xrandr_;
  std::string xrdb_;
};

std::shared_ptr<Screens> desktopScreens();

}  // namespace platform
