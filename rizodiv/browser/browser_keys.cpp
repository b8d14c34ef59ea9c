// Keys, typing and script evaluation in the agent's browser: synthetic DevTools
// input to one tab, never the computer's own keyboard.
#include <map>

#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/website/website_state.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

// One key of a US layout.
struct usKey {
  std::string key;
  std::string code;
  int virtualKey = 0;
  bool shift = false;
  bool prints = false;
};

const std::map<char32_t, usKey>& usLayout() {
  static const auto* layout = [] {
    auto* m = new std::map<char32_t, usKey>();
    for (char c = 'a'; c <= 'z'; c++) {
      const char upper = static_cast<char>(c - 'a' + 'A');
      const std::string code = std::string("Key") + upper;
      (*m)[c] = {std::string(1, c), code, upper, false, true};
      (*m)[upper] = {std::string(1, upper), code, upper, true, true};
    }
    const char* shifted = ")!@#$%^&*(";
    for (int d = 0; d < 10; d++) {
      const std::string code = "Digit" + std::to_string(d);
      (*m)[U'0' + d] = {std::string(1, static_cast<char>('0' + d)), code, 48 + d, false, true};
      (*m)[static_cast<char32_t>(shifted[d])] = {std::string(1, shifted[d]), code, 48 + d, true,
                                                 true};
    }
    const struct {
      char plain, shift;
      const char* code;
      int vk;
    } punctuation[] = {
        {'-', '_', "Minus", 189},       {'=', '+', "Equal", 187},
        {'[', '{', "BracketLeft", 219}, {']', '}', "BracketRight", 221},
        {'\\', '|', "Backslash", 220},  {';', ':', "Semicolon", 186},
        {'\'', '"', "Quote", 222},      {',', '<', "Comma", 188},
        {'.', '>', "Period", 190},      {'/', '?', "Slash", 191},
        {'`', '~', "Backquote", 192},
    };
    for (const auto& p : punctuation) {
      (*m)[static_cast<char32_t>(p.plain)] = {std::string(1, p.plain), p.code, p.vk, false, true};
      (*m)[static_cast<char32_t>(p.shift)] = {std::string(1, p.shift), p.code, p.vk, true, true};
    }
    (*m)[U' '] = {" ", "Space", 32, false, true};
    (*m)[U'\r'] = {"Enter", "Enter", 13, false, true};
    (*m)[U'\t'] = {"Tab", "Tab", 9, false, false};
    (*m)[U'\x1b'] = {"Escape", "Escape", 27, false, false};
    (*m)[U'\b'] = {"Backspace", "Backspace", 8, false, false};
    (*m)[U'\x7f'] = {"Delete", "Delete", 46, false, false};
    (*m)[U'\u0304'] = {"ArrowUp", "ArrowUp", 38, false, false};
    (*m)[U'\u0301'] = {"ArrowDown", "ArrowDown", 40, false, false};
    (*m)[U'\u0302'] = {"ArrowLeft", "ArrowLeft", 37, false, false};
    (*m)[U'\u0303'] = {"ArrowRight", "ArrowRight", 39, false, false};
    (*m)[U'\u0306'] = {"Home", "Home", 36, false, false};
    (*m)[U'\u0305'] = {"End", "End", 35, false, false};
    (*m)[U'\u0308'] = {"PageUp", "PageUp", 33, false, false};
    (*m)[U'\u0307'] = {"PageDown", "PageDown", 34, false, false};
    return m;
  }();
  return *layout;
}

}  // namespace

const std::map<std::string, std::string>& browserKeyNames() {
  static const auto* names = new std::map<std::string, std::string>{
      {"Enter", "\r"},         {"Tab", "\t"},           {"Escape", "\x1b"},
      {"Backspace", "\b"},     {"Delete", "\x7f"},      {"ArrowUp", "\u0304"},
      {"ArrowDown", "\u0301"}, {"ArrowLeft", "\u0302"}, {"ArrowRight", "\u0303"},
      {"Home", "\u0306"},      {"End", "\u0305"},       {"PageUp", "\u0308"},
      {"PageDown", "\u0307"},
  };
  return *names;
}

std::vector<Json> keyEventsFor(char32_t c) {
  if (c == U'\n') c = U'\r';
  std::string text;
  base::appendRune(text, c);
  auto found = usLayout().find(c);
  if (found == usLayout().end()) {
    std::vector<Json> events = {{{"type", "keyDown"}, {"key", "Unidentified"}}};
    if (base::isPrintRune(c)) {
      events.push_back(
          {{"type", "char"}, {"key", "Unidentified"}, {"text", text}, {"unmodifiedText", text}});
    }
    events.push_back({{"type", "keyUp"}, {"key", "Unidentified"}});
    return events;
  }
  const usKey& k = found->second;
  Json down = {{"type", "keyDown"},
               {"key", k.key},
               {"code", k.code},
               {"windowsVirtualKeyCode", k.virtualKey},
               {"nativeVirtualKeyCode", k.virtualKey}};
  if (k.shift) down["modifiers"] = 8;
  std::vector<Json> events = {down};
  if (k.prints) {
    Json ch = down;
    ch["type"] = "char";
    ch["text"] = text;
    ch["unmodifiedText"] = text;
    ch["windowsVirtualKeyCode"] = static_cast<int64_t>(c);
    ch["nativeVirtualKeyCode"] = static_cast<int64_t>(c);
    events.push_back(ch);
  }
  Json up = down;
  up["type"] = "keyUp";
  events.push_back(up);
  return events;
}

Json browserController::browserInputError(const Json& cmd, const TabPtr& tab,
                                          const base::Error& err) {
  const std::string named = explicitTabID(cmd);
  if (!named.empty() && !err.is(kInterfaceProtected) &&
      (!tab || tab->ctx->done() || agentTabGone(tab).gone)) {
    return tabClosed(named);
  }
  // Only after the tab test: a cancelled action in a tab that is gone is told the tab is gone.
  if (err.is(kMouseActionCancelled)) return browserRefusal("cancelled", err.message());
  return sessionErr(err);
}

std::variant<TabPtr, Json> browserController::browserInputTab(const Json& cmd) {
  const std::string named = explicitTabID(cmd);
  if (named.empty()) {
    auto tab = ensureSession();
    if (!tab) return sessionErr(tab.error());
    return *tab;
  }
  auto hint = readTabHint(cmd);
  tabHint h;
  if (hint) {
    h = *hint;
  } else {
    h.owner = "agent";
  }
  std::lock_guard lock(mu);
  if (!session ||
      (session->rootRetired && session->rootCtx && named == session->rootCtx->targetId)) {
    return tabClosed(named);
  }
  if (auto found = session->tabs.find(named); found != session->tabs.end()) {
    auto tab = found->second;
    if (tab->owner != h.owner) {
      return browserRefusal("no_such_tab",
                            "No open tab " + named +
                                " of yours. Call user_browser_tabs(action=\"list\") to see "
                                "your tabs.");
    }
    if (tab->ctx->ctx->done() || agentTabGone(tab->ctx).gone) {
      forgetTab(named);
      return tabClosed(named);
    }
    // A website session keeps its own tab current; the input still goes to the
    // named tab.
    if (!website || website->SessionID.empty()) activate(tab, h);
    return tab->ctx;
  }
  const TabPtr current = session->tabCtx;
  if (!hint && current && current->targetId == named && !current->ctx->done() &&
      !agentTabGone(current).gone) {
    return current;
  }
  return tabClosed(named);
}

Json browserController::key(const Json& cmd) {
  std::string text = commandString(cmd, "key");
  if (text.empty()) return browserRefusal("bad_request", "key requires 'key'");
  if (auto named = browserKeyNames().find(text); named != browserKeyNames().end()) {
    text = named->second;
  }
  auto chosen = browserInputTab(cmd);
  if (auto* reply = std::get_if<Json>(&chosen)) return *reply;
  const TabPtr tab = std::get<TabPtr>(chosen);
  auto ctx =
      base::withTimeout(tab->ctx, commandSeconds(cmd, "timeout_s", 10s), base::Clock::real());
  auto ran = protectedRun(*tab, *ctx.context, [&]() -> base::Status {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto rune = base::decodeRune(rest);
      rest.remove_prefix(std::max<size_t>(rune.size, 1));
      for (auto& event : keyEventsFor(rune.codepoint)) {
        auto sent = cdpCall(*tab, *ctx.context, "Input.dispatchKeyEvent", event);
        if (!sent) return base::fail(sent.error());
      }
    }
    return {};
  });
  if (!ran) return browserInputError(cmd, tab, ran.error());
  return {{"ok", true}, {"tab_id", tab->targetId}};
}

Json browserController::typeText(const Json& cmd) {
  const std::string text = commandString(cmd, "text");
  auto chosen = browserInputTab(cmd);
  if (auto* reply = std::get_if<Json>(&chosen)) return *reply;
  const TabPtr tab = std::get<TabPtr>(chosen);
  auto ctx =
      base::withTimeout(tab->ctx, commandSeconds(cmd, "timeout_s", 10s), base::Clock::real());
  auto ran = protectedRun(*tab, *ctx.context, [&]() -> base::Status {
    auto sent = cdpCall(*tab, *ctx.context, "Input.insertText", {{"text", base::repairUtf8(text)}});
    if (!sent) return base::fail(sent.error());
    return {};
  });
  if (!ran) return browserInputError(cmd, tab, ran.error());
  return {{"ok", true}, {"tab_id", tab->targetId}};
}

Json browserController::injectJS(const Json& cmd) {
  const std::string js = commandString(cmd, "js");
  if (js.empty()) return browserRefusal("bad_request", "inject_js requires 'js'");
  auto tab = ensureSession();
  if (!tab) return sessionErr(tab.error());
  const TabPtr& t = *tab;
  auto ctx = base::withTimeout(t->ctx, commandSeconds(cmd, "timeout_s", 30s), base::Clock::real());
  std::string result;
  auto ran = protectedRun(*t, *ctx.context, [&]() -> base::Status {
    auto value = evaluateInPage(*t, *ctx.context, "String(" + js + ")");
    if (!value) return base::fail(value.error());
    result = value->is_string() ? value->get<std::string>() : "";
    return {};
  });
  if (!ran) return browserRefusal("js_error", ran.error().message());
  return {{"ok", true}, {"result", result}};
}

}  // namespace rizodiv::browser
