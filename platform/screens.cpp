#include "platform/screens.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/dialogs.h"
#include "platform/helper_run.h"

namespace platform {
namespace {

constexpr auto kProgramWaitLimit = std::chrono::seconds(5);
constexpr size_t kQueryOutputCap = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads a decimal number (with an optional sign when `sign`) at the front of `s`.
std::optional<int> takeInt(std::string_view& s, bool sign) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+' && sign) ++begin;
  if (begin != end && *begin == '-' && !sign) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return value;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "1920/527x1080/296+0+0": width/mm x height/mm, then the signed offsets.
std::optional<Monitor> parseGeometry(std::string_view g) {
  Monitor m;
  auto w = takeInt(g, false);
  if (!w || !takeChar(g, '/')) return std::nullopt;
  auto wmm = takeInt(g, false);
  if (!wmm || !takeChar(g, 'x')) return std::nullopt;
  auto h = takeInt(g, false);
  if (!h || !takeChar(g, '/')) return std::nullopt;
  auto hmm = takeInt(g, false);
  if (!hmm || g.empty() || (g.front() != '+' && g.front() != '-')) return std::nullopt;
  auto x = takeInt(g, true);
  if (!x || g.empty() || (g.front() != '+' && g.front() != '-')) return std::nullopt;
  auto y = takeInt(g, true);
  if (!y || !g.empty()) return std::nullopt;
  m.bounds = {*x, *y, *w, *h};
  m.widthMm = *wmm;
  m.heightMm = *hmm;
  return m;
}

int64_t overlap(const Rect& a, const Rect& b) {
  int64_t w = int64_t{std::min(a.x + a.width, b.x + b.width)} - std::max(a.x, b.x);
  int64_t h = int64_t{std::min(a.y + a.height, b.y + b.height)} - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between the nearest points of two rectangles.
int64_t distance2(const Rect& a, const Rect& b) {
  auto gap = [](int64_t lo1, int64_t hi1, int64_t lo2, int64_t hi2) -> int64_t {
    if (hi1 < lo2) return lo2 - hi1;
    if (hi2 < lo1) return lo1 - hi2;
    return 0;
  };
  int64_t dx = gap(a.x, int64_t{a.x} + a.width, b.x, int64_t{b.x} + b.width);
  int64_t dy = gap(a.y, int64_t{a.y} + a.height, b.y, int64_t{b.y} + b.height);
  return dx * dx + dy * dy;
}

// The monitor a window is on: the one it overlaps most, else the nearest; without a
// window the primary one (else the first).
std::optional<size_t> currentMonitor(const std::vector<Monitor>& monitors,
                                     std::optional<Rect> window) {
  if (monitors.empty()) return std::nullopt;
  if (!window) {
    for (size_t i = 0; i < monitors.size(); ++i) {
      if (monitors[i].primary) return i;
    }
    return 0;
  }
  size_t best = 0;
  int64_t bestOverlap = -1;
  for (size_t i = 0; i < monitors.size(); ++i) {
    int64_t o = overlap(monitors[i].bounds, *window);
    if (o > bestOverlap) {
      best = i;
      bestOverlap = o;
    }
  }
  if (bestOverlap > 0) return best;
  int64_t bestDistance = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < monitors.size(); ++i) {
    int64_t d = distance2(monitors[i].bounds, *window);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

std::string trimmedFirstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(trim(text));
}

base::Result<std::string> runQuery(const std::vector<std::string>& argv) {
  auto run = runHelper(argv, "", kQueryOutputCap, kQueryOutputCap, kProgramWaitLimit);
  if (!run) return base::fail(run.error());
  if (run->status.code != 0) {
    return base::fail(helperExitError(argv[0], run->status.code, trimmedFirstLine(run->err)));
  }
  if (run->outTruncated) return base::fail(argv[0] + ": answer too long");
  return std::move(run->out);
}

}  // namespace

nlohmann::ordered_json screenJson(const Screen& s) {
  return {{"isCurrent", s.isCurrent},
          {"isPrimary", s.isPrimary},
          {"width", s.width},
          {"height", s.height},
          {"size", {{"width", s.size.width}, {"height", s.size.height}}},
          {"physicalSize", {{"width", s.physicalSize.width}, {"height", s.physicalSize.height}}}};
}

base::Result<std::vector<Monitor>> parseMonitorList(std::string_view text) {
  std::vector<Monitor> monitors;
  bool header = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    if (!header) {
      if (!line.starts_with("Monitors:")) {
        return base::fail(fmt::format("unexpected monitor list: {:?}", std::string(line)));
      }
      header = true;
      continue;
    }
    // "<index>: <flags><name> <geometry> <outputs...>"
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      return base::fail(fmt::format("unexpected monitor line: {:?}", std::string(line)));
    }
    std::string_view rest = trim(line.substr(colon + 2));
    size_t space = rest.find(' ');
    std::string_view name = rest.substr(0, space);
    std::string_view geometry =
        space == std::string_view::npos ? std::string_view() : trim(rest.substr(space + 1));
    geometry = geometry.substr(0, geometry.find(' '));
    auto monitor = parseGeometry(geometry);
    if (!monitor) {
      return base::fail(fmt::format("unexpected monitor line: {:?}", std::string(line)));
    }
    // "+" marks a monitor RandR made itself, "*" the primary one.
    while (!name.empty() && (name.front() == '+' || name.front() == '*')) {
      if (name.front() == '*') monitor->primary = true;
      name.remove_prefix(1);
    }
    monitor->name = std::string(name);
    monitors.push_back(std::move(*monitor));
  }
  if (!header) return base::fail("unexpected monitor list: it is empty");
  return monitors;
}

std::optional<int> parseXftDpi(std::string_view resources) {
  while (!resources.empty()) {
    size_t nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    resources.remove_prefix(nl == std::string_view::npos ? resources.size() : nl + 1);
    if (!line.starts_with("Xft.dpi:")) continue;
    std::string value(trim(line.substr(8)));
    char* end = nullptr;
    double dpi = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(dpi)) {
      return std::nullopt;
    }
    long rounded = std::lround(dpi);
    // Scales beyond these are no desktop's: the value is broken.
    if (rounded < 24 || rounded > 24 * kBaseDpi) return std::nullopt;
    return static_cast<int>(rounded);
  }
  return kBaseDpi;
}

ScreenList screensFrom(const std::vector<Monitor>& monitors, const base::Result<int>& dpi,
                       std::optional<Rect> window) {
  if (window && dpi && *dpi > 0) {
    // The browser counts in pixels at the desktop's scale; RandR in physical ones.
    auto scale = [&](int v) { return static_cast<int>(int64_t{v} * *dpi / kBaseDpi); };
    window = Rect{scale(window->x), scale(window->y), scale(window->width), scale(window->height)};
  }
  std::optional<size_t> current = currentMonitor(monitors, window);
  ScreenList list;
  std::vector<std::string> errors;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    if (!dpi || *dpi <= 0) {
      errors.push_back(fmt::format("Error from monitor #{}, unable to get DPI for screen", i + 1));
      list.screens.push_back(Screen{});
      continue;
    }
    Screen s;
    s.isPrimary = m.primary;
    s.width = m.bounds.width;
    s.height = m.bounds.height;
    s.physicalSize = {m.bounds.width, m.bounds.height};
    s.size = {m.bounds.width * kBaseDpi / *dpi, m.bounds.height * kBaseDpi / *dpi};
    // Monitors that show the same part of the desktop are the same monitor.
    s.isCurrent =
        current && monitors[*current].bounds == m.bounds && monitors[*current].primary == m.primary;
    list.screens.push_back(s);
  }
  if (!errors.empty()) {
    list.status = base::fail(
        fmt::format("{} errors encountered: [{}]", errors.size(), fmt::join(errors, " ")));
  }
  return list;
}

XrandrScreens::XrandrScreens(std::string xrandr, std::string xrdb)
    : xrandr_(std::move(xrandr)), xrdb_(std::move(xrdb)) {}

ScreenList XrandrScreens::getAll(std::optional<Rect> window) {
  ScreenList list;
  if (!envSet("DISPLAY")) {
    list.status = base::fail("no X display to list the screens of");
    return list;
  }
  auto text = runQuery({xrandr_, "--listmonitors"});
  if (!text) {
    list.status = base::fail(
        base::Error::wrap("unable to list the monitors: " + text.error().message(), text.error()));
    return list;
  }
  auto monitors = parseMonitorList(*text);
  if (!monitors) {
    list.status = base::fail(base::Error::wrap(
        "unable to list the monitors: " + monitors.error().message(), monitors.error()));
    return list;
  }
  base::Result<int> dpi = base::fail("unable to get DPI for screen");
  // -nocpp: reading needs no preprocessor, which a desktop may not have installed.
  if (auto resources = runQuery({xrdb_, "-nocpp", "-query"}); resources) {
    if (auto value = parseXftDpi(*resources)) dpi = *value;
  } else {
    dpi = base::fail(resources.error());
  }
  return screensFrom(*monitors, dpi, window);
}

std::shared_ptr<Screens> desktopScreens() { return std::make_shared<XrandrScreens>(); }

}  // namespace platform
