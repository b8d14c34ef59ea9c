#include "rizodiv/browser/website/website_viewer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <variant>

#include "base/json.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/chat_history.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/website/website_commands.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_world.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/webhost/origin_gate.h"

namespace rizodiv::browser::website {
namespace {

using namespace std::chrono_literals;

constexpr auto kViewerLimit = 8s;
constexpr auto kLocalAccessLimit = 5s;
constexpr auto kGrantLife = 10s;
constexpr size_t kGrantCacheLimit = 20;
constexpr size_t kMaxTypedBytes = 16'000;
constexpr double kMaxCoordinate = 20'000;
constexpr double kMaxWheelDelta = 4'000;

constexpr std::array<const char*, 5> kOperations = {"frame", "claim", "input", "release", "close"};

template <size_t N>
bool oneOf(const std::array<const char*, N>& names, const std::string& value) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return value == n; });
}

int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A finite JSON number (booleans are not numbers here).
std::optional<double> finiteNumber(const Json& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Windows virtual-key codes of the named keys a person may press.
const std::map<std::string, int>& viewerKeys() {
  static const auto* keys = new std::map<std::string, int>{
      {"Enter", 13},     {"Tab", 9},      {"Backspace", 8},   {"Delete", 46},
      {"Escape", 27},    {"ArrowLeft", 37}, {"ArrowUp", 38}, {"ArrowRight", 39},
      {"ArrowDown", 40}, {"Home", 36},    {"End", 35}};
  return *keys;
}

// Overwrites every text in `j` (a runner reply may carry secret values).
void scrubTexts(Json& j) {
  if (j.is_string()) wipe(j.get_ref<std::string&>());
  if (j.is_structured()) {
    for (auto& item : j) scrubTexts(item);
  }
}

// One viewer operation with what it works on; runs under the website lock.
struct Viewer {
  App& app;
  browserController& c;
  websiteState& st;
  const Json& cmd;

  base::TimePoint now() const { return app.clock->now(); }
  std::string lease() const { return base::jsonString(cmd, "lease"); }
  bool namesHeldLease() const { return viewerHeld(c) && lease() == st.ViewerLease; }

  // The runner's "captureSecrets": new non-empty values join the session's
  // secrets; answers "active_secret".
  base::Result<bool> captureSecrets(const Tab& tab, const base::Context& ctx, int64_t world) {
    auto reply = websiteCall(tab, ctx, world, "captureSecrets", Json::object());
    if (!reply) return base::fail(reply.error());
    const bool active = reply->value("active_secret", Json()) == true;
    if (auto it = reply->find("secrets"); it != reply->end() && it->is_array()) {
      for (const auto& value : *it) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || std::find(st.Secrets.begin(), st.Secrets.end(), text) !=
                                st.Secrets.end()) {
          continue;
        }
        st.Secrets.push_back(text);
      }
    }
    scrubTexts(*reply);
    return active;
  }

  base::Status markProtected(const std::string& targetID) {
    return websiteMarkProtected(websiteMarkerPath(c.profileDir()), targetID);
  }

  Json frame(const Tab& tab, const base::Context& ctx, const std::string& targetID);
  Json input(const Tab& tab, const base::Context& ctx, const websiteWorldHandle& world);
  // The DevTools calls of the input, in order; a refusal ends it before any is sent.
  std::variant<std::vector<std::pair<std::string, Json>>, Json> inputEvents(bool activeSecret);
  Json run();
};

Json Viewer::frame(const Tab& tab, const base::Context& ctx, const std::string& targetID) {
  auto width = finiteNumber(cmd, "width");
  auto height = finiteNumber(cmd, "height");
  if (width && height && *width >= 160 && *width <= 3840 && *height >= 120 && *height <= 2160) {
    const auto w = static_cast<int64_t>(std::round(*width));
    const auto h = static_cast<int64_t>(std::round(*height));
    // Only a new size or a new tab re-lays the page out.
    if (w != st.ViewportWidth || h != st.ViewportHeight || targetID != st.ViewportTarget) {
      auto applied = cdpCall(tab, ctx, "Emulation.setDeviceMetricsOverride",
                             {{"width", w},
                              {"height", h},
                              {"deviceScaleFactor", 1},
                              {"mobile", false},
                              {"dontSetVisibleSize", false}});
      if (!applied) return websiteRefusal("browser_unavailable");
      st.ViewportWidth = w;
      st.ViewportHeight = h;
      st.ViewportTarget = targetID;
    }
  }

  auto tree = cdpCall(tab, ctx, "Page.getFrameTree");
  if (!tree) return websiteRefusal("browser_unavailable");
  auto metrics = cdpCall(tab, ctx, "Page.getLayoutMetrics");
  if (!metrics) return websiteRefusal("browser_unavailable");
  const Json viewport = metrics->value("cssVisualViewport", Json::object());
  const Json clientWidth = viewport.value("clientWidth", Json(0));
  const Json clientHeight = viewport.value("clientHeight", Json(0));
  Json shot = {{"format", "jpeg"},
               {"quality", 80},
               {"fromSurface", true},
               {"captureBeyondViewport", false}};
  const double scale = websiteViewerScale(cmd);
  if (scale > 1 && clientWidth.is_number() && clientHeight.is_number() &&
      clientWidth.get<double>() > 0 && clientHeight.get<double>() > 0) {
    shot["clip"] = {{"x", viewport.value("pageX", Json(0))},
                    {"y", viewport.value("pageY", Json(0))},
                    {"width", clientWidth},
                    {"height", clientHeight},
                    {"scale", scale}};
  }
  auto picture = cdpCall(tab, ctx, "Page.captureScreenshot", shot);
  if (!picture) return websiteRefusal("browser_unavailable");
  auto data = picture->find("data");
  if (data == picture->end() || !data->is_string()) return websiteRefusal("browser_unavailable");
  // The browser answers standard padded base64; the size is told without decoding.
  const std::string& text = data->get_ref<const std::string&>();
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (text.empty() || text.size() / 4 * 3 - padding > kViewerImageLimit) {
    return websiteRefusal("browser_unavailable");
  }

  Json pointer = Json::array();
  for (const auto& p : st.Pointer) {
    pointer.push_back({{"seq", p.Seq}, {"x", p.X}, {"y", p.Y}, {"kind", p.Kind}});
  }
  std::string url;
  if (auto f = tree->value("frameTree", Json::object()).value("frame", Json::object());
      f.is_object()) {
    url = base::jsonString(f, "url");
  }
  return {{"ok", true},
          {"data", std::move(*data)},
          {"width", clientWidth},
          {"height", clientHeight},
          {"url", url},
          {"pointer", std::move(pointer)}};
}

std::variant<std::vector<std::pair<std::string, Json>>, Json> Viewer::inputEvents(
    bool activeSecret) {
  std::vector<std::pair<std::string, Json>> events;
  const std::string kind = base::jsonString(cmd, "kind");
  if (kind == "key") {
    const std::string key = base::jsonString(cmd, "key");
    if (key == "SelectAll") {
      events.emplace_back("Input.dispatchKeyEvent",
                          Json{{"type", "keyDown"}, {"key", "a"}, {"commands", {"selectAll"}}});
      return events;
    }
    auto code = viewerKeys().find(key);
    if (code == viewerKeys().end()) return websiteRefusal("invalid_fields");
    for (const char* type : {"keyDown", "keyUp"}) {
      events.emplace_back("Input.dispatchKeyEvent", Json{{"type", type},
                                                         {"key", key},
                                                         {"windowsVirtualKeyCode", code->second}});
    }
    return events;
  }
  if (kind == "type") {
    auto it = cmd.find("text");
    if (it == cmd.end() || !it->is_string()) return websiteRefusal("invalid_fields");
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxTypedBytes) return websiteRefusal("invalid_fields");
    // What a person types into a secret field is a secret from now on.
    if (activeSecret) st.Secrets.push_back(text);
    events.emplace_back("Input.insertText", Json{{"text", text}});
    return events;
  }
  if (kind == "click" || kind == "scroll") {
    auto x = finiteNumber(cmd, "x");
    auto y = finiteNumber(cmd, "y");
    auto inRange = [](const std::optional<double>& v) {
      return v && *v >= 0 && *v <= kMaxCoordinate;
    };
    if (!inRange(x) || !inRange(y)) return websiteRefusal("invalid_fields");
    if (kind == "click") {
      for (const char* type : {"mousePressed", "mouseReleased"}) {
        events.emplace_back("Input.dispatchMouseEvent", Json{{"type", type},
                                                             {"x", *x},
                                                             {"y", *y},
                                                             {"button", "left"},
                                                             {"clickCount", 1}});
      }
      return events;
    }
    auto delta = finiteNumber(cmd, "delta_y");
    if (!delta || std::fabs(*delta) > kMaxWheelDelta) return websiteRefusal("invalid_fields");
    events.emplace_back(
        "Input.dispatchMouseEvent",
        Json{{"type", "mouseWheel"}, {"x", *x}, {"y", *y}, {"deltaX", 0}, {"deltaY", *delta}});
    return events;
  }
  if (kind == "reload") {
    events.emplace_back("Page.reload", Json{{"ignoreCache", false}});
    return events;
  }
  // "back" and "forward" read the history when they are sent.
  if (kind == "back" || kind == "forward") return events;
  return websiteRefusal("unknown_action");
}

Json Viewer::input(const Tab& tab, const base::Context& ctx, const websiteWorldHandle& world) {
  auto active = captureSecrets(tab, ctx, world.id);
  if (!active) return websiteRefusal("browser_unavailable");
  if ((*active || !st.Secrets.empty()) && !markProtected(world.targetID)) {
    return websiteRefusal("website_protected");
  }
  auto built = inputEvents(*active);
  if (auto* refused = std::get_if<Json>(&built)) return *refused;
  auto& events = std::get<0>(built);

  base::Status sent;
  const std::string kind = base::jsonString(cmd, "kind");
  if (kind == "back" || kind == "forward") {
    auto history = cdpCall(tab, ctx, "Page.getNavigationHistory");
    if (!history) {
      sent = base::fail(history.error());
    } else {
      const Json entries = history->value("entries", Json::array());
      const int64_t wanted = history->value("currentIndex", int64_t{0}) + (kind == "back" ? -1 : 1);
      if (entries.is_array() && wanted >= 0 && wanted < static_cast<int64_t>(entries.size())) {
        auto moved = cdpCall(tab, ctx, "Page.navigateToHistoryEntry",
                             {{"entryId", entries[wanted].value("id", Json())}});
        if (!moved) sent = base::fail(moved.error());
      }
    }
  } else {
    for (auto& [method, params] : events) {
      auto done = cdpCall(tab, ctx, method, params);
      if (method == "Input.insertText") scrubTexts(params);
      if (!done) {
        sent = base::fail(done.error());
        break;
      }
    }
  }
  for (auto& [method, params] : events) scrubTexts(params);
  if (!sent) return websiteRefusal("execution_unknown");

  (void)captureSecrets(tab, ctx, world.id);
  if (!st.Secrets.empty() && !markProtected(world.targetID))
    return websiteRefusal("website_protected");
  st.Observation.reset();
  return {{"ok", true}};
}

Json Viewer::run() {
  if (permissions::requesterFromCmd(cmd).Kind != permissions::kRequesterKindUser) {
    return websiteRefusal("website_read_only");
  }
  auto session = cmd.find("session_id");
  if (st.SessionID.empty() || session == cmd.end() || !session->is_string() ||
      session->get_ref<const std::string&>() != st.SessionID) {
    return websiteRefusal("session_mismatch");
  }
  const std::string op = base::jsonString(cmd, "operation");
  // An input's kind is read with its other fields, after the lease is renewed.
  if (!oneOf(kOperations, op)) return websiteRefusal("unknown_action");

  const bool held = viewerHeld(c);
  const bool ownLease = held && lease() == st.ViewerLease;
  if (op == "claim" && (st.hasLivePreparation(now()) || (held && !ownLease))) {
    return websiteRefusal("protected_interaction");
  }
  if (op == "release" && !ownLease) return websiteRefusal("website_viewer_lease_expired");
  if (op == "input" && held && !ownLease) return websiteRefusal("website_viewer_busy");
  if (op == "close" && st.hasLivePreparation(now())) return websiteRefusal("protected_interaction");

  auto tab = websiteExistingTab(c, st);
  if (!tab) return websiteRefusal("browser_unavailable");
  auto limited = base::withTimeout((*tab)->ctx, kViewerLimit, base::Clock::real());
  const base::Context& ctx = *limited.context;
  auto world = websiteWorld(c, **tab, ctx);
  if (!world) return websiteWorldFailure(world.error(), "browser_unavailable");

  if (op == "claim" || ownLease) {
    const double until = finiteNumber(cmd, "lease_until").value_or(0);
    const double ahead = until - static_cast<double>(unixSeconds(now()));
    if (lease().empty() || !(ahead > 0 && ahead <= kViewerLeaseSeconds)) {
      return websiteRefusal("website_viewer_lease_expired");
    }
    st.ViewerLease = lease();
    st.ViewerUntil = base::TimePoint(std::chrono::milliseconds(static_cast<int64_t>(until * 1000)));
  }

  if (op == "claim") return {{"ok", true}};
  if (op == "release") {
    st.ViewerLease.clear();
    st.ViewerUntil = {};
    return {{"ok", true}};
  }
  if (op == "close") {
    st.failPreparations("session_closed");
    c.closeWebsiteBrowser();
    st.SessionID.clear();
    st.ViewerLease.clear();
    // As at every end of a session: its claimed steps make room for the next.
    st.dropClaimedPreparations();
    return {{"ok", true}};
  }
  if (op == "frame") return frame(**tab, ctx, world->targetID);
  return input(**tab, ctx, *world);
}

}  // namespace

bool viewerHeld(const browserController& c) {
  const websiteState* st = c.website.get();
  return st && !st->ViewerLease.empty() && c.app && c.app->clock->now() < st->ViewerUntil;
}

double websiteViewerScale(const Json& cmd) {
  auto scale = finiteNumber(cmd, "scale");
  if (!scale || *scale <= 1) return 1;
  return std::min(*scale, 2.0);
}

Json websiteViewer(App& app, const Json& cmd) {
  auto controller = app.browser;
  if (!controller) return websiteRefusal("browser_unavailable");
  if (!controller->website) controller->website = std::make_shared<websiteState>();
  Viewer v{app, *controller, *controller->website, cmd};
  return v.run();
}

bool localWebsiteInputGrant(const Json& answer, const std::string& lease, base::TimePoint now) {
  if (lease.empty() || !answer.is_object()) return false;
  if (answer.value("controlling", Json()) != true || answer.value("input_batch", Json()) != true) {
    return false;
  }
  const Json until = answer.value("lease_until", Json());
  const double end = until.is_number() ? until.get<double>() : 0;
  return end > static_cast<double>(unixSeconds(now));
}

Json LocalWebsiteView(App& app, const std::string& origin, const std::string& sessionID,
                      const std::string& operation, const std::string& lease, const Json& input,
                      double scale) {
  const Json unavailable = websiteRefusal(kCodeLocalViewUnavailable);
  if (!account::chatHistoryFrameAllowed(app, origin) || sessionID.size() != 36) return unavailable;
  std::string server, token;
  uint64_t generation = 0;
  std::shared_ptr<localWebsiteViewer> viewer;
  {
    std::lock_guard lock(app.mu);
    if (!app.cloudWeb || !account::websiteAllowedLocked(app)) return unavailable;
    server = app.server;
    token = app.cloudWeb->token;
    generation = app.cloudWebLoginGeneration;
    if (!app.localWebsite) app.localWebsite = std::make_shared<localWebsiteViewer>();
    viewer = app.localWebsite;
  }
  const std::string own = webhost::originOf(deployment::Current().NormalizeServer(server));
  if (own.empty() || origin != own) return unavailable;
  if (!oneOf(kOperations, operation)) return unavailable;

  std::lock_guard serial(viewer->mu);
  auto current = [&] {
    return account::chatHistoryFrameAllowed(app, origin) &&
           account::historyGeneration(app) == generation;
  };
  if (!current()) return unavailable;

  const std::string path =
      "/api/website-sessions/" + account::websitePathSegment(sessionID) + "/local-access";
  auto ask = [&](const std::string& op, const std::string& withLease, Json* answer) {
    Json body = {{"fingerprint", account::deviceFingerprint()}, {"operation", op}};
    if (!withLease.empty()) body["lease"] = withLease;
    if (op == "input") body["input_kind"] = input.is_object() ? input.value("kind", Json()) : Json();
    auto limited = base::withTimeout(base::background(), kLocalAccessLimit, base::Clock::real());
    return account::websiteRequestAt(limited.context, server, token, "POST", path, body.dump(),
                                     answer);
  };

  const std::string key = sessionID + ":" + lease;
  const base::TimePoint now = app.clock->now();
  Json answer;
  auto cached = viewer->grants.find(key);
  if (cached != viewer->grants.end() && cached->second.generation == generation &&
      now < cached->second.until &&
      (operation == "frame" ||
       (operation == "input" && localWebsiteInputGrant(cached->second.result, lease, now)))) {
    answer = cached->second.result;
  } else {
    auto asked = ask(operation, lease, &answer);
    // An answer that is no object is unreadable, as any other that does not say local.
    if (!asked || !answer.is_object() || answer.value("local", Json()) != true) {
      viewer->grants.erase(key);
      if (!asked) {
        const std::string& text = asked.error().message();
        for (const char* code : {"website_viewer_busy", "website_viewer_lease_expired",
                                 "protected_interaction", "runner_changed"}) {
          if (text.starts_with(std::string(code) + " (")) return websiteRefusal(code);
        }
      }
      return unavailable;
    }
    if (viewer->grants.size() >= kGrantCacheLimit) viewer->grants.clear();
    if (operation == "frame" ||
        (operation == "input" && localWebsiteInputGrant(answer, lease, now))) {
      viewer->grants[key] = {generation, now + kGrantLife, answer};
    } else if (operation == "release" || operation == "close") {
      const std::string prefix = sessionID + ":";
      std::erase_if(viewer->grants, [&](const auto& e) { return e.first.starts_with(prefix); });
    } else {
      viewer->grants.erase(key);
    }
  }
  if (operation == "input" && !lease.empty() && answer.value("controlling", Json()) != true) {
    viewer->grants.erase(key);
    return websiteRefusal("website_viewer_lease_expired");
  }
  if (!current()) return unavailable;

  Json cmd = {{"action", "website_viewer"},
              {"operation", operation},
              {"session_id", sessionID},
              {"lease", operation == "claim" ? answer.value("lease", Json()) : Json(lease)},
              {"lease_until", answer.value("lease_until", Json())},
              {"scale", scale},
              {"requester", {{"kind", "user"}}}};
  const Json fields = input.is_object() ? input : Json::object();
  if (operation == "frame") {
    cmd["width"] = fields.value("width", Json());
    cmd["height"] = fields.value("height", Json());
  }
  if (operation == "input") {
    for (const char* k : {"kind", "x", "y", "delta_y", "text", "key"}) {
      if (fields.contains(k)) cmd[k] = fields[k];
    }
  }
  Json reply = executeBrowserInContext(app, base::background(), cmd);
  if (auto it = cmd.find("text"); it != cmd.end()) scrubTexts(*it);

  const bool ok = reply.value("ok", Json()) == true;
  if (operation == "claim") {
    const std::string granted = base::jsonString(answer, "lease");
    if (ok && localWebsiteInputGrant(answer, granted, app.clock->now())) {
      viewer->grants[sessionID + ":" + granted] = {generation, app.clock->now() + kGrantLife,
                                                   answer};
    } else if (!ok && !granted.empty()) {
      // The service granted a lease the viewer would not take: hand it back.
      Json ignored;
      (void)ask("abandon", granted, &ignored);
    }
  }
  if (!current()) return unavailable;
  if (ok) {
    reply["controlling"] = answer.value("controlling", Json());
    if (operation == "claim") reply["lease"] = answer.value("lease", Json());
  }
  return reply;
}

}  // namespace rizodiv::browser::website
