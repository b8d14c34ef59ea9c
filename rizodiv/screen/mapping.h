// How a screenshot sits on the desktop, and the geometry around it: image sizes
// under a pixel budget, image pixels back to desktop points and rectangles, the
// front window's area for application screenshots, and regions across displays.
// Rounding is to the nearest integer, halves away from zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

// The display with `id`; none when the list has none.
inline const Display* displayByID(const std::vector<Display>& displays, uint32_t id) {
  for (const Display& d : displays) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

struct captureMapping {
  uint32_t DisplayID = 0;  // for a composite: the primary display
  uint32_t WindowID = 0;   // a single window's capture, else 0
  double OriginX = 0, OriginY = 0;
  double PointsPerPx = 0;  // desktop units per image pixel, both axes
  int W = 0, H = 0;        // image size; W of 0 or less: no image
  uint64_t Gen = 0;        // the display generation the capture started in
  bool Composite = false;

  // Usable: an image, taken in the displays' current generation.
  bool valid(uint64_t gen) const { return W > 0 && Gen == gen; }
};

captureMapping newMapping(uint32_t displayID, uint32_t windowID, const Rect& viewport, int w,
                          int h, uint64_t gen);

// The image size for `w` x `h` desktop units at `scale` within `budget` pixels;
// (0, 0) when the area is under one pixel. A scaled width is always even.
std::pair<int, int> targetSize(int64_t budget, double w, double h, double scale);

// The desktop point at the centre of image pixel (px, py), clamped into the image.
Point toLogical(const captureMapping& m, double px, double py);
// The desktop rectangle of an image region, clipped to the image.
OpResult<Rect> regionToRect(const captureMapping& m, double x, double y, double w, double h);

Rect globalRect(const Display& d, const Rect& r);
Rect displayRect(const Display& d, const Rect& r);
// The bounding box of the displays with an area; zeros when none has one.
Rect unionRect(const std::vector<Display>& displays);
// The overlap, when it is not empty.
std::optional<Rect> intersectRect(const Rect& a, const Rect& b);

// The area of the front window on display `d` for an "app" or "auto" screenshot
// (display-relative, padded by 8 units), with the label "app"; none and "screen"
// for the whole display.
std::pair<std::optional<Rect>, std::string> focusRect(const std::optional<WindowInfo>& front,
                                                      const Display& d,
                                                      const std::string& target);

// The display under the centre of a desktop rectangle (the primary one when the
// centre falls between displays) and the rectangle relative to it.
struct regionTarget {
  Display display;
  Rect rect;
};
OpResult<regionTarget> compositeRegion(const std::vector<Display>& displays, const Rect& r);

}  // namespace rizodiv::screen
