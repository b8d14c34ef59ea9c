#include "rizodiv/screen/screenshots.h"

#include <algorithm>
#include <cmath>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/json.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/screen/mapping.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

constexpr int64_t kMaxPixelBudget = 2000000;

int pxLen(double v) { return v < 1 ? 1 : static_cast<int>(std::round(v)); }

const Display& primaryOf(const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.Primary) return d;
  }
  return displays.front();
}

}  // namespace

shotArgsResult parseShotArgs(const nlohmann::json& cmd) {
  shotArgsResult r;
  shotArgs& a = r.args;
  if (auto [ok, n] = numArg(cmd, "display_id"); ok) {
    if (n < 0 || n > 4294967295.0) {
      r.err = argError("display_id " + base::formatFloat(n, 'g', -1) + " is not a display");
      return r;
    }
    a.displayID = static_cast<uint32_t>(n);
    a.hasDisplay = true;
  }
  if (auto it = cmd.find("region"); it != cmd.end() && it->is_object()) a.region = *it;
  if (std::string t = base::jsonString(cmd, "target"); !t.empty()) {
    if (t != "auto" && t != "app" && t != "screen" && t != "window" && t != "all") {
      r.err = argError("target " + base::goQuote(t) + " must be auto, app, screen, window or all");
      return r;
    }
    a.target = t;
  }
  if (a.target == "window") {
    auto id = cmd.contains("window_id") ? parseWindowID(cmd["window_id"]) : std::nullopt;
    if (!id) {
      r.err = argError("target window needs window_id from rizodiv_windows");
      return r;
    }
    a.windowID = *id;
  }
  if (cmd.contains("max_pixels") && numArg(cmd, "max_pixels").first) {
    a.maxPixels = clampInt(intArg(cmd, "max_pixels", 0), 1, kMaxPixelBudget);
  }
  if (std::string f = base::jsonString(cmd, "format"); !f.empty()) {
    if (f != "jpeg" && f != "png") {
      r.err = argError("format " + base::goQuote(f) + " must be jpeg or png");
      return r;
    }
    a.format = f;
  }
  if (numArg(cmd, "quality").first) {
    a.quality = static_cast<int>(clampInt(intArg(cmd, "quality", 85), 1, 100));
  }
  if (numArg(cmd, "wait_ms").first) a.waitMS = clampInt(intArg(cmd, "wait_ms", 0), 0, 10000);
  return r;
}

OpResult<composite> composeAll(const std::vector<Display>& displays, int64_t budget,
                               const std::string& format, int quality, const captureFn& capture) {
  using R = OpResult<composite>;
  if (displays.empty() || !capture) return R::fail(errDisplayNotFound());
  const Rect u = unionRect(displays);
  double e = 0;
  for (const Display& d : displays) e = std::max(e, d.Scale);
  if (!(e > 0)) e = 1;
  const double area = u.W * u.H;
  if (area > 0) {
    if (budget > 0) e = std::min(e, std::sqrt(static_cast<double>(budget) / area));
    if (!(e > 0)) e = 1;
  } else {
    e = 1;
  }
  rgbaImage img;
  img.w = pxLen(u.W * e);
  img.h = pxLen(u.H * e);
  img.pix.assign(static_cast<size_t>(img.w) * img.h * 4, 0);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  composite out;
  out.scale = e;
  bool drawn = false;
  for (const Display& d : displays) {
    compositeTile t{d.ID, static_cast<int>(std::round((d.X - u.X) * e)),
                    static_cast<int>(std::round((d.Y - u.Y) * e)), pxLen(d.W * e), pxLen(d.H * e)};
    out.tiles.push_back(t);
    CaptureRequest req;
    req.DisplayID = d.ID;
    req.TargetW = t.W;
    req.TargetH = t.H;
    req.Format = "png";
    req.Quality = 100;
    req.ShowCursor = true;
    req.ExcludeSelf = true;
    auto frame = capture(req);
    std::optional<rgbaImage> pic;
    if (frame.value && !frame.value->Data.empty()) {
      if (auto decoded = decodeImage(frame.value->Data)) pic = std::move(*decoded);
    }
    if (!pic) {
      out.missing.push_back(d.ID);
      continue;
    }
    drawn = true;
    for (int y = 0; y < std::min(pic->h, t.H); ++y) {
      const int cy = t.Y + y;
      if (cy < 0 || cy >= img.h) continue;
      for (int x = 0; x < std::min(pic->w, t.W); ++x) {
        const int cx = t.X + x;
        if (cx < 0 || cx >= img.w) continue;
        std::copy_n(&pic->pix[(static_cast<size_t>(y) * pic->w + x) * 4], 4,
                    &img.pix[(static_cast<size_t>(cy) * img.w + cx) * 4]);
      }
    }
  }
  if (!drawn) return R::fail(errCaptureFailed());
  auto bytes = format == "png" ? encodePNG(img)
                               : encodeJPEG(img, quality >= 1 && quality <= 100 ? quality : 85);
  if (!bytes) return R::fail(errCaptureFailed());
  out.frame = {std::move(*bytes), img.w, img.h, 0, format == "png" ? "png" : "jpeg"};
  return {std::move(out), std::nullopt};
}

nlohmann::json rizodivController::imageCursor(const captureMapping& m) const {
  auto pos = op_->CursorPosition();
  if (!pos.value || m.PointsPerPx <= 0) return {{"x", 0}, {"y", 0}, {"on_image", false}};
  const double x = (pos.value->X - m.OriginX) / m.PointsPerPx;
  const double y = (pos.value->Y - m.OriginY) / m.PointsPerPx;
  return {{"x", x}, {"y", y}, {"on_image", x >= 0 && x < m.W && y >= 0 && y < m.H}};
}

nlohmann::json rizodivController::doScreenshot(const nlohmann::json& cmd) {
  auto parsed = parseShotArgs(cmd);
  if (parsed.err) return flatten(*parsed.err);
  const shotArgs& a = parsed.args;
  if (a.waitMS > 0) {
    base::ContextPtr ctx;
    {
      std::lock_guard lock(mu_);
      ctx = sessCtx_;
    }
    if (!ctx) ctx = base::background();
    if (!sleep(ctx, std::chrono::milliseconds(a.waitMS))) return flatten(cancelError());
  }
  auto block = captureBlock(a);
  if (block.err) return flatten(*block.err);
  nlohmann::json reply = std::move(*block.value);
  reply["ok"] = true;
  return reply;
}

OpResult<nlohmann::json> rizodivController::captureBlock(const shotArgs& a) {
  using R = OpResult<nlohmann::json>;
  // Earlier pictures must stop mapping once the displays change, even when the
  // display could not be reached at start.
  watchDisplays();
  auto listed = op_->Displays();
  if (!listed.value || listed.value->empty()) return R::fail(errDisplayNotFound());
  const std::vector<Display>& displays = *listed.value;
  if (!a.region && a.target == "all") return captureAllBlock(displays, a);
  if (!a.region && a.target == "window") {
    return captureWindowBlock(displays, a, displayGeneration());
  }

  Display display;
  std::optional<Rect> rect;
  std::string label;
  std::optional<WindowInfo> front;
  if (a.region) {
    captureMapping m;
    std::string committed;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      m = mapping_;
      committed = mappingTarget_;
      gen = gen_;
    }
    if (m.W <= 0) {
      return R::fail(argError("No image to zoom into — take a rizodiv_screenshot first"));
    }
    if (!m.valid(gen)) return R::fail(errDisplayNotFound());
    auto [hasW, w] = numArg(*a.region, "w");
    auto [hasH, h] = numArg(*a.region, "h");
    if (!hasW || !hasH) {
      return R::fail(argError("region needs x, y, w and h in pixels of the last image"));
    }
    auto desk = regionToRect(m, numArg(*a.region, "x").second, numArg(*a.region, "y").second, w, h);
    if (desk.err) return R::fail(errInvalidArgs());
    if (m.Composite) {
      auto target = compositeRegion(displays, *desk.value);
      if (target.err) return R::fail(*target.err);
      display = target.value->display;
      rect = target.value->rect;
      label = "screen";
    } else {
      const Display* d = displayByID(displays, m.DisplayID);
      if (d == nullptr) return R::fail(errDisplayNotFound());
      display = *d;
      rect = displayRect(*d, *desk.value);
      label = committed.empty() ? "screen" : committed;
    }
  } else {
    if (a.hasDisplay) {
      const Display* d = displayByID(displays, a.displayID);
      if (d == nullptr) return R::fail(errDisplayNotFound());
      display = *d;
    } else {
      display = primaryOf(displays);
    }
    front = op_->FrontmostWindows();
    if (front && !(a.target == "screen" && a.hasDisplay)) {
      if (const Display* d = displayByID(displays, front->DisplayID)) display = *d;
    }
    std::tie(rect, label) = focusRect(front, display, a.target);
  }
  const uint64_t gen = displayGeneration();
  const Rect area = rect.value_or(Rect{0, 0, display.W, display.H});
  auto [tw, th] = targetSize(a.maxPixels, area.W, area.H, display.Scale);
  if (tw < 1 || th < 1) return R::fail(errInvalidArgs());
  CaptureRequest req{display.ID, rect, tw, th, a.format, a.quality, true, true};
  auto frame = op_->Capture(req);
  if (frame.err) return R::fail(*frame.err);
  if (!frame.value || frame.value->W <= 0 || frame.value->H <= 0) {
    return R::fail(errCaptureFailed());
  }
  const Rect viewport = rect ? globalRect(display, *rect) : Rect{display.X, display.Y, display.W,
                                                                 display.H};
  const captureMapping m = newMapping(display.ID, 0, viewport, frame.value->W, frame.value->H, gen);
  if (auto err = commitMapping(m, label, gen)) return R::fail(*err);
  nlohmann::json block = shotFacts(*frame.value, a.format, m, viewport, label);
  block["display_id"] = display.ID;
  block["screen"] = {{"display_id", display.ID},
                     {"logical_w", display.W},
                     {"logical_h", display.H},
                     {"scale", display.Scale}};
  if (label == "app" && front && !a.region) {
    block["window"] = {{"app", front->App.Name},    {"bundle_id", front->App.BundleID},
                       {"title", front->Title},     {"x", front->Bounds.X},
                       {"y", front->Bounds.Y},      {"w", front->Bounds.W},
                       {"h", front->Bounds.H}};
  }
  return {std::move(block), std::nullopt};
}

OpResult<nlohmann::json> rizodivController::captureAllBlock(const std::vector<Display>& displays,
                                                            const shotArgs& a) {
  using R = OpResult<nlohmann::json>;
  const uint64_t gen = displayGeneration();
  const Display& primary = primaryOf(displays);
  auto all = composeAll(displays, a.maxPixels, a.format, a.quality,
                        [this](const CaptureRequest& req) { return op_->Capture(req); });
  if (all.err) return R::fail(*all.err);
  const composite& c = *all.value;
  const Rect u = unionRect(displays);
  captureMapping m = newMapping(primary.ID, 0, u, c.frame.W, c.frame.H, gen);
  m.Composite = true;
  if (auto err = commitMapping(m, "all", gen)) return R::fail(*err);
  nlohmann::json block = shotFacts(c.frame, a.format, m, u, "all");
  block["display_id"] = primary.ID;
  block["screen"] = {
      {"display_id", primary.ID}, {"logical_w", u.W}, {"logical_h", u.H}, {"scale", c.scale}};
  nlohmann::json tiles = nlohmann::json::array();
  for (const auto& t : c.tiles) {
    tiles.push_back({{"id", t.ID}, {"x", t.X}, {"y", t.Y}, {"w", t.W}, {"h", t.H}});
  }
  block["displays"] = std::move(tiles);
  if (!c.missing.empty()) block["missing_displays"] = c.missing;
  return {std::move(block), std::nullopt};
}

nlohmann::json rizodivController::shotFacts(const Frame& frame, const std::string& format,
                                            const captureMapping& m, const Rect& viewport,
                                            const std::string& label) {
  AppInfo front = op_->FrontmostApp();
  return {{"image_base64", base::base64Encode(frame.Data)},
          {"format", frame.Format.empty() ? format : frame.Format},
          {"width", frame.W},
          {"height", frame.H},
          {"viewport", {{"x", viewport.X}, {"y", viewport.Y}, {"w", viewport.W},
                        {"h", viewport.H}}},
          {"target", label},
          {"cursor", imageCursor(m)},
          {"frontmost_app", {{"name", front.Name}, {"bundle_id", front.BundleID}}},
          {"secure_input", op_->SecureInputActive()},
          {"captured_at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 clock_.now().time_since_epoch())
                                 .count()}};
}

}  // namespace rizodiv::screen
