// Scrolling and choosing options of select elements in the agent's browser.
#include "rizodiv/browser/browser_controller.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

Json refusal(const std::string& code, const std::string& detail) {
  return {{"ok", false}, {"error", code}, {"code", code}, {"detail", detail}};
}

double numberOf(const Json& cmd, const char* key) {
  return cmd.is_object() && cmd.contains(key) && cmd[key].is_number() ? cmd[key].get<double>() : 0;
}

std::string stringOf(const Json& cmd, const char* key) {
  return cmd.is_object() && cmd.contains(key) && cmd[key].is_string() ? cmd[key].get<std::string>()
                                                                      : "";
}

base::Duration deadlineOf(const Json& cmd) {
  double s = numberOf(cmd, "timeout_s");
  if (!(s > 0)) return 10s;
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::min(s, 1e7)));
}

// Runs `expression` in the page and answers its value.
base::Result<Json> valueOf(const Tab& tab, const base::Context& ctx,
                           const std::string& expression) {
  auto answer =
      cdpCall(tab, ctx, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!answer) return base::fail(answer.error());
  if (answer->contains("exceptionDetails")) {
    const auto& details = (*answer)["exceptionDetails"];
    std::string text = details.value("text", "script failed");
    if (details.contains("exception") && details["exception"].contains("description")) {
      text = details["exception"].value("description", text);
    }
    return base::fail(text);
  }
  const auto& result = answer->value("result", Json::object());
  return result.contains("value") ? result["value"] : Json(nullptr);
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
  auto ctx = base::withTimeout(t->ctx, deadlineOf(cmd), base::Clock::real());
  const std::string to = stringOf(cmd, "to");
  const std::string selector = stringOf(cmd, "selector");
  if (!to.empty() && to != "top" && to != "bottom") {
    return refusal("bad_request", "scroll to must be top or bottom");
  }
  bool found = true;
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    if (!to.empty()) {
      auto done = valueOf(*t, *ctx.context,
                          to == "top" ? "window.scrollTo(0, 0)"
                                      : "window.scrollTo(0, Math.max(document.body.scrollHeight, "
                                        "document.documentElement.scrollHeight))");
      return done ? base::Status() : base::fail(done.error());
    }
    if (!selector.empty()) {
      auto done = valueOf(*t, *ctx.context,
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
  if (!found) return refusal("not_found", "scroll selector did not match");
  return {{"ok", true}};
}

Json browserController::selectOption(const Json& cmd) {
  const std::string selector = stringOf(cmd, "selector");
  if (selector.empty() || !cmd.contains("value") || !cmd["value"].is_string()) {
    return refusal("bad_request", "select requires selector and value");
  }
  const Json argument = Json::array({selector, cmd["value"]});
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, deadlineOf(cmd), base::Clock::real());
  Json reply;
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto done = valueOf(*t, *ctx.context,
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
