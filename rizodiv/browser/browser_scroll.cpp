// Scrolling and choosing options of select elements in the agent's browser.
#include "rizodiv/browser/browser_controller.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

double numberOf(const Json& cmd, const char* key) {
  return cmd.is_object() && cmd.contains(key) && cmd[key].is_number() ? cmd[key].get<double>() : 0;
}

constexpr char kSelectScript[] = R"(((a) => {
  const el = document.querySelector(a[0]);
  if (!el || el.tagName !== 'SELECT') return {ok: false, code: 'select_not_found'};
  if (el.disabled) return {ok: false, code: 'not_editable'};
  const option = Array.from(el.options).find(o => o.value === a[1] && !o.disabled);
  if (!option) return {ok: false, code: 'option_not_found'};
  el.value = option.value;
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  return {ok: el.value === a[1], value: el.value};
}))";

}  // namespace

Json browserController::scroll(const Json& cmd) {
  const double dx = numberOf(cmd, "delta_x"), dy = numberOf(cmd, "delta_y");
  double x = numberOf(cmd, "x"), y = numberOf(cmd, "y");
  if (x == 0 && y == 0) {
    x = 400;
    y = 300;
  }
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 10s), base::Clock::real());
  const std::string to = commandString(cmd, "to");
  const std::string selector = commandString(cmd, "selector");
  if (!to.empty() && to != "top" && to != "bottom") {
    return browserRefusal("bad_request", "scroll to must be top or bottom");
  }
  bool found = true;
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    if (!to.empty()) {
      auto done =
          evaluateInPage(*t, *ctx.context,
                         to == "top" ? "window.scrollTo(0, 0)"
                                     : "window.scrollTo(0, Math.max(document.body.scrollHeight, "
                                       "document.documentElement.scrollHeight))");
      return done ? base::Status() : base::fail(done.error());
    }
    if (!selector.empty()) {
      auto done =
          evaluateInPage(*t, *ctx.context,
                         "(() => { const el = document.querySelector(" + Json(selector).dump() +
                             "); if (!el) return false; el.scrollIntoView({block: 'center'}); "
                             "return true; })()");
      if (!done) return base::fail(done.error());
      found = *done == true;
      return {};
    }
    auto wheel =
        cdpCall(*t, *ctx.context, "Input.dispatchMouseEvent",
                {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", dx}, {"deltaY", dy}});
    return wheel ? base::Status() : base::fail(wheel.error());
  });
  if (!ran) return sessionErr(ran.error());
  if (!found) return browserRefusal("not_found", "scroll selector did not match");
  return {{"ok", true}};
}

Json browserController::selectOption(const Json& cmd) {
  const std::string selector = commandString(cmd, "selector");
  if (selector.empty() || !cmd.contains("value") || !cmd["value"].is_string()) {
    return browserRefusal("bad_request", "select requires selector and value");
  }
  const Json argument = Json::array({selector, cmd["value"]});
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 10s), base::Clock::real());
  Json reply;
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto done =
        evaluateInPage(*t, *ctx.context,
                       std::string(kSelectScript) + "(" +
                           argument.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
    if (!done) return base::fail(done.error());
    reply = *done;
    return {};
  });
  if (!ran) return sessionErr(ran.error());
  return reply;
}

}  // namespace rizodiv::browser
