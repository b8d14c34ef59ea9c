// The window commands: list the desktop's windows, bring one forward (or point
// at a display), open a document, folder, web address or standard application
// and report the window that appeared; and the capture of one window.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/go_format.h"
#include "base/json.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/protected_url.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/screenshots.h"

namespace rizodiv::screen {
namespace {

constexpr size_t kMaxListed = 40;
constexpr size_t kMaxAmbiguous = 10;

constexpr const char* kOpenableExtensions[] = {
    ".txt",  ".md",   ".markdown", ".rtf",  ".pdf",  ".csv",     ".tsv", ".json", ".log", ".png",
    ".jpg",  ".jpeg", ".gif",      ".webp", ".heic", ".bmp",     ".tif", ".tiff", ".mp3", ".m4a",
    ".wav",  ".aac",  ".flac",     ".mp4",  ".mov",  ".m4v",     ".webm", ".doc", ".docx", ".xls",
    ".xlsx", ".ppt",  ".pptx",     ".odt",  ".ods",  ".odp",     ".pages", ".numbers", ".key",
    ".epub"};
constexpr const char* kBundleExtensions[] = {
    ".app",    ".workflow", ".action", ".prefpane",  ".saver",   ".kext",
    ".bundle", ".plugin",   ".xpc",    ".framework", ".appex",   ".service",
    ".component", ".qlgenerator", ".mdimporter", ".pkg", ".mpkg"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

// A text argument that holds something besides white space; empty otherwise.
std::string textArg(const nlohmann::json& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string()) return {};
  return trimmed(it->get<std::string>());
}

bool listed(const char* const* first, const char* const* last, const std::string& ext) {
  return std::find_if(first, last, [&](const char* e) { return ext == e; }) != last;
}

rizodivError refusal(const char* text) { return {kCodeInvalidArgs, text}; }

}  // namespace

nlohmann::json windowEntry(const Window& w) {
  return {{"id", std::to_string(w.ID)},
          {"app", w.App},
          {"title", w.Title},
          {"display_id", w.DisplayID},
          {"x", w.Bounds.X},
          {"y", w.Bounds.Y},
          {"w", w.Bounds.W},
          {"h", w.Bounds.H},
          {"focused", w.Focused},
          {"minimized", w.Minimized},
          {"pid", w.PID}};
}

std::optional<nlohmann::json> presentArg(const nlohmann::json& cmd, const std::string& key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || it->is_null()) return std::nullopt;
  if (it->is_string() && trimmed(it->get<std::string>()).empty()) return std::nullopt;
  return *it;
}

std::optional<uint32_t> parseWindowID(const nlohmann::json& v) {
  if (v.is_number()) {
    auto [ok, n] = numberValue(v);
    if (ok && n >= 0 && n <= 4294967295.0 && std::trunc(n) == n) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const uint64_t n = std::stoull(s);
    if (n > 4294967295ull) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> expandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  if (path == "~") return std::string(home);
  return (std::filesystem::path(home) / path.substr(2)).string();
}

std::optional<rizodivError> openPathRefusal(App* app, const std::string& path) {
  if (app != nullptr && app->overrides &&
      !permissions::sensitivePathKind(*app->overrides, path).empty()) {
    return refusal(
        "Path is shielded by the local agent (sensitive credentials/cookies/keychain area).");
  }
  const size_t slash = path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    if (listed(std::begin(kBundleExtensions), std::end(kBundleExtensions), ext)) {
      return refusal("rizodiv_open does not launch programs or bundles; it opens documents and "
                     "folders.");
    }
    return std::nullopt;
  }
  if (listed(std::begin(kOpenableExtensions), std::end(kOpenableExtensions), ext)) {
    return std::nullopt;
  }
  return refusal("rizodiv_open opens documents, images, audio, video and folders. It does not "
                 "launch programs or scripts; run those with the shell.");
}

OpResult<std::vector<Window>> rizodivController::windowsOf(bool& hasBackEnd) {
  auto* w = dynamic_cast<windowOperator*>(op_.get());
  hasBackEnd = w != nullptr;
  if (w == nullptr) return OpResult<std::vector<Window>>::fail(errWindowCaptureUnsupported());
  auto list = w->Windows();
  if (list.err || !list.value) return OpResult<std::vector<Window>>::fail(errWindowList());
  return list;
}

OpResult<std::optional<Display>> rizodivController::displayArg(const nlohmann::json& cmd) {
  using R = OpResult<std::optional<Display>>;
  auto it = cmd.find("display_id");
  if (it == cmd.end() || it->is_null()) return {std::optional<Display>{}, std::nullopt};
  auto [ok, n] = numberValue(*it);
  if (!it->is_number() || !ok || n < 0 || n > 4294967295.0) {
    const std::string shown =
        it->is_string() ? it->get<std::string>()
        : it->is_number() ? base::formatFloat(it->get<double>(), 'g', -1)
                          : it->dump();
    return R::fail(argError("display_id " + shown + " is not a display"));
  }
  const auto id = static_cast<uint32_t>(n);
  auto displays = op_->Displays();
  if (displays.value) {
    for (const Display& d : *displays.value) {
      if (d.ID == id) return {std::optional<Display>(d), std::nullopt};
    }
  }
  return R::fail(errDisplayNotFound());
}

namespace {

OpResult<Window> onlyMatch(const std::vector<Window>& windows,
                           const std::function<bool(const Window&)>& match) {
  std::vector<const Window*> found;
  for (const Window& w : windows) {
    if (match(w)) found.push_back(&w);
  }
  if (found.empty()) return OpResult<Window>::fail(errWindowNotFound());
  if (found.size() > 1) {
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = 0; i < found.size() && i < kMaxAmbiguous; ++i) {
      entries.push_back(windowEntry(*found[i]));
    }
    return OpResult<Window>::fail(errAmbiguousWindow().withExtra({{"windows", entries}}));
  }
  return {*found.front(), std::nullopt};
}

// The window a focus command names; none (and no error) when it names only a
// display.
OpResult<std::optional<Window>> focusTarget(const std::vector<Window>& windows,
                                            const nlohmann::json& cmd,
                                            const std::optional<Display>& display) {
  using R = OpResult<std::optional<Window>>;
  auto onDisplay = [&](const Window& w) { return !display || w.DisplayID == display->ID; };
  auto wrap = [](OpResult<Window> r) -> R {
    if (r.err) return R::fail(*r.err);
    return {std::optional<Window>(*r.value), std::nullopt};
  };
  if (auto given = presentArg(cmd, "window_id")) {
    auto id = parseWindowID(*given);
    if (!id) return R::fail(argError("window_id must be the id string from rizodiv_windows"));
    for (const Window& w : windows) {
      if (w.ID == *id && onDisplay(w)) return {std::optional<Window>(w), std::nullopt};
    }
    return R::fail(errWindowNotFound());
  }
  if (std::string app = textArg(cmd, "app"); !app.empty()) {
    app = lower(app);
    return wrap(onlyMatch(windows, [&](const Window& w) {
      return onDisplay(w) && lower(w.App) == app;
    }));
  }
  if (std::string title = textArg(cmd, "title_contains"); !title.empty()) {
    title = lower(title);
    return wrap(onlyMatch(windows, [&](const Window& w) {
      return onDisplay(w) && lower(w.Title).find(title) != std::string::npos;
    }));
  }
  if (display) return {std::optional<Window>{}, std::nullopt};
  return R::fail(argError("rizodiv_focus needs window_id, app, title_contains or display_id"));
}

}  // namespace

std::optional<rizodivError> rizodivController::pointAtDisplay(const Display& d) {
  if (auto err = op_->Move({d.X + d.W * 0.5, d.Y + d.H * 0.5})) return err;
  return std::nullopt;
}

nlohmann::json rizodivController::doWindows(const nlohmann::json& cmd) {
  bool backEnd = false;
  auto list = windowsOf(backEnd);
  if (!backEnd) return unknownAction("rizodiv_windows");
  if (list.err) return flatten(*list.err);
  const bool reduce = agentWithoutGrant(app_, cmd);
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < list.value->size() && i < kMaxListed; ++i) {
    nlohmann::json e = windowEntry((*list.value)[i]);
    if (reduce) {
      e.erase("title");
      e.erase("pid");
    }
    entries.push_back(std::move(e));
  }
  return {{"ok", true}, {"windows", std::move(entries)}, {"displays", displaysBlock()}};
}

nlohmann::json rizodivController::doFocus(const nlohmann::json& cmd) {
  bool backEnd = false;
  auto list = windowsOf(backEnd);
  if (!backEnd) return unknownAction("rizodiv_focus");
  if (list.err) return flatten(*list.err);
  const std::vector<Window>& windows = *list.value;
  auto display = displayArg(cmd);
  if (display.err) return flatten(*display.err);
  auto target = focusTarget(windows, cmd, *display.value);
  if (target.err) return flatten(*target.err);
  if (!*target.value) {
    const Display& d = **display.value;
    if (auto err = pointAtDisplay(d)) return flatten(*err);
    const Window* pick = nullptr;
    for (const Window& w : windows) {
      if (w.DisplayID != d.ID) continue;
      if (w.Focused) {
        pick = &w;
        break;
      }
      if (pick == nullptr) pick = &w;
    }
    if (pick == nullptr) return {{"ok", true}, {"window", nullptr}};
    target.value = *pick;
  }
  Window chosen = **target.value;
  auto* wop = dynamic_cast<windowOperator*>(op_.get());
  if (auto err = wop->FocusWindow(chosen.ID)) {
    if (err->Code == errWindowNotFound().Code) return flatten(errWindowNotFound());
    return flatten(errWindowFocus());
  }
  // The entry as the list shows it now, marked as focused.
  bool again = false;
  if (auto fresh = windowsOf(again); fresh.value) {
    for (const Window& w : *fresh.value) {
      if (w.ID == chosen.ID) chosen = w;
    }
  }
  chosen.Focused = true;
  return {{"ok", true}, {"window", windowEntry(chosen)}};
}

OpResult<std::string> rizodivController::resolveOpenPath(const std::string& given) {
  using R = OpResult<std::string>;
  if (app_ == nullptr) return R::fail(errOutsideFolders());
  auto path = expandHome(given);
  if (!path) return R::fail(errOutsideFolders());
  std::filesystem::path p(*path);
  if (p.is_relative()) {
    const std::vector<std::string> shared = sharedFolders(*app_);
    if (shared.empty()) return R::fail(errOutsideFolders());
    p = std::filesystem::path(shared.front()) / p;
  }
  std::string clean = p.lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (!isAllowed(*app_, clean)) return R::fail(errOutsideFolders());
  return {clean, std::nullopt};
}

OpResult<OpenRequest> rizodivController::parseOpenArgs(const nlohmann::json& cmd) {
  using R = OpResult<OpenRequest>;
  if (std::string path = textArg(cmd, "path"); !path.empty()) {
    auto resolved = resolveOpenPath(path);
    if (resolved.err) return R::fail(*resolved.err);
    if (auto refused = openPathRefusal(app_, *resolved.value)) return R::fail(*refused);
    return {OpenRequest{*resolved.value, "", ""}, std::nullopt};
  }
  if (std::string url = textArg(cmd, "url"); !url.empty()) {
    if (app_ != nullptr && protectedPortalURL(*app_, url)) return R::fail(errInterfaceProtected());
    auto parsed = deployment::parseURL(url);
    if (!parsed || parsed->hostname.empty() ||
        (parsed->scheme != "http" && parsed->scheme != "https")) {
      return R::fail(argError("url must be http or https"));
    }
    return {OpenRequest{"", url, ""}, std::nullopt};
  }
  auto it = cmd.find("app");
  const std::string app = (it != cmd.end() && it->is_string()) ? trimmed(it->get<std::string>())
                                                               : "";
  if (app.empty()) return R::fail(argError("rizodiv_open needs path, url or app"));
  if (app != "files" && app != "terminal" && app != "browser") {
    return R::fail(argError("app must be files, terminal or browser"));
  }
  return {OpenRequest{"", "", app}, std::nullopt};
}

nlohmann::json rizodivController::awaitNewWindow(const base::ContextPtr& ctx,
                                                 const std::vector<Window>& before) {
  std::vector<Window> latest = before;
  auto known = [&](uint32_t id) {
    return std::any_of(before.begin(), before.end(), [&](const Window& w) { return w.ID == id; });
  };
  for (int poll = 0; poll < 10; ++poll) {
    if (!sleep(ctx, std::chrono::milliseconds(200))) break;
    bool backEnd = false;
    auto list = windowsOf(backEnd);
    if (!backEnd) break;
    if (list.err) continue;
    const Window* fresh = nullptr;
    for (const Window& w : *list.value) {
      if (known(w.ID)) continue;
      if (w.Focused) {
        fresh = &w;
        break;
      }
      if (fresh == nullptr) fresh = &w;
    }
    if (fresh != nullptr) return windowEntry(*fresh);
    latest = std::move(*list.value);
  }
  for (const Window& w : latest) {
    if (w.Focused) return windowEntry(w);
  }
  return nullptr;
}

nlohmann::json rizodivController::doOpen(const nlohmann::json& cmd) {
  auto* wop = dynamic_cast<windowOperator*>(op_.get());
  if (wop == nullptr) return unknownAction("rizodiv_open");
  auto req = parseOpenArgs(cmd);
  if (req.err) return flatten(*req.err);
  auto display = displayArg(cmd);
  if (display.err) return flatten(*display.err);
  if (*display.value) {
    if (auto err = pointAtDisplay(**display.value)) return flatten(*err);
  }
  bool backEnd = false;
  auto before = windowsOf(backEnd);
  const std::vector<Window> listedBefore = before.value.value_or(std::vector<Window>{});
  if (wop->Open(*req.value)) return flatten(errOpenFailed());
  nlohmann::json reply = {{"ok", true}, {"window", awaitNewWindow(actionContext(), listedBefore)}};
  if (*display.value) reply["placement"] = "best_effort";
  return reply;
}

OpStatus rizodivController::focusPickedWindow(
    const std::function<std::optional<uint32_t>(const std::vector<Window>&)>& pick) {
  auto* wop = dynamic_cast<windowOperator*>(op_.get());
  if (wop == nullptr) return errWindowCaptureUnsupported();
  bool backEnd = false;
  auto list = windowsOf(backEnd);
  if (list.err) return *list.err;
  const auto chosen = pick(*list.value);
  if (!chosen) return errWindowNotFound();
  return wop->FocusWindow(*chosen);
}

OpResult<nlohmann::json> rizodivController::captureWindowBlock(
    const std::vector<Display>& displays, const shotArgs& a, uint64_t gen) {
  using R = OpResult<nlohmann::json>;
  bool backEnd = false;
  auto list = windowsOf(backEnd);
  if (!backEnd) return R::fail(errWindowCaptureUnsupported());
  if (list.err) return R::fail(*list.err);
  const Window* win = nullptr;
  for (const Window& w : *list.value) {
    if (w.ID == a.windowID) win = &w;
  }
  if (win == nullptr) return R::fail(errWindowClosed());
  auto* wop = dynamic_cast<windowOperator*>(op_.get());
  const Display* display = &displays.front();
  for (const Display& d : displays) {
    if (d.Primary) {
      display = &d;
      break;
    }
  }
  for (const Display& d : displays) {
    if (d.ID == win->DisplayID) display = &d;
  }
  Rect viewport = win->Bounds;
  std::optional<Rect> source;
  if (a.region) {
    auto m = currentMapping();
    if (m.err) return R::fail(*m.err);
    auto [hasW, w] = numArg(*a.region, "w");
    auto [hasH, h] = numArg(*a.region, "h");
    if (!hasW || !hasH) {
      return R::fail(argError("region needs x, y, w and h in pixels of the last image"));
    }
    auto desk = regionToRect(*m.value, numArg(*a.region, "x").second,
                             numArg(*a.region, "y").second, w, h);
    if (desk.err) return R::fail(errInvalidArgs());
    const double x0 = std::max(desk.value->X, win->Bounds.X);
    const double y0 = std::max(desk.value->Y, win->Bounds.Y);
    const double x1 = std::min(desk.value->X + desk.value->W, win->Bounds.X + win->Bounds.W);
    const double y1 = std::min(desk.value->Y + desk.value->H, win->Bounds.Y + win->Bounds.H);
    if (x1 <= x0 || y1 <= y0) return R::fail(errInvalidArgs());
    viewport = {x0, y0, x1 - x0, y1 - y0};
    source = Rect{x0 - win->Bounds.X, y0 - win->Bounds.Y, x1 - x0, y1 - y0};
  }
  auto [tw, th] = targetSize(a.maxPixels, viewport.W, viewport.H, display->Scale);
  if (tw < 1 || th < 1) return R::fail(errInvalidArgs());
  auto frame = wop->CaptureWindow(
      {win->ID, win->Bounds, source, static_cast<int>(tw), static_cast<int>(th), a.format,
       a.quality, true});
  if (frame.err) {
    if (frame.err->Code == errWindowNotFound().Code) return R::fail(errWindowClosed());
    return R::fail(*frame.err);
  }
  if (!frame.value || frame.value->W <= 0 || frame.value->H <= 0 || frame.value->Data.empty()) {
    return R::fail(errCaptureFailed());
  }
  const captureMapping m =
      newMapping(display->ID, win->ID, viewport, frame.value->W, frame.value->H, gen);
  if (auto err = commitMapping(m, "window", gen)) return R::fail(*err);
  nlohmann::json block = shotFacts(*frame.value, a.format, m, viewport, "window");
  block["display_id"] = win->DisplayID;
  block["screen"] = {{"display_id", display->ID},
                     {"logical_w", display->W},
                     {"logical_h", display->H},
                     {"scale", display->Scale}};
  block["window"] = windowEntry(*win);
  return {std::move(block), std::nullopt};
}

}  // namespace rizodiv::screen
