#include "rizodiv/screen/mapping.h"

#include <algorithm>
#include <cmath>

namespace rizodiv::screen {
namespace {

constexpr double kFocusPad = 8;
constexpr double kMinFocusW = 200;
constexpr double kMinFocusH = 150;
constexpr double kMostOfDisplay = 0.85;

double clampPixel(double p, int size) {
  double most = std::max(size - 1, 0);
  if (!(p > 0)) return 0;  // also NaN
  return std::min(p, most);
}

const Display& pickDisplay(const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.Primary) return d;
  }
  return displays.front();
}

}  // namespace

captureMapping newMapping(uint32_t displayID, uint32_t windowID, const Rect& viewport, int w,
                          int h, uint64_t gen) {
  captureMapping m;
  m.DisplayID = displayID;
  m.WindowID = windowID;
  m.OriginX = viewport.X;
  m.OriginY = viewport.Y;
  m.PointsPerPx = (viewport.W > 0 && w > 0) ? viewport.W / w : 0;
  m.W = w;
  m.H = h;
  m.Gen = gen;
  return m;
}

std::pair<int, int> targetSize(int64_t budget, double w, double h, double scale) {
  const double pw = w * scale;
  const double ph = h * scale;
  if (!(pw >= 1) || !(ph >= 1)) return {0, 0};
  if (budget < 1 || pw * ph <= static_cast<double>(budget)) {
    return {static_cast<int>(std::round(pw)), static_cast<int>(std::round(ph))};
  }
  int width = static_cast<int>(std::floor(std::sqrt(budget / (pw * ph)) * pw));
  width -= width % 2;
  width = std::max(width, 2);
  int height = std::max(1, static_cast<int>(std::round(ph * width / pw)));
  return {width, height};
}

Point toLogical(const captureMapping& m, double px, double py) {
  return {(clampPixel(px, m.W) + 0.5) * m.PointsPerPx + m.OriginX,
          (clampPixel(py, m.H) + 0.5) * m.PointsPerPx + m.OriginY};
}

OpResult<Rect> regionToRect(const captureMapping& m, double x, double y, double w, double h) {
  if (m.W <= 0 || m.H <= 0 || m.PointsPerPx <= 0 || !std::isfinite(x) || !std::isfinite(y) ||
      !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) {
    return OpResult<Rect>::fail(errInvalidArgs());
  }
  const double left = std::max(x, 0.0), top = std::max(y, 0.0);
  const double right = std::min(x + w, static_cast<double>(m.W));
  const double bottom = std::min(y + h, static_cast<double>(m.H));
  if (left >= right || top >= bottom) return OpResult<Rect>::fail(errInvalidArgs());
  return {Rect{m.OriginX + left * m.PointsPerPx, m.OriginY + top * m.PointsPerPx,
               (right - left) * m.PointsPerPx, (bottom - top) * m.PointsPerPx},
          std::nullopt};
}

Rect globalRect(const Display& d, const Rect& r) { return {r.X + d.X, r.Y + d.Y, r.W, r.H}; }

Rect displayRect(const Display& d, const Rect& r) { return {r.X - d.X, r.Y - d.Y, r.W, r.H}; }

Rect unionRect(const std::vector<Display>& displays) {
  bool any = false;
  double left = 0, top = 0, right = 0, bottom = 0;
  for (const Display& d : displays) {
    if (!(d.W > 0 && d.H > 0)) continue;
    if (!any) {
      left = d.X, top = d.Y, right = d.X + d.W, bottom = d.Y + d.H;
      any = true;
      continue;
    }
    left = std::min(left, d.X);
    top = std::min(top, d.Y);
    right = std::max(right, d.X + d.W);
    bottom = std::max(bottom, d.Y + d.H);
  }
  return {left, top, right - left, bottom - top};
}

std::optional<Rect> intersectRect(const Rect& a, const Rect& b) {
  const double left = std::max(a.X, b.X), top = std::max(a.Y, b.Y);
  const double right = std::min(a.X + a.W, b.X + b.W);
  const double bottom = std::min(a.Y + a.H, b.Y + b.H);
  if (!(left < right && top < bottom)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

std::pair<std::optional<Rect>, std::string> focusRect(const std::optional<WindowInfo>& front,
                                                      const Display& d,
                                                      const std::string& target) {
  if (target == "screen" || !front) return {std::nullopt, "screen"};
  const Rect& w = front->Bounds;
  const double left = std::max(w.X - kFocusPad - d.X, 0.0);
  const double top = std::max(w.Y - kFocusPad - d.Y, 0.0);
  const double right = std::min(w.X + w.W + kFocusPad - d.X, d.W);
  const double bottom = std::min(w.Y + w.H + kFocusPad - d.Y, d.H);
  const Rect r{left, top, right - left, bottom - top};
  if (r.W <= 0 || r.H <= 0) return {std::nullopt, "screen"};
  if (target == "app") return {r, "app"};
  const double displayArea = d.W * d.H;
  if (r.W < kMinFocusW || r.H < kMinFocusH || displayArea <= 0 ||
      r.W * r.H >= kMostOfDisplay * displayArea) {
    return {std::nullopt, "screen"};
  }
  return {r, "app"};
}

OpResult<regionTarget> compositeRegion(const std::vector<Display>& displays, const Rect& r) {
  if (displays.empty()) return OpResult<regionTarget>::fail(errDisplayNotFound());
  const double cx = r.X + r.W / 2, cy = r.Y + r.H / 2;
  const Display* chosen = nullptr;
  for (const Display& d : displays) {
    if (cx >= d.X && cx < d.X + d.W && cy >= d.Y && cy < d.Y + d.H) {
      chosen = &d;
      break;
    }
  }
  if (chosen == nullptr) chosen = &pickDisplay(displays);
  auto overlap = intersectRect(r, {chosen->X, chosen->Y, chosen->W, chosen->H});
  if (!overlap) return OpResult<regionTarget>::fail(errInvalidArgs());
  return {regionTarget{*chosen, displayRect(*chosen, *overlap)}, std::nullopt};
}

}  // namespace rizodiv::screen
