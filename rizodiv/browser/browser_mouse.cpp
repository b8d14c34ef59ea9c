// Mouse input in the agent's tabs: clicks, held buttons released on every way out,
// paced drags that also play the page's own HTML5 drag and drop, the gesture that
// other parts of the program can stop at once, and the probe of what lies under a
// page point.
#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/hash.h"
#include "base/log.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/build_info.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/screen/keys.h"

namespace rizodiv::browser {

using namespace std::chrono_literals;
using screen::Point;

const base::Error& kMouseActionCancelled =
    *new base::Error(base::Error::sentinel("mouse action cancelled"));

// One button pressed by "down" and not yet released.
struct browserHeldButton {
  std::mutex mu;  // held by whoever acts on this button
  Point point;    // where it went down, later where the last move left it
  std::string button;
  int64_t mask = 0;
  int mods = 0;
  std::function<void()> stop;  // disarms the automatic releases
};

struct browserHeldButtons {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<browserHeldButton>> byTab;
};

struct browserGesture {
  base::CancelFn cancel;
  base::CancelableContext done;  // ends when the gesture has finished
};

std::shared_ptr<browserHeldButtons> newHeldButtons() {
  return std::make_shared<browserHeldButtons>();
}

namespace {

const base::Error& kBrowserClosing = *new base::Error(base::Error::sentinel("browser closing"));
const base::Error& kGestureTabDetached =
    *new base::Error(base::Error::sentinel("gesture tab detached"));
const base::Error& kDragTargetChanged = *new base::Error(
    base::Error::sentinel("The browser drag target changed. Read the drop point again."));

constexpr char kTabClosedDetail[] =
    "That tab is closed. List your tabs and capture the current page again.";

Json tabClosedReply(const std::string& id) {
  Json reply = browserRefusal("tab_closed", kTabClosedDetail);
  reply["tab_id"] = id;
  return reply;
}

int64_t buttonMask(const std::string& button) {
  return button == "left" ? 1 : button == "right" ? 2 : button == "middle" ? 4 : 0;
}

// Errors joined one per line; the first stays recognisable inside the whole.
struct joinedError {
  std::optional<base::Error> first;
  std::vector<std::string> lines;
  void add(const base::Error& e) {
    if (!first) first = e;
    lines.push_back(e.message());
  }
  void add(const std::string& prefix, const base::Error& e) {
    add(base::Error::wrap(prefix + e.message(), e));
  }
  base::Error error() const {
    if (lines.size() == 1) return *first;
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return base::Error::wrap(text, *first);
  }
};

base::Status ended(const base::Context& ctx) {
  return base::fail(ctx.err().value_or(base::kCanceled));
}

// One DevTools input step; nothing is sent once `ctx` has ended.
base::Status send(const Tab& tab, const base::Context& ctx, std::string_view method, Json params) {
  if (ctx.done()) return ended(ctx);
  auto answer = cdpCall(tab, ctx, method, std::move(params));
  if (!answer) return base::fail(answer.error());
  return {};
}

base::Status browserMouseEvent(const Tab& tab, const base::Context& ctx, const char* type,
                               const std::string& button, int64_t buttons, int clickCount,
                               int modifiers, Point p) {
  Json params = {{"type", type}, {"x", p.X}, {"y", p.Y}, {"button", button}};
  if (buttons != 0) params["buttons"] = buttons;
  if (clickCount != 0) params["clickCount"] = clickCount;
  if (modifiers != 0) params["modifiers"] = modifiers;
  return send(tab, ctx, "Input.dispatchMouseEvent", std::move(params));
}

// A release that still goes out when the command's own context has ended.
base::Status releaseBrowserMouse(const Tab& tab, const std::string& button, int clickCount,
                                 int modifiers, Point p) {
  auto bounded = base::withTimeout(base::background(), 750ms, base::Clock::real());
  return browserMouseEvent(tab, *bounded.context, "mouseReleased", button, 0, clickCount,
                           modifiers, p);
}

base::Result<int> browserMouseModifiers(const Json& cmd) {
  if (!cmd.contains("modifiers") || cmd["modifiers"].is_null()) return 0;
  auto parsed = screen::parseModifiers(cmd["modifiers"]);
  if (parsed.err) return base::fail(parsed.err->Msg);
  const auto& m = parsed.mods;
  return (m.Alt ? 1 : 0) | (m.Ctrl ? 2 : 0) | (m.Cmd ? 4 : 0) | (m.Shift ? 8 : 0);
}

std::shared_ptr<browserHeldButton> browserHold(browserHeldButtons& table, const std::string& id) {
  std::lock_guard lock(table.mu);
  auto found = table.byTab.find(id);
  return found == table.byTab.end() ? nullptr : found->second;
}

struct lockedHold {
  std::shared_ptr<browserHeldButton> button;
  std::unique_lock<std::mutex> lock;
};

lockedHold lockBrowserHold(browserHeldButtons& table, const std::string& id) {
  auto button = browserHold(table, id);
  if (!button) return {};
  std::unique_lock lock(button->mu);
  if (browserHold(table, id) != button) return {};
  return {button, std::move(lock)};
}

void forgetBrowserHold(browserHeldButtons& table, const std::string& id,
                       const std::shared_ptr<browserHeldButton>& button) {
  {
    std::lock_guard lock(table.mu);
    if (auto found = table.byTab.find(id); found != table.byTab.end() && found->second == button) {
      table.byTab.erase(found);
    }
  }
  if (button->stop) std::exchange(button->stop, nullptr)();
}

// The caller holds the button's mu. `releaseIn`: the tab to send the release to;
// none when the page is gone or going.
void finishBrowserHold(browserHeldButtons& table, const std::string& id,
                       const std::shared_ptr<browserHeldButton>& button, const TabPtr& releaseIn) {
  if (browserHold(table, id) != button) return;
  if (releaseIn) {
    if (auto released = releaseBrowserMouse(*releaseIn, button->button, 1, button->mods,
                                            button->point);
        !released) {
      base::logf("browser: split mouse release failed: %v", released.error().message());
    }
  }
  forgetBrowserHold(table, id, button);
}

// Finishes the button on a task of its own, so that the timer and the DevTools
// event dispatch never wait for it.
void finishLater(const std::shared_ptr<browserHeldButtons>& table, const std::string& id,
                 const std::shared_ptr<browserHeldButton>& button, TabPtr releaseIn) {
  std::thread([table, id, button, releaseIn] {
    std::lock_guard lock(button->mu);
    finishBrowserHold(*table, id, button, releaseIn);
  }).detach();
}

// Presses the held button's button in `tab` and arms its releases: 15 s (or
// `limit`), the tab context ending, the tab's session detaching.
base::Status pressBrowserHold(const std::shared_ptr<browserHeldButtons>& table,
                              const base::Context& gesture, const TabPtr& tab,
                              const std::string& id,
                              const std::shared_ptr<browserHeldButton>& button,
                              base::Duration limit) {
  std::lock_guard hold(button->mu);
  auto client = tab->client;
  const std::string sessionId = tab->sessionId;
  const uint64_t detached = client->on(
      "Target.detachedFromTarget", "",
      [table, id, button, sessionId](const Json& p, const std::string&) {
        if (p.value("sessionId", "") == sessionId) finishLater(table, id, button, nullptr);
      });
  if (gesture.done()) {
    client->off(detached);
    return ended(gesture);
  }
  if (auto pressed = browserMouseEvent(*tab, gesture, "mousePressed", button->button,
                                       button->mask, 1, button->mods, button->point);
      !pressed) {
    client->off(detached);
    joinedError err;
    err.add(pressed.error());
    if (auto released = releaseBrowserMouse(*tab, button->button, 1, button->mods, button->point);
        !released) {
      err.add(released.error());
    }
    return base::fail(err.error());
  }
  auto timer = base::withTimeout(tab->ctx, limit, base::Clock::real());
  auto watch = std::make_shared<base::DoneRegistration>(
      timer.context->onDone([table, id, button, tab, timerCtx = timer.context.get()] {
        // The timer lapsing releases; the tab ending sends nothing to the page.
        const bool lapsed = !tab->ctx->done() && timerCtx->err() &&
                            timerCtx->err()->is(base::kDeadlineExceeded);
        finishLater(table, id, button, lapsed ? tab : nullptr);
      }));
  button->stop = [watch, cancel = timer.cancel, client, detached] {
    watch->release();
    cancel();
    client->off(detached);
  };
  std::lock_guard lock(table->mu);
  table->byTab[id] = button;
  return {};
}

// The unpressed move that click, down and drag make first, then the interface
// check.
base::Status browserHover(browserController& controller, const Tab& tab,
                          const base::Context& ctx, int mods, Point p) {
  if (auto moved = browserMouseEvent(tab, ctx, "mouseMoved", "none", 0, 0, mods, p); !moved) {
    return moved;
  }
  return controller.checkInterface(tab, ctx);
}

// A finite number, else none.
std::optional<double> finiteNumber(const Json& cmd, const char* key) {
  if (!cmd.contains(key) || !cmd[key].is_number()) return std::nullopt;
  double v = cmd[key].get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

base::Duration millisClamped(const Json& cmd, const char* key, double fallback, double most) {
  double ms = finiteNumber(cmd, key).value_or(fallback);
  ms = std::clamp(ms, 0.0, most);
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms));
}

// Intercepted HTML5 drag data, at most one waiting.
struct dragQueue {
  std::mutex mu;
  std::condition_variable arrived;
  std::optional<Json> data;
  void offer(const Json& d) {
    std::lock_guard lock(mu);
    if (!data) data = d;
    arrived.notify_all();
  }
  std::optional<Json> take(const base::Context& ctx, base::Duration wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu);
    while (!data && !ctx.done() && std::chrono::steady_clock::now() < until) {
      arrived.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + 10ms));
    }
    return std::exchange(data, std::nullopt);
  }
};

base::Status verifyDragTarget(const std::optional<browserDragTarget>& binding, const Tab& tab,
                              const base::Context& ctx) {
  if (!binding) return {};
  if (tab.targetId != binding->id) return base::fail(kDragTargetChanged);
  auto tree = cdpCall(tab, ctx, "Page.getFrameTree");
  if (!tree) return base::fail(tree.error());
  const Json frame = tree->value("frameTree", Json::object()).value("frame", Json());
  if (!frame.is_object() ||
      frame.value("url", "") + frame.value("urlFragment", "") != binding->url) {
    return base::fail(kDragTargetChanged);
  }
  return {};
}

}  // namespace

// --- pointer metrics ---

std::optional<Point> browserPointerPoint(const browserWindowMetrics& m, double x, double y) {
  if (!(m.OuterW > 0 && m.OuterH > 0 && m.InnerW > 0 && m.InnerH > 0)) return std::nullopt;
  const double s = m.OuterW / m.InnerW;
  if (s < 0.25 || s > 5) return std::nullopt;
  return Point{m.ScreenX + x * s, m.ScreenY + std::max(0.0, m.OuterH - m.InnerH * s) + y * s};
}

// --- gestures ---

base::Result<browserController::gestureBegun> browserController::beginBrowserGesture(
    const base::ContextPtr& cmdCtx, const base::ContextPtr& baseCtx, const Tab& tab) {
  std::lock_guard lock(gestureMu);
  if (gestureClosers > 0) return base::fail(kBrowserClosing);
  if (cmdCtx->done()) return base::fail(cmdCtx->cause().value_or(base::kCanceled));
  auto gc = base::withCancel(baseCtx);
  auto g = std::make_shared<browserGesture>();
  g->cancel = gc.cancel;
  g->done = base::withCancel(base::background());
  gesture = g;
  auto watch = std::make_shared<base::DoneRegistration>(
      cmdCtx->onDone([cancel = gc.cancel, cmd = cmdCtx.get()] {
        cancel(cmd->cause().value_or(base::kCanceled));
      }));
  auto client = tab.client;
  const uint64_t detached = client->on(
      "Target.detachedFromTarget", "",
      [cancel = gc.cancel, sessionId = tab.sessionId](const Json& p, const std::string&) {
        if (p.value("sessionId", "") == sessionId) cancel(kGestureTabDetached);
      });
  auto finish = [this, g, watch, client, detached, cancel = gc.cancel] {
    watch->release();
    client->off(detached);
    cancel();
    {
      std::lock_guard again(gestureMu);
      if (gesture == g) gesture.reset();
    }
    g->done.cancel();
  };
  return gestureBegun{gc.context, finish};
}

base::ContextPtr browserController::signalBrowserGesture(const std::string& reason) {
  std::lock_guard lock(gestureMu);
  if (!gesture) return nullptr;
  gesture->cancel(reason == kBrowserClosing.message() ? kBrowserClosing : base::Error(reason));
  return gesture->done.context;
}

std::function<void()> browserController::drainBrowserGesture() {
  {
    std::lock_guard lock(gestureMu);
    gestureClosers++;
  }
  if (auto done = signalBrowserGesture(kBrowserClosing.message())) (void)done->waitFor(3s);
  return [this] {
    std::lock_guard lock(gestureMu);
    gestureClosers--;
  };
}

void browserController::cancelGesture(const std::string& reason) {
  (void)signalBrowserGesture(reason);
}

// --- held buttons ---

bool browserController::buttonHeld(const std::string& targetId) {
  return browserHold(*held, targetId) != nullptr;
}

void browserController::finishClosedBrowserTab(const std::string& targetId) {
  TabPtr root;
  {
    std::lock_guard lock(mu);
    if (session && session->rootCtx && session->rootCtx->targetId == targetId) {
      root = session->rootCtx;
    }
  }
  auto locked = lockBrowserHold(*held, targetId);
  if (locked.button) finishBrowserHold(*held, targetId, locked.button, root);
}

// --- the command ---

Json browserController::mouseInContext(const base::ContextPtr& cmdCtx, const Json& cmd) {
  std::lock_guard serial(mouseMu);
  auto present = [&](const char* key) { return cmd.contains(key) && !cmd[key].is_null(); };

  std::string event = "click";
  if (present("event")) {
    if (!cmd["event"].is_string()) return browserRefusal("bad_request", "mouse event must be a string");
    if (!cmd["event"].get<std::string>().empty()) event = cmd["event"].get<std::string>();
  }
  if (event != "click" && event != "down" && event != "up" && event != "move" && event != "drag") {
    return browserRefusal("bad_request", "unknown mouse event: " + event);
  }
  auto number = [&](const char* key) {
    return cmd.contains(key) && cmd[key].is_number() ? cmd[key].get<double>() : 0.0;
  };
  const double x = number("x"), y = number("y");
  std::string button = "left";
  if (present("button")) {
    if (!cmd["button"].is_string()) {
      return browserRefusal("bad_request", "mouse button must be a string");
    }
    if (!cmd["button"].get<std::string>().empty()) button = cmd["button"].get<std::string>();
  }
  if (buttonMask(button) == 0) return browserRefusal("bad_request", "unknown mouse button: " + button);
  int count = 1;
  if (event == "click" && present("count")) {
    const double c = cmd["count"].is_number() ? cmd["count"].get<double>() : 0;
    if (!cmd["count"].is_number() || c < 1 || c > 3 || c != std::floor(c)) {
      return browserRefusal("bad_request", "click count must be an integer from 1 to 3");
    }
    count = static_cast<int>(c);
  }
  auto mods = browserMouseModifiers(cmd);
  if (!mods) return browserRefusal("bad_request", mods.error().message());
  browserDrag drag;
  if (event == "drag") {
    auto parsed = parseBrowserDrag(cmd);
    if (!parsed) return browserRefusal("bad_request", parsed.error().message());
    drag = std::move(*parsed);
    if (cmd.contains("drag_target")) {
      const Json& t = cmd["drag_target"];
      browserDragTarget target{base::jsonString(t, "tab_id"), base::jsonString(t, "url")};
      if (target.id.empty() || target.url.empty()) {
        return browserRefusal("drag_target_changed", kDragTargetChanged.message());
      }
      drag.binding = std::move(target);
    }
  }

  auto chosen = browserInputTab(cmd);
  if (auto* reply = std::get_if<Json>(&chosen)) return *reply;
  const TabPtr tab = std::get<TabPtr>(chosen);
  auto limited =
      base::withTimeout(tab->ctx, commandSeconds(cmd, "timeout_s", 10s), base::Clock::real());
  auto begun = beginBrowserGesture(cmdCtx, limited.context, *tab);
  if (!begun) {
    limited.cancel();
    return browserRefusal("cancelled", begun.error().message());
  }
  const std::string id = targetIDOf(tab);
  Json reply;
  {
    auto locked = lockBrowserHold(*held, id);
    if (locked.button && (event == "click" || event == "down" || event == "drag")) {
      reply = browserRefusal("button_held", "Release the held mouse button first.");
    } else if (event == "drag") {
      reply = dragMouse(begun->ctx, tab, button, *mods, drag);
      if (reply.value("ok", Json(false)) != true && !explicitTabID(cmd).empty() &&
          (tab->ctx->done() || agentTabGone(tab).gone)) {
        const bool interrupted = reply.value("interrupted", Json(false)) == true;
        reply = tabClosedReply(id);
        if (interrupted) reply["interrupted"] = true;
      }
    } else {
      reply = pointerAction(begun->ctx, tab, cmd, event, button, count, *mods, x, y);
    }
  }
  begun->finish();
  limited.cancel();
  return reply;
}

Json browserController::pointerAction(const base::ContextPtr& gesture, const TabPtr& tab,
                                      const Json& cmd, const std::string& event,
                                      const std::string& button, int count, int mods, double x,
                                      double y) {
  const std::string id = targetIDOf(tab);
  const Point p{x, y};
  const base::Context& ctx = *gesture;
  // The caller holds the lock of a button held in this tab.
  auto holding = browserHold(*held, id);
  std::string used = button;
  auto ran = protectedRun(*tab, ctx, [&]() -> base::Status {
    if (event == "click") {
      if (auto hovered = browserHover(*this, *tab, ctx, mods, p); !hovered) return hovered;
      for (int i = 1; i <= count; i++) {
        if (ctx.done()) return ended(ctx);
        auto pressed =
            browserMouseEvent(*tab, ctx, "mousePressed", button, buttonMask(button), i, mods, p);
        auto released = releaseBrowserMouse(*tab, button, i, mods, p);
        if (!pressed) return pressed;
        if (!released) return released;
      }
      return {};
    }
    if (event == "down") {
      if (auto hovered = browserHover(*this, *tab, ctx, mods, p); !hovered) return hovered;
      auto button_ = std::make_shared<browserHeldButton>();
      button_->point = p;
      button_->button = button;
      button_->mask = buttonMask(button);
      button_->mods = mods;
      return pressBrowserHold(held, ctx, tab, id, button_,
                              testHoldLimit > base::Duration::zero() ? testHoldLimit : 15s);
    }
    if (event == "up") {
      int upMods = mods;
      if (holding && !(cmd.contains("modifiers") && !cmd["modifiers"].is_null())) {
        upMods = holding->mods;
      }
      if (holding) used = holding->button;
      auto released = browserMouseEvent(*tab, ctx, "mouseReleased", used, 0, 1, upMods, p);
      if (!released) return released;
      if (holding) forgetBrowserHold(*held, id, holding);
      return {};
    }
    // move
    if (holding) {
      used = holding->button;
      auto moved = browserMouseEvent(*tab, ctx, "mouseMoved", used, holding->mask, 0,
                                     holding->mods, p);
      if (!moved) return moved;
      holding->point = p;
      return {};
    }
    return browserMouseEvent(*tab, ctx, "mouseMoved", "none", 0, 0, mods, p);
  });
  if (!ran) return browserInputError(cmd, tab, ran.error());
  return {{"ok", true},     {"event", event}, {"x", x},      {"y", y},
          {"button", used}, {"count", count}, {"tab_id", id}};
}

// --- drag ---

std::vector<Point> browserDragSteps(std::vector<Point> points, double sx, double sy) {
  const Point start{sx, sy};
  while (points.size() > 1 && points.front() == start) points.erase(points.begin());
  const Point first = points.front();
  const double firstDistance = std::hypot(first.X - sx, first.Y - sy);
  Point nudge = first;
  if (firstDistance > 5) {
    nudge = {sx + (first.X - sx) * 5 / firstDistance, sy + (first.Y - sy) * 5 / firstDistance};
  }
  struct segment {
    Point from, to;
    double length;
    int steps = 1;
  };
  std::vector<segment> segments;
  Point at = nudge;
  for (const auto& p : points) {
    segments.push_back({at, p, std::hypot(p.X - at.X, p.Y - at.Y)});
    at = p;
  }
  size_t total = 1 + segments.size();
  while (total < 120) {
    size_t widest = 0;
    for (size_t i = 1; i < segments.size(); i++) {
      if (segments[i].length / segments[i].steps > segments[widest].length / segments[widest].steps)
        widest = i;
    }
    if (total >= 12 && segments[widest].length / segments[widest].steps <= 24) break;
    segments[widest].steps++;
    total++;
  }
  std::vector<Point> path{nudge};
  for (const auto& s : segments) {
    for (int i = 1; i <= s.steps; i++) {
      const double f = static_cast<double>(i) / s.steps;
      path.push_back(i == s.steps ? s.to
                                  : Point{s.from.X + (s.to.X - s.from.X) * f,
                                          s.from.Y + (s.to.Y - s.from.Y) * f});
    }
  }
  return path;
}

base::Result<browserDrag> parseBrowserDrag(const Json& cmd) {
  browserDrag drag;
  auto x = finiteNumber(cmd, "x"), y = finiteNumber(cmd, "y");
  auto toX = finiteNumber(cmd, "to_x"), toY = finiteNumber(cmd, "to_y");
  if (!x || !y || !toX || !toY) return base::fail("drag requires numeric x, y, to_x and to_y");
  drag.from = {*x, *y};
  drag.to = {*toX, *toY};
  std::vector<Point> points;
  if (cmd.contains("waypoints") && !cmd["waypoints"].is_null()) {
    const Json& list = cmd["waypoints"];
    if (!list.is_array() || list.size() > 16) {
      return base::fail("waypoints must be up to 16 [x, y] pairs");
    }
    for (const auto& pair : list) {
      if (!pair.is_array() || pair.size() != 2) return base::fail("waypoints must be [x, y] pairs");
      if (!pair[0].is_number() || !pair[1].is_number() ||
          !std::isfinite(pair[0].get<double>()) || !std::isfinite(pair[1].get<double>())) {
        return base::fail("waypoints require numeric coordinates");
      }
      points.push_back({pair[0].get<double>(), pair[1].get<double>()});
    }
  }
  points.push_back(drag.to);
  drag.steps = browserDragSteps(std::move(points), *x, *y);
  drag.hold = millisClamped(cmd, "hold_before_ms", 120, 2000);
  drag.duration = millisClamped(cmd, "duration_ms", 300, 5000);
  drag.dwell = millisClamped(cmd, "dwell_ms", 120, 2000);
  return drag;
}

Json browserController::dragMouse(const base::ContextPtr& gesture, const TabPtr& tab,
                                  const std::string& button, int mods, const browserDrag& drag) {
  const base::Context& ctx = *gesture;
  const bool left = button == "left";
  const int64_t mask = buttonMask(button);
  const std::string id = targetIDOf(tab);
  auto queue = std::make_shared<dragQueue>();
  const uint64_t listener =
      tab->client->on("Input.dragIntercepted", tab->sessionId,
                      [queue](const Json& p, const std::string&) { queue->offer(p.value("data", Json())); });

  bool pressed = false, released = false, armed = false, dropped = false, cancelled = false;
  std::optional<Json> data;
  Point current = drag.from;
  auto dragEvent = [&](const base::Context& c, const char* type, Point at) {
    return send(*tab, c, "Input.dispatchDragEvent",
                {{"type", type}, {"x", at.X}, {"y", at.Y}, {"data", *data}, {"modifiers", mods}});
  };

  auto run = [&]() -> base::Status {
    if (left) {
      if (auto on = send(*tab, ctx, "Input.setInterceptDrags", {{"enabled", true}}); !on) return on;
    }
    if (auto bound = verifyDragTarget(drag.binding, *tab, ctx); !bound) return bound;
    if (ctx.done()) return ended(ctx);
    pressed = true;
    if (auto down = browserMouseEvent(*tab, ctx, "mousePressed", button, mask, 1, mods, drag.from);
        !down) {
      return down;
    }
    if (!base::sleepFor(base::Clock::real(), ctx, drag.hold)) return ended(ctx);
    const auto start = base::Clock::real().now();
    const size_t n = drag.steps.size();
    for (size_t i = 0; i < n; i++) {
      const auto due = start + std::chrono::duration_cast<base::Duration>(
                                   drag.duration * static_cast<double>(i) / static_cast<double>(n - 1));
      if (!base::sleepUntil(base::Clock::real(), ctx, due)) return ended(ctx);
      current = drag.steps[i];
      if (!data) {
        if (left) armed = true;
        if (auto moved =
                browserMouseEvent(*tab, ctx, "mouseMoved", button, mask, 0, mods, current);
            !moved) {
          return moved;
        }
        data = queue->take(ctx, i == 0 && left ? 40ms : 0ms);
        if (data) {
          if (auto entered = dragEvent(ctx, "dragEnter", current); !entered) return entered;
        }
      }
      if (data) {
        if (auto over = dragEvent(ctx, "dragOver", current); !over) return over;
      }
    }
    const auto dwellEnd = base::Clock::real().now() + drag.dwell;
    if (armed && !data) {
      data = queue->take(ctx, drag.dwell);
      if (data) {
        if (auto entered = dragEvent(ctx, "dragEnter", current); !entered) return entered;
        if (auto over = dragEvent(ctx, "dragOver", current); !over) return over;
      }
    }
    if (!base::sleepUntil(base::Clock::real(), ctx, dwellEnd)) return ended(ctx);
    if (ctx.done()) return ended(ctx);
    if (data) {
      if (auto dropNow = dragEvent(ctx, "drop", drag.to); !dropNow) return dropNow;
      dropped = true;
    }
    if (ctx.done()) return ended(ctx);
    released = true;
    return releaseBrowserMouse(*tab, button, 1, mods, drag.to);
  };

  joinedError result;
  auto cleanUp = [&] {
    auto cause = ctx.cause();
    if (cause && cause->is(kGestureTabDetached)) return;  // nothing goes to a tab that is gone
    auto cleanup = base::withTimeout(base::background(), 2500ms, base::Clock::real());
    auto within = [&](base::Duration d) {
      return base::withTimeout(cleanup.context, d, base::Clock::real());
    };
    auto lateCancel = [&] {
      if (!armed || dropped || cancelled) return;
      if (!data) data = queue->take(*cleanup.context, 0ms);
      if (!data) return;
      cancelled = true;
      if (!result.first) result.add(base::Error("interception arrived after release"));
      auto bounded = within(750ms);
      if (auto sent = dragEvent(*bounded.context, "dragCancel", current); !sent) {
        result.add("cancel HTML5 drag: ", sent.error());
      }
    };
    if (pressed && !released) {
      lateCancel();
      auto bounded = within(750ms);
      if (auto up = browserMouseEvent(*tab, *bounded.context, "mouseReleased", button, 0, 1, mods,
                                      current);
          !up) {
        result.add("release drag button: ", up.error());
      }
    }
    lateCancel();
    if (armed && result.first && !dropped && !cancelled) {
      // One request and its answer, so that an interception already under way
      // reaches the queue.
      auto bounded = within(750ms);
      if (auto metrics = cdpCall(*tab, *bounded.context, "Page.getLayoutMetrics"); !metrics) {
        result.add("wait for late drag interception: ", metrics.error());
      }
      lateCancel();
    }
    if (left) {
      joinedError tries;
      for (int i = 0; i < 2; i++) {
        auto bounded = within(250ms);
        auto off = send(*tab, *bounded.context, "Input.setInterceptDrags", {{"enabled", false}});
        if (off) {
          tries = {};
          break;
        }
        tries.add(off.error());
      }
      if (tries.first) {
        std::string text;
        for (const auto& line : tries.lines) text += (text.empty() ? "" : "\n") + line;
        result.add(base::Error("drag interception off was not confirmed: " + text));
      }
      lateCancel();
    }
  };

  auto ran = protectedRun(*tab, ctx, [&]() -> base::Status {
    if (auto bound = verifyDragTarget(drag.binding, *tab, ctx); !bound) return bound;
    if (auto hovered = browserHover(*this, *tab, ctx, mods, drag.from); !hovered) return hovered;
    if (auto ok = run(); !ok) result.add(ok.error());
    cleanUp();
    if (result.first) return base::fail(result.error());
    return {};
  });
  tab->client->off(listener);

  if (ran) {
    return {{"ok", true},
            {"dragged", true},
            {"from", {{"x", drag.from.X}, {"y", drag.from.Y}}},
            {"to", {{"x", drag.to.X}, {"y", drag.to.Y}}},
            {"steps", drag.steps.size()},
            {"html5", dropped},
            {"tab_id", id}};
  }
  base::Error err = ran.error();
  if (err.is(kDragTargetChanged)) return browserRefusal("drag_target_changed", err.message());
  if (auto cause = ctx.cause(); cause && err.message().find(cause->message()) == std::string::npos) {
    err = base::Error::wrap(err.message() + "\n" + cause->message(), err);
  }
  Json reply = sessionErr(err);
  if (err.message().find(kMouseActionCancelled.message()) != std::string::npos) {
    reply = browserRefusal("cancelled", err.message());
  }
  if (pressed) {
    if (!err.is(kInterfaceProtected)) reply = browserRefusal("drag_interrupted", err.message());
    reply["interrupted"] = true;
  }
  reply["tab_id"] = id;
  return reply;
}

// --- the probe ---

bool validBrowserProbeExpression(std::string_view expression, std::string_view digest) {
  if (expression.size() > 8192 || digest.empty()) return false;
  static const RE2 pattern(
      R"((const PX=(-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?),PY=(-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?);))");
  std::string whole, xs, ys;
  if (!RE2::PartialMatch(expression, pattern, &whole, &xs, &ys)) return false;
  for (const auto& text : {xs, ys}) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  }
  std::string normal(expression);
  normal.replace(normal.find(whole), whole.size(), "const PX=@,PY=@;");
  const std::string call = "document.elementFromPoint(" + xs + "," + ys + ")";
  if (auto at = normal.find(call); at != std::string::npos) {
    normal.replace(at, call.size(), "document.elementFromPoint(@,@)");
  }
  return base::hexLower(base::sha256(normal)) == digest;
}

std::variant<TabPtr, Json> browserController::existingBrowserProbeTab(const tabHint& hint,
                                                                      const std::string& named) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return browserRefusal("browser_busy", "Browser is busy.");
  auto missing = [&]() -> Json {
    if (!named.empty()) return tabClosedReply(named);
    return browserRefusal("no_tab", "This conversation has no open browser tab.");
  };
  if (!session || (session->rootRetired && session->rootCtx && named == session->rootCtx->targetId))
    return missing();
  std::string id = named;
  if (id.empty()) {
    auto active = session->active.find(ownerKey(hint.owner, hint.conversation));
    if (active != session->active.end()) id = active->second;
  }
  auto found = session->tabs.find(id);
  if (found == session->tabs.end()) return missing();
  if (found->second->owner != hint.owner) {
    return browserRefusal("no_such_tab", "No open tab " + id +
                                             " of yours. Call user_browser_tabs(action=\"list\") "
                                             "to see your tabs.");
  }
  return found->second->ctx;
}

namespace {

// (gone, error): the tab is gone, or whether it is could not be learned.
std::pair<bool, std::optional<base::Error>> browserProbeTabGone(const base::Context& probe,
                                                                const TabPtr& tab) {
  if (!tab || tab->ctx->done() || !tab->client || tab->targetId.empty()) return {true, {}};
  if (probe.done()) return {false, probe.err()};
  auto info = cdpCall(*tab, probe, "Target.getTargetInfo", {{"targetId", tab->targetId}}, true);
  if (info) return {!info->contains("targetInfo"), {}};
  if (info.error().is(base::kDevToolsProtocolError)) return {true, {}};
  return {false, info.error()};
}

}  // namespace

Json browserMouseTarget(App& app, const base::ContextPtr& ctx, browserController& controller,
                        const Json& cmd) {
  auto probe = base::withTimeout(ctx, 10s, base::Clock::real());
  auto granted = [&] { return app.overrides && app.overrides->isActive("browser_control"); };
  if (!granted()) {
    return browserRefusal("browser_control_not_granted", "Browser control grant is required.");
  }
  std::unique_lock serial(controller.websiteMu, std::try_to_lock);
  if (!serial.owns_lock()) return browserRefusal("browser_busy", "Browser is busy.");
  if (!granted()) return browserRefusal("browser_control_not_granted", "Browser control grant ended.");
  if (website::viewerHeld(controller)) return browserRefusal("website_viewer_busy");
  const std::string named = explicitTabID(cmd);
  if (website::websiteProtected(website::websiteMarkerPath(controller.profileDir())) ||
      (named.empty() && controller.website && !controller.website->SessionID.empty())) {
    return browserRefusal("website_protected", "Website interaction is protected.");
  }
  auto who = permissions::requesterFromCmd(cmd);
  if (who.Kind != permissions::kRequesterKindAgent || who.AgentSlug.empty()) {
    return browserRefusal("bad_request", "A browser probe requires an agent requester.");
  }
  const std::string expression = commandString(cmd, "expression");
  const std::string digest = controller.testProbeDigest.empty()
                                 ? std::string(browserProbeDigest())
                                 : controller.testProbeDigest;
  if (!validBrowserProbeExpression(expression, digest)) {
    return browserRefusal("bad_request", "Unrecognized browser probe expression.");
  }
  auto found = controller.existingBrowserProbeTab(readTabHint(cmd).value_or(defaultOwnerHint()),
                                                  named);
  if (auto* refusal = std::get_if<Json>(&found)) return *refusal;
  const TabPtr tab = std::get<TabPtr>(found);
  auto gone = [&]() -> std::optional<Json> {
    auto [isGone, err] = browserProbeTabGone(*probe.context, tab);
    if (err) return sessionErr(*err);
    if (!isGone) return std::nullopt;
    if (!named.empty()) return tabClosedReply(named);
    return browserRefusal("no_tab", "This conversation has no open browser tab.");
  };
  if (auto reply = gone()) return *reply;

  auto runCtx = base::withDeadline(tab->ctx, *probe.context->deadline(), base::Clock::real());
  auto ends = probe.context->onDone([cancel = runCtx.cancel] { cancel(); });
  std::string value;
  auto ran = controller.protectedRun(*tab, *runCtx.context, [&]() -> base::Status {
    const base::Context& c = *runCtx.context;
    auto tree = cdpCall(*tab, c, "Page.getFrameTree");
    if (!tree) return base::fail(tree.error());
    const Json frame = tree->value("frameTree", Json::object()).value("frame", Json());
    if (!frame.is_object() || frame.value("id", "").empty()) {
      return base::fail("browser frame identity unavailable");
    }
    auto world = cdpCall(*tab, c, "Page.createIsolatedWorld",
                         {{"frameId", frame["id"]}, {"worldName", "nimbrook_mouse_target"}});
    if (!world) return base::fail(world.error());
    const auto left = *c.deadline() - base::Clock::real().now();
    if (left <= base::Duration::zero()) return base::fail(base::kDeadlineExceeded);
    auto answer = cdpCall(
        *tab, c, "Runtime.evaluate",
        {{"expression", expression},
         {"contextId", world->value("executionContextId", 0)},
         {"returnByValue", true},
         {"allowUnsafeEvalBlockedByCSP", true},
         {"silent", true},
         {"timeout", std::chrono::duration_cast<std::chrono::milliseconds>(left).count()}});
    const Json result = answer ? answer->value("result", Json::object()) : Json::object();
    if (!answer || answer->contains("exceptionDetails") || !result.contains("value") ||
        !result["value"].is_string() ||
        !Json::accept(result["value"].get<std::string>())) {
      return base::fail("browser drop target could not be read");
    }
    value = result["value"].get<std::string>();
    return {};
  });
  ends.release();
  runCtx.cancel();
  if (!ran) {
    if (!ran.error().is(kInterfaceProtected) && !named.empty()) {
      auto [isGone, err] = browserProbeTabGone(*probe.context, tab);
      if (isGone && !err) return tabClosedReply(named);
    }
    return sessionErr(ran.error());
  }
  return {{"value", value}, {"tab_id", tab->targetId}};
}

}  // namespace rizodiv::browser
