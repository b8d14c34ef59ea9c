// The agent's pointer and keyboard actions: clicks, moves, wheel turns and
// drags at screenshot coordinates, typed text and key chords. Whatever an
// action presses is released on every way out.
#include <algorithm>
#include <cmath>

#include "base/go_format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/keys.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

constexpr int kMaxTypeChars = 2000;

const nlohmann::json& argValue(const nlohmann::json& args, const char* key) {
  static const nlohmann::json none;
  if (!args.is_object()) return none;
  auto it = args.find(key);
  return it == args.end() ? none : *it;
}

const char* buttonName(MouseButton b) { return b == 1 ? "right" : b == 2 ? "middle" : "left"; }

bool samePoint(const Point& a, const Point& b) { return a.X == b.X && a.Y == b.Y; }

Point lerp(const Point& a, const Point& b, double f) {
  return {a.X + (b.X - a.X) * f, a.Y + (b.Y - a.Y) * f};
}

struct waypointsResult {
  std::vector<Point> points;
  std::optional<rizodivError> err;
};

waypointsResult dragWaypoints(const nlohmann::json& value, const captureMapping& m) {
  waypointsResult out;
  if (value.is_null()) return out;
  if (!value.is_array() || value.size() > 16) {
    out.err = argError("waypoints must be an array of up to 16 [x, y] pairs");
    return out;
  }
  for (const auto& pair : value) {
    bool ok = pair.is_array() && pair.size() == 2;
    std::pair<bool, double> x{false, 0}, y{false, 0};
    if (ok) x = numberValue(pair[0]), y = numberValue(pair[1]);
    if (!ok || !x.first || !y.first) {
      out.err = argError("Each waypoint needs x and y in pixels of the last screenshot");
      out.points.clear();
      return out;
    }
    out.points.push_back(toLogical(m, x.second, y.second));
  }
  return out;
}

}  // namespace

int64_t dragMS(const nlohmann::json& args, const std::string& key, int64_t def, int64_t max) {
  auto [ok, v] = numArg(args, key);
  if (!ok) return def;
  return static_cast<int64_t>(std::clamp(v, 0.0, static_cast<double>(max)));
}

dragPlan planDragPath(const std::vector<Point>& points, Point start) {
  struct leg {
    Point end;
    double distance;
    int steps;
  };
  std::vector<leg> legs;
  Point cur = start;
  for (const Point& p : points) {
    if (samePoint(p, cur)) continue;
    legs.push_back({p, std::hypot(p.X - cur.X, p.Y - cur.Y), 1});
    cur = p;
  }
  if (legs.empty()) legs.push_back({start, 0, 1});
  dragPlan plan;
  plan.nudge = start;
  if (const double d = legs[0].distance; d > 0) {
    const double g = std::min(6.0, d / 2);
    plan.nudge = lerp(start, legs[0].end, g / d);
    legs[0].distance = d - g;
  }
  int64_t total = 0;
  for (const leg& l : legs) total += static_cast<int64_t>(std::ceil(l.distance / 24));
  total = std::clamp<int64_t>(total, 12, 120);
  for (int64_t given = static_cast<int64_t>(legs.size()); given < total; ++given) {
    size_t best = 0;
    for (size_t i = 1; i < legs.size(); ++i) {
      if (legs[i].distance / legs[i].steps > legs[best].distance / legs[best].steps) best = i;
    }
    ++legs[best].steps;
  }
  Point a = plan.nudge;
  for (const leg& l : legs) {
    for (int i = 1; i < l.steps; ++i) plan.path.push_back(lerp(a, l.end, double(i) / l.steps));
    plan.path.push_back(l.end);
    a = l.end;
  }
  return plan;
}

base::ContextPtr rizodivController::actionContext() const {
  {
    std::lock_guard lock(mu_);
    if (state_ == "active" && sessCtx_ && !sessCtx_->done()) return sessCtx_;
  }
  static const base::ContextPtr ended = [] {
    auto c = base::withCancel(base::background());
    c.cancel();
    return c.context;
  }();
  return ended;
}

OpStatus rizodivController::pressPointerButton(const base::ContextPtr& ctx, MouseButton b,
                                               int click, const Modifiers& mods, Point at,
                                               bool positioned) {
  // The press gate: a pause takes it before it ends the session, so a press is
  // either sent before the pause (whose ReleaseAll lifts it) or never.
  std::lock_guard gate(pressCommitMu_);
  if (ctx->done()) return cancelError();
  auto* placed = positioned ? dynamic_cast<positionedPress*>(op_.get()) : nullptr;
  if (auto err = placed ? placed->PressPositioned(b, at, click, mods)
                        : op_->Button(b, true, at, click, mods)) {
    return ctx->done() ? cancelError() : *err;
  }
  holdButton(1);
  return std::nullopt;
}

OpStatus rizodivController::releasePointerButton(MouseButton b, int click, const Modifiers& mods,
                                                 OpStatus earlier, Point at) {
  auto err = op_->Button(b, false, at, click, mods);
  // Released, or let go of with everything else below.
  holdButton(-1);
  if (!err) return earlier;
  return releaseFailed(std::move(earlier), *err);
}

OpStatus rizodivController::releaseFailed(OpStatus earlier, const rizodivError& releaseErr) {
  op_->ReleaseAll();
  rizodivError out = earlier ? *earlier : releaseErr;
  nlohmann::json extra = nlohmann::json::object();
  if (earlier) extra["release_error"] = releaseErr.Msg;
  for (auto& [k, v] : out.Extra.items()) extra[k] = v;
  extra["input_delivery"] = "partial";
  return out.withExtra(std::move(extra));
}

OpStatus rizodivController::waitDrag(const base::ContextPtr& ctx, base::Duration d) {
  if (d > base::Duration::zero() && !sleep(ctx, d)) return cancelError();
  if (ctx->done()) return cancelError();
  return std::nullopt;
}

OpStatus rizodivController::waitPress(const base::ContextPtr& ctx, base::TimePoint pressAt) {
  const auto now = clock_.now();
  if (pressAt > now && !sleep(ctx, pressAt - now)) return cancelError();
  if (ctx->done()) return cancelError();
  return std::nullopt;
}

OpStatus rizodivController::dragPath(const base::ContextPtr& ctx, MouseButton b,
                                     const Modifiers& mods, Point start, const dragPlan& plan,
                                     base::Duration holdBefore, base::Duration duration,
                                     base::Duration dwell, base::TimePoint pressAt) {
  if (ctx->done()) return cancelError();
  if (auto err = op_->Move(start)) return *err;
  if (auto err = waitPress(ctx, pressAt)) return err;
  if (auto err = pressPointerButton(ctx, b, 1, mods, start, true)) return err;
  Point at = start;
  auto steps = [&]() -> OpStatus {
    if (auto err = waitDrag(ctx, holdBefore)) return err;
    if (auto err = op_->Move(plan.nudge)) return *err;
    at = plan.nudge;
    const auto t0 = clock_.now();
    const size_t n = plan.path.size();
    for (size_t i = 1; i <= n; ++i) {
      const auto due = t0 + std::chrono::nanoseconds(
                                std::chrono::nanoseconds(duration).count() * int64_t(i) / int64_t(n));
      const auto now = clock_.now();
      if (auto err = waitDrag(ctx, due > now ? due - now : base::Duration::zero())) return err;
      if (auto err = op_->Move(plan.path[i - 1])) return *err;
      at = plan.path[i - 1];
    }
    if (auto err = waitDrag(ctx, dwell / 2)) return err;
    if (auto err = op_->Move(at)) return *err;
    return waitDrag(ctx, dwell - dwell / 2);
  };
  return releasePointerButton(b, 1, mods, steps(), at);
}

nlohmann::json rizodivController::doPointer(const std::string& action, const nlohmann::json& args,
                                            base::TimePoint pressAt, const rizodivAction& row) {
  auto mapping = currentMapping();
  if (mapping.err) return flatten(*mapping.err);
  const captureMapping& m = *mapping.value;
  auto [xok, x] = numArg(args, "x");
  auto [yok, y] = numArg(args, "y");
  if (!xok || !yok) return flatten(argError("x and y are required, in pixels of the last screenshot"));
  const Point p = toLogical(m, x, y);
  const base::ContextPtr ctx = actionContext();
  nlohmann::json performed = {{"action", action}, {"x", args["x"]}, {"y", args["y"]}};
  OpStatus err;
  if (action == "rizodiv_mouse_move") {
    if (auto moved = op_->Move(p)) err = *moved;
  } else if (action == "rizodiv_click") {
    auto button = parseButton(args);
    if (button.err) return flatten(*button.err);
    const int64_t count = clampInt(intArg(args, "count", 1), 1, 3);
    const int64_t hold = clampInt(intArg(args, "hold_ms", 0), 0, 10000);
    auto mods = parseModifiers(argValue(args, "modifiers"));
    if (mods.err) return flatten(*mods.err);
    const int64_t clicks = hold > 0 ? 1 : count;
    performed["button"] = buttonName(button.button);
    performed["count"] = clicks;
    performed["hold_ms"] = hold;
    performed["modifiers"] = modifierNames(mods.mods);
    if (auto moved = op_->Move(p)) return flatten(*moved);
    err = waitPress(ctx, pressAt);
    if (!err && hold == 0) {
      for (int i = 1; i <= clicks && !err; ++i) {
        err = pressPointerButton(ctx, button.button, i, mods.mods, p);
        if (!err) err = releasePointerButton(button.button, i, mods.mods, std::nullopt, p);
      }
    } else if (!err) {
      err = pressPointerButton(ctx, button.button, 1, mods.mods, p);
      if (!err) {
        OpStatus held;
        if (!sleep(ctx, std::chrono::milliseconds(hold))) held = cancelError();
        err = releasePointerButton(button.button, 1, mods.mods, held, p);
      }
    }
  } else if (action == "rizodiv_scroll") {
    const ScrollResult scroll = parseScroll(args);
    if (scroll.err) return flatten(*scroll.err);
    performed["direction"] = scroll.direction;
    performed["amount"] = scroll.amount;
    if (auto moved = op_->Move(p)) return flatten(*moved);
    if (auto scrolled = op_->Scroll(p, scroll.dx, scroll.dy)) err = *scrolled;
  } else {  // rizodiv_drag
    auto [txok, tx] = numArg(args, "to_x");
    auto [tyok, ty] = numArg(args, "to_y");
    if (!txok || !tyok) return flatten(argError("to_x and to_y are required for a drag"));
    auto button = parseButton(args);
    if (button.err) return flatten(*button.err);
    auto mods = parseModifiers(argValue(args, "modifiers"));
    if (mods.err) return flatten(*mods.err);
    auto waypoints = dragWaypoints(argValue(args, "waypoints"), m);
    if (waypoints.err) return flatten(*waypoints.err);
    const int64_t holdBefore = dragMS(args, "hold_before_ms", 120, 2000);
    const int64_t duration = dragMS(args, "duration_ms", 300, 5000);
    const int64_t dwell = dragMS(args, "dwell_ms", 120, 2000);
    const size_t given = waypoints.points.size();
    waypoints.points.push_back(toLogical(m, tx, ty));
    const dragPlan plan = planDragPath(waypoints.points, p);
    performed["to_x"] = args["to_x"];
    performed["to_y"] = args["to_y"];
    performed["button"] = buttonName(button.button);
    performed["duration_ms"] = duration;
    performed["hold_before_ms"] = holdBefore;
    performed["dwell_ms"] = dwell;
    performed["waypoints"] = given;
    performed["steps"] = plan.path.size();
    performed["modifiers"] = modifierNames(mods.mods);
    err = dragPath(ctx, button.button, mods.mods, p, plan, std::chrono::milliseconds(holdBefore),
                   std::chrono::milliseconds(duration), std::chrono::milliseconds(dwell), pressAt);
  }
  if (err) return flatten(*err);
  return actionResult(ctx, args, std::move(performed), row);
}

nlohmann::json rizodivController::doType(const nlohmann::json& args, const rizodivAction& row) {
  const std::string text = base::jsonString(args, "text");
  if (text.empty()) return flatten(argError("text is required"));
  const size_t count = base::countRunes(text);
  if (count > kMaxTypeChars) {
    return flatten(argError(base::sprintf("text is %d characters; send at most %d per rizodiv_type",
                                          static_cast<int64_t>(count), kMaxTypeChars)));
  }
  const int64_t delay = clampInt(intArg(args, "per_char_delay_ms", 2), 0, 50);
  const base::ContextPtr ctx = actionContext();
  if (auto err = op_->TypeText(ctx, text, std::chrono::milliseconds(delay))) {
    return flatten(ctx->done() ? cancelError() : *err);
  }
  return actionResult(ctx, args,
                      {{"action", "rizodiv_type"}, {"chars", count}, {"per_char_delay_ms", delay}},
                      row);
}

OpStatus rizodivController::postChord(const base::ContextPtr& ctx,
                                      const std::vector<KeyCode>& modKeys, int repeat,
                                      base::Duration hold, const keyChord& chord) {
  Modifiers state;
  auto flag = [&](KeyCode k, bool on) {
    if (k == kKeyCmd) state.Cmd = on;
    if (k == kKeyShift) state.Shift = on;
    if (k == kKeyAlt) state.Alt = on;
    if (k == kKeyCtrl) state.Ctrl = on;
  };
  size_t pressed = 0;
  // Lets go of the pressed modifiers, last first. One that will not come up
  // could stay down for good: everything is released and the answer says the
  // input may have been delivered only in part.
  auto release = [&](OpStatus result) {
    OpStatus stuck;
    while (pressed > 0) {
      const KeyCode k = modKeys[--pressed];
      if (auto err = op_->Key(k, false, state); err && !stuck) stuck = std::move(err);
      holdMods(-1);
      flag(k, false);
    }
    return stuck ? releaseFailed(std::move(result), *stuck) : result;
  };
  for (KeyCode k : modKeys) {
    flag(k, true);
    if (auto err = op_->Key(k, true, state)) {
      flag(k, false);
      return release(*err);
    }
    holdMods(1);
    ++pressed;
  }
  for (int i = 0; i < repeat; ++i) {
    if (auto err = op_->Key(chord.code, true, state)) return release(*err);
    if (hold > base::Duration::zero() && !sleep(ctx, hold)) {
      op_->Key(chord.code, false, state);
      return release(cancelError());
    }
    if (auto err = op_->Key(chord.code, false, state)) return release(*err);
    if (ctx->done()) return release(cancelError());
  }
  return release(std::nullopt);
}

nlohmann::json rizodivController::doKey(const nlohmann::json& args, const rizodivAction& row) {
  auto chord = parseChord(argValue(args, "keys"));
  if (chord.err) return flatten(*chord.err);
  const int64_t repeat = clampInt(intArg(args, "repeat", 1), 1, 20);
  const int64_t hold = clampInt(intArg(args, "hold_ms", 0), 0, 5000);
  const base::ContextPtr ctx = actionContext();
  if (auto err = postChord(ctx, modifierKeycodes(chord.chord.mods), static_cast<int>(repeat),
                           std::chrono::milliseconds(hold), chord.chord)) {
    return flatten(*err);
  }
  return actionResult(
      ctx, args,
      {{"action", "rizodiv_key"}, {"keys", chordSpec(args)}, {"repeat", repeat}, {"hold_ms", hold}},
      row);
}

}  // namespace rizodiv::screen
