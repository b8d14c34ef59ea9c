// Live input: one pointer or keyboard event from somebody watching the screen
// stream, aimed at a point of what the stream shows. Nothing is captured,
// logged or kept; whatever it presses is released before it answers.
#include "base/go_format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/keys.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/stream.h"

namespace rizodiv::screen {
namespace {

constexpr int64_t kMaxLiveTextChars = 2000;
constexpr base::Duration kLiveTypeGap = std::chrono::milliseconds(2);

// The click count, 1..3, and the number of the first click.
std::pair<int64_t, int64_t> clickCount(const nlohmann::json& cmd) {
  auto it = cmd.find("count");
  if (it == cmd.end() || !it->is_number() || !numberValue(*it).first) return {1, 1};
  const int64_t count = clampInt(intArg(cmd, "count", 1), 1, 3);
  if (count != 1 || numberValue(*it).second != 1) return {count, 1};
  auto ord = cmd.find("ordinal");
  if (ord == cmd.end() || !ord->is_number()) return {1, 1};
  auto [ok, n] = numberValue(*ord);
  if (!ok || n != static_cast<int64_t>(n) || n < 1 || n > 3) return {1, 1};
  return {1, static_cast<int64_t>(n)};
}

}  // namespace

nlohmann::json rizodivController::doLiveInput(const nlohmann::json& cmd) {
  const std::string kind = base::jsonString(cmd, "kind");
  const base::ContextPtr ctx = actionContext();
  if (kind == "key") {
    auto chord = parseChord(cmd.contains("keys") ? cmd["keys"] : nlohmann::json());
    if (chord.err) return flatten(*chord.err);
    if (op_->SecureInputActive()) return flatten(errSecureInput());
    if (auto err = postChord(ctx, modifierKeycodes(chord.chord.mods), 1, base::Duration::zero(),
                             chord.chord)) {
      return flatten(*err);
    }
    return {{"ok", true}};
  }
  if (kind == "type") {
    auto it = cmd.find("text");
    if (it == cmd.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return flatten(argError("text is required"));
    }
    const std::string& text = it->get_ref<const std::string&>();
    const auto count = static_cast<int64_t>(base::countRunes(text));
    if (count > kMaxLiveTextChars) {
      return flatten(argError(base::sprintf(
          "text is %d characters; send at most %d per rizodiv_live_input", count, kMaxLiveTextChars)));
    }
    if (op_->SecureInputActive()) return flatten(errSecureInput());
    if (auto err = op_->TypeText(ctx, text, kLiveTypeGap)) {
      return flatten(ctx->done() ? cancelError() : *err);
    }
    return {{"ok", true}};
  }
  if (kind != "click" && kind != "mousemove" && kind != "scroll") {
    return flatten(argError(
        base::sprintf("kind %q must be click, mousemove, scroll, key or type", kind)));
  }
  auto [xok, x] = cmd.contains("x") && cmd["x"].is_number() ? numberValue(cmd["x"])
                                                             : std::pair<bool, double>{false, 0};
  auto [yok, y] = cmd.contains("y") && cmd["y"].is_number() ? numberValue(cmd["y"])
                                                             : std::pair<bool, double>{false, 0};
  if (!xok || !yok) return flatten(argError("x and y are required"));
  auto stream = streamer();
  if (!stream || !stream->viewContains(x, y)) {
    return flatten(argError("That spot is outside the screen being shown"));
  }
  const Point p{x, y};
  if (kind == "mousemove") {
    if (auto err = op_->Move(p)) return flatten(*err);
    return {{"ok", true}};
  }
  if (kind == "scroll") {
    const ScrollResult scroll = parseScroll(cmd);
    if (scroll.err) return flatten(*scroll.err);
    if (auto err = op_->Move(p)) return flatten(*err);
    if (auto err = op_->Scroll(p, scroll.dx, scroll.dy)) return flatten(*err);
    return {{"ok", true}};
  }
  auto button = parseButton(cmd);
  if (button.err) return flatten(*button.err);
  const auto [count, first] = clickCount(cmd);
  if (auto err = op_->Move(p)) return flatten(*err);
  OpStatus err;
  for (int64_t i = first; i < first + count && !err; ++i) {
    err = pressPointerButton(ctx, button.button, static_cast<int>(i), {}, p);
    if (!err) err = releasePointerButton(button.button, static_cast<int>(i), {}, std::nullopt, p);
  }
  if (err) return flatten(*err);
  return {{"ok", true}};
}

}  // namespace rizodiv::screen
