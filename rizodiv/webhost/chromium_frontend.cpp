#include "rizodiv/webhost/chromium_frontend.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/dialogs.h"
#include "platform/display.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "rizodiv/webhost/headless_frontend.h"
#include "rizodiv/webhost/origin_gate.h"
#include "rizodiv/webhost/page_assets.h"
#include "rizodiv/webhost/single_instance.h"

namespace rizodiv::webhost {

using Json = nlohmann::json;

namespace {

constexpr auto kBrowserCloseWait = std::chrono::seconds(5);
constexpr auto kPageWait = std::chrono::seconds(20);
constexpr auto kWindowQueryWait = std::chrono::seconds(2);
// How long a change of the window's state may take, the window manager's part included.
constexpr auto kWindowChangeWait = std::chrono::seconds(10);
constexpr auto kRestorePoll = std::chrono::milliseconds(50);
// How often and how long the first window state is asked again until it holds. A
// loaded desktop can take many seconds to take a new window; asked before, the state
// is lost.
constexpr auto kSettleInterval = std::chrono::milliseconds(250);
constexpr auto kSettleFor = std::chrono::seconds(30);
// The error box shown when the browser behind the window ends on its own.
constexpr char kBrowserGoneText[] =
    "The browser process crashed and the application needs to be restarted.";

// The notice of a window that cannot open; %s says why.
constexpr char kNoWindowText[] =
    "The window could not open (%s). Nimbrook Rizodiv keeps running without it.";
// What a second launch says before it ends, the first having been asked to show itself.
constexpr char kAlreadyRunningText[] =
    "Nimbrook Rizodiv is already running; its window was asked to come to the front";
// The same, when the running copy has no window to show (it started without a display).
constexpr char kAlreadyRunningWithoutWindow[] =
    "Nimbrook Rizodiv is already running without a window (it started where there was no "
    "display)";

// The host of this process's mode while it runs, so that a later launch it hands over
// to can end it.
struct HostOnDuty {
  std::mutex mu;  // guards the members below
  Frontend* host = nullptr;
  bool quitAsked = false;
};

HostOnDuty& hostOnDuty() {
  static HostOnDuty duty;
  return duty;
}

// Runs `host` as this process's host; quits it at once when a hand-over came first.
template <typename Host>
base::Status runOnDuty(Host& host, const Options& options) {
  {
    std::lock_guard lock(hostOnDuty().mu);
    hostOnDuty().host = &host;
    if (hostOnDuty().quitAsked) host.quit();
  }
  auto r = host.run(options);
  std::lock_guard lock(hostOnDuty().mu);
  hostOnDuty().host = nullptr;
  return r;
}

void handOver() {
  std::lock_guard lock(hostOnDuty().mu);
  hostOnDuty().quitAsked = true;
  if (hostOnDuty().host) hostOnDuty().host->quit();
}

// Every permission a page can ask for, refused for every origin; the microphone is then
// allowed again for the portal origins alone.
constexpr const char* kRefusedPermissions[] = {"microphone",
                                               "camera",
                                               "geolocation",
                                               "notifications",
                                               "midi",
                                               "clipboard-read",
                                               "clipboard-write",
                                               "persistent-storage",
                                               "background-sync",
                                               "screen-wake-lock",
                                               "local-fonts",
                                               "window-management",
                                               "idle-detection",
                                               "storage-access",
                                               "display-capture",
                                               "speaker-selection",
                                               "keyboard-lock",
                                               "pointer-lock",
                                               "nfc",
                                               "accelerometer",
                                               "gyroscope",
                                               "magnetometer",
                                               "ambient-light-sensor",
                                               "periodic-background-sync",
                                               "payment-handler",
                                               "background-fetch",
                                               "captured-surface-control",
                                               "top-level-storage-access"};

std::string defaultProfileFolder() {
  std::string base = platform::localAppDataDir();
  if (base.empty()) base = "/tmp";
  return base + "/NimbrookRizodiv/webview";
}

struct Step {
  const char* method;
  Json params;
  // Sees the step's answer before the next step is sent.
  std::function<void(const base::Result<Json>&)> then = nullptr;
};

// Sends the steps to a session one after another, each once the one before answered. A
// step that fails (a worker has no page; a frame without its document cannot evaluate)
// does not hold back the rest.
void runInTurn(std::weak_ptr<base::DevToolsClient> weak, std::string sessionId,
               std::shared_ptr<const std::vector<Step>> steps, size_t i = 0) {
  auto client = weak.lock();
  if (!client || i >= steps->size()) return;
  client->callAsync((*steps)[i].method, (*steps)[i].params, sessionId,
                    [weak, sessionId, steps, i](const base::Result<Json>& answer) {
                      if ((*steps)[i].then) (*steps)[i].then(answer);
                      runInTurn(weak, sessionId, steps, i + 1);
                    });
}

// A worker waits for a debugger like a frame, but it has no document: a frame's steps
// would evaluate a script in a context that exists only once the worker runs, and the
// worker would never be let run. Workers get the steps of any other target.
bool isWorker(const Json& attached) {
  if (!attached.contains("targetInfo")) return false;
  const std::string type = attached["targetInfo"].value("type", std::string());
  return type == "worker" || type == "shared_worker" || type == "service_worker";
}

// Fetch.enable's argument: only requests to the start origin's host name are paused
// (any scheme and port, with or without the closing point), so every other request
// runs as the browser would run it. The browser resolves every name under
// ".localhost" to this computer: whatever of that host the host itself does not
// answer is failed, never let through to a listener here.
Json startOriginPatterns() {
  Json patterns = Json::array();
  for (const char* scheme : {"http://", "https://"}) {
    for (const char* host : {"", "."}) {
      for (const char* after : {"/*", ":*"}) {
        patterns.push_back({{"urlPattern", scheme + std::string(kStartHost) + host + after},
                            {"requestStage", "Request"}});
      }
    }
  }
  return {{"patterns", std::move(patterns)}};
}

// Whether `url` goes to the start origin's host name, whatever its scheme and port.
// The patterns above also catch an address that merely holds that text further on.
bool toStartHost(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts || parts->opaque || !parts->userInfo.empty()) return false;
  std::string_view host = parts->host;
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::equalFold(host, kStartHost);
}

// A paused request the host does not serve from the page's assets: failed when it
// goes to the start origin's host name under any scheme or port (no server there
// may answer it), else let through as the browser would send it.
void passOrRefuse(base::DevToolsClient& client, const std::string& requestId,
                  std::string_view url, const std::string& session) {
  if (toStartHost(url)) {
    client.callAsync("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}},
                     session, nullptr);
  } else {
    client.callAsync("Fetch.continueRequest", {{"requestId", requestId}}, session, nullptr);
  }
}

// The state the browser shows the window in; nothing when it does not say in time.
std::optional<WindowState> shownWindowState(base::DevToolsClient& client, int64_t windowId) {
  auto r = client.call("Browser.getWindowBounds", {{"windowId", windowId}}, "", kWindowQueryWait);
  if (!r || !r->contains("bounds")) return std::nullopt;
  return windowStateFromBrowser((*r)["bounds"].value("windowState", std::string()));
}

// Puts the window in `wanted`, `before` being the state the host last gave it.
void changeWindowState(base::DevToolsClient& client, int64_t windowId, WindowState wanted,
                       WindowState before) {
  auto set = [&](WindowState to) {
    auto r = client.call(
        "Browser.setWindowBounds",
        {{"windowId", windowId}, {"bounds", {{"windowState", std::string(browserWindowState(to))}}}},
        "", kWindowChangeWait);
    if (!r && !client.closed()) base::logf("window: %s", r.error().message());
  };
  const bool large = wanted == WindowState::Maximised || wanted == WindowState::Fullscreen;
  // The browser maximises or fills the screen only from a normal window. What it shows
  // now decides, when it says: the person may have minimised the window through the
  // window manager since the host last set it, and nothing tells the host.
  const WindowState from = large ? shownWindowState(client, windowId).value_or(before) : before;
  if (large && from != wanted &&
      (from == WindowState::Minimised || from == WindowState::Fullscreen)) {
    set(WindowState::Normal);
    // The window manager restores the window in its own time, and until it has, the
    // browser still counts the window as it was and refuses the next step.
    for (auto until = std::chrono::steady_clock::now() + kWindowChangeWait;
         std::chrono::steady_clock::now() < until && !client.closed();
         std::this_thread::sleep_for(kRestorePoll)) {
      auto shown = shownWindowState(client, windowId);
      if (!shown || *shown != from) break;
    }
  }
  set(wanted);
}

// Whether the window of the page in `session` shows, once the window manager has had
// its time: the browser pictures a page only from a frame its window drew. A window
// another program destroyed draws none, and the browser, which keeps the page and its
// window's bounds, never learns that it is gone; nor does one the window manager keeps
// minimised. No answer for any other reason (the browser is ending) counts as shown.
bool windowDraws(base::DevToolsClient& client, const std::string& session) {
  auto r = client.call("Page.captureScreenshot",
                       {{"format", "jpeg"},
                        {"quality", 1},
                        {"clip", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"scale", 1}}}},
                       session, kWindowChangeWait);
  return r || !r.error().is(base::kDevToolsTimeout) || client.closed();
}

}  // namespace

ChromiumFrontend::ChromiumFrontend(HostSettings settings)
    : settings_(std::move(settings)),
      dialogs_(settings_.dialogs ? *settings_.dialogs : HostDialogs::forThisComputer()),
      screens_(settings_.screens ? settings_.screens : platform::desktopScreens()),
      clipboard_(settings_.clipboard ? settings_.clipboard : platform::desktopClipboard()),
      calls_("bridge calls", base::TaskRunner::kNoThreadCap),
      windowChanges_("window changes", 1),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      model_(WindowStartState::Normal),
      notice_(settings_.notifier ? settings_.notifier
                                 : std::make_shared<platform::DesktopNotifier>(),
              dialogs_) {
  signInScript_ = signInLinkScript(kStartOrigin);
}

ChromiumFrontend::~ChromiumFrontend() {
  stopBrowser();
  if (runtime_) runtime_->frontend.detach();
  calls_.shutdown();
  windowChanges_.shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ChromiumFrontend::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void ChromiumFrontend::quit() {
  quitRequested_ = true;
  wake();
}

base::Status ChromiumFrontend::openURL(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts || parts->opaque || (parts->scheme != "http" && parts->scheme != "https")) {
    return base::fail(
        fmt::format("refusing to open {:?}: only http and https addresses open "
                    "in the browser",
                    url));
  }
  platform::Opener opener;
  auto opened = opener.open(url);
  if (!opened) return std::unexpected(opened.error());
  if (*opened && !(*opened)->exited) return base::fail("Unable to open default system browser");
  if (*opened && (*opened)->code != 0) return base::fail("Unable to open default system browser");
  return {};
}

platform::ScreenList ChromiumFrontend::screenGetAll() {
  std::shared_ptr<base::DevToolsClient> client;
  int64_t windowId;
  {
    std::lock_guard lock(mu_);
    client = client_;
    windowId = windowId_;
  }
  std::optional<platform::Rect> window;
  if (client && windowId >= 0) {
    auto bounds =
        client->call("Browser.getWindowBounds", {{"windowId", windowId}}, "", kWindowQueryWait);
    if (bounds && bounds->contains("bounds")) {
      const Json& b = (*bounds)["bounds"];
      window = platform::Rect{b.value("left", 0), b.value("top", 0), b.value("width", 0),
                              b.value("height", 0)};
    }
  }
  return screens_->getAll(window);
}

void ChromiumFrontend::emitEvent(const std::string& name, const nlohmann::ordered_json& payload) {
  std::shared_ptr<PageDelivery> delivery;
  {
    std::lock_guard lock(mu_);
    delivery = delivery_;
  }
  if (!delivery) return;
  nlohmann::ordered_json event = {{"name", name},
                                  {"data", nlohmann::ordered_json::array({payload})}};
  delivery->event(name, event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::shared_ptr<PageDelivery> ChromiumFrontend::newPageDelivery(
    const std::shared_ptr<base::DevToolsClient>& client, const std::string& session) {
  return PageDelivery::create(
      base::Clock::real(), kEventGatherWindow,
      [weak = std::weak_ptr<base::DevToolsClient>(client), session](
          std::string script, std::optional<int64_t> contextId, std::function<void()> answered) {
        auto client = weak.lock();
        if (!client || client->closed()) return false;
        Json params = {{"expression", std::move(script)}, {"returnByValue", true}};
        if (contextId) params["contextId"] = *contextId;
        // The document may be gone by now; the answer only ends the delivery's wait.
        base::DevToolsClient::ReplyHandler done;
        if (answered) done = [answered = std::move(answered)](base::Result<Json>) { answered(); };
        client->callAsync("Runtime.evaluate", std::move(params), session, std::move(done));
        return true;
      },
      kEventPace,
      // A full collection of the page's heap (its scripts' objects and the
      // document's nodes alike); the answer is not waited for.
      [weak = std::weak_ptr<base::DevToolsClient>(client), session] {
        auto client = weak.lock();
        if (!client || client->closed()) return;
        client->callAsync("HeapProfiler.collectGarbage", Json::object(), session, nullptr);
      });
}

void ChromiumFrontend::applyWindow(std::optional<WindowState> state, bool bringToFront,
                                   WindowState before, bool mustShow) {
  std::shared_ptr<base::DevToolsClient> client;
  std::string session;
  int64_t windowId;
  {
    std::lock_guard lock(mu_);
    client = client_;
    session = pageSession_;
    windowId = windowId_;
  }
  if (!client) return;
  const uint64_t generation = browserGeneration_;
  const bool check = mustShow && bringToFront && !settings_.launch.headless;
  // One change after the other, on a thread of their own: a change may wait for the
  // window manager.
  windowChanges_.post([this, client, session, windowId, state, bringToFront, before, check,
                       generation] {
    if (state && windowId >= 0) changeWindowState(*client, windowId, *state, before);
    if (bringToFront && !session.empty()) {
      client->callAsync("Page.bringToFront", Json::object(), session, nullptr);
    }
    if (!check || session.empty() || windowDraws(*client, session)) return;
    if (generation != browserGeneration_) return;
    // A window that was asked to come forward and shows nothing cannot be raised: a
    // new one takes its place.
    base::logf("webhost: the window was asked to come to the front and shows nothing "
               "(another program may have closed it); opening a new one");
    relaunchRequested_ = true;
    wake();
  });
}

void ChromiumFrontend::show() {
  std::optional<WindowState> next;
  WindowState before;
  {
    std::lock_guard lock(mu_);
    before = model_.state();
    if (pageClosedByPerson_) {
      // The person closed the window; showing it again opens a new one.
      relaunchRequested_ = true;
    } else {
      next = model_.show();
    }
  }
  if (relaunchRequested_) {
    wake();
    return;
  }
  applyWindow(next, /*bringToFront=*/true, before, /*mustShow=*/true);
}

void ChromiumFrontend::hide() { changeWindow(&WindowModel::hide); }

void ChromiumFrontend::unminimise() { changeWindow(&WindowModel::unminimise); }

void ChromiumFrontend::changeWindow(std::optional<WindowState> (WindowModel::*op)()) {
  std::optional<WindowState> next;
  WindowState before;
  {
    std::lock_guard lock(mu_);
    before = model_.state();
    next = (model_.*op)();
  }
  applyWindow(next, /*bringToFront=*/false, before);
}

namespace {

// The page's own documents carry the origins that may use the microphone. This browser
// asks only the top-level origin whether a framed page may use it, so the grant is given
// to the page's origin; the header then keeps it to the page (a frame inherits a feature
// only from a document that has it itself) and the portal origins' frames, which the
// frames' allow attribute delegates it to. No other frame of the page gets it.
std::string mediaPermissionsPolicy(const std::vector<std::string>& origins) {
  if (origins.empty()) return "microphone=()";
  std::string list = "self";
  for (const auto& origin : origins) list += " \"" + origin + '"';
  return "microphone=(" + list + ")";
}

// Whether a portal origin is this computer itself. The browser lets a page it did not
// fetch from a network address (the host answers the page) frame a loopback address
// only when the page may reach the loopback network.
bool onThisComputer(std::string_view origin) {
  const size_t start = origin.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view host = origin.substr(start + 3);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

void ChromiumFrontend::applyPermissions(const std::shared_ptr<base::DevToolsClient>& client,
                                        const std::vector<std::string>& revoked) {
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(mu_);
    allowed = mediaOrigins_;
  }
  auto set = [&](const std::string& origin, const char* setting) {
    client->callAsync(
        "Browser.setPermission",
        {{"permission", {{"name", "microphone"}}}, {"setting", setting}, {"origin", origin}}, "",
        [origin](const base::Result<Json>& r) {
          if (!r) base::logf("webhost: permission for %s: %s", origin, r.error().message());
        });
  };
  for (const auto& origin : revoked) set(origin, "denied");
  for (const auto& origin : allowed) set(origin, "granted");
  set(kStartOrigin, allowed.empty() ? "denied" : "granted");
  // A portal on this computer (a server the person runs here, or the local runtime's):
  // the page may reach the loopback network, and only then.
  const bool loopback = std::any_of(allowed.begin(), allowed.end(), onThisComputer);
  client->callAsync("Browser.setPermission",
                    {{"permission", {{"name", "loopback-network"}}},
                     {"setting", loopback ? "granted" : "denied"},
                     {"origin", kStartOrigin}},
                    "", [](const base::Result<Json>& r) {
                      if (!r) base::logf("webhost: loopback permission: %s", r.error().message());
                    });
}

void ChromiumFrontend::setMediaOrigins(const std::vector<std::string>& origins) {
  std::vector<std::string> next;
  for (const auto& o : origins) {
    std::string origin = originOf(o);
    if (!origin.empty() && std::find(next.begin(), next.end(), origin) == next.end()) {
      next.push_back(origin);
    }
  }
  std::vector<std::string> revoked;
  std::shared_ptr<base::DevToolsClient> client;
  std::string session;
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& old : mediaOrigins_) {
      if (std::find(next.begin(), next.end(), old) == next.end()) revoked.push_back(old);
    }
    mediaOrigins_ = next;
    client = client_;
    session = pageSession_;
    // A page served under other origins keeps their header: it loads again under the new one.
    reload = !servedMediaPolicy_.empty() && servedMediaPolicy_ != mediaPermissionsPolicy(next);
  }
  if (client) applyPermissions(client, revoked);
  if (client && reload) {
    client->callAsync("Page.reload", Json::object(), session, [](const base::Result<Json>& r) {
      if (!r) base::logf("webhost: reload for the microphone origins: %s", r.error().message());
    });
  }
}

int64_t ChromiumFrontend::clearPortalCache(const std::string& origin, base::Duration limit) {
  std::shared_ptr<base::DevToolsClient> client;
  std::string session;
  {
    std::lock_guard lock(mu_);
    client = client_;
    session = pageSession_;
  }
  if (!client || session.empty()) return kPortalCacheNoWebView;
  const auto until = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max<base::Duration>(until - std::chrono::steady_clock::now(),
                                    std::chrono::milliseconds(1));
  };
  int64_t caches = 0;
  auto names =
      client->call("CacheStorage.requestCacheNames", {{"securityOrigin", origin}}, session, left());
  if (!names && names.error().is(base::kDevToolsTimeout)) return kPortalCacheNoAnswer;
  if (names) {
    if (auto list = names->find("caches"); list != names->end() && list->is_array()) {
      caches = static_cast<int64_t>(list->size());
    }
  }
  auto cleared = client->call(
      "Storage.clearDataForOrigin",
      {{"origin", origin}, {"storageTypes", "cache_storage,service_workers"}}, session, left());
  if (!cleared) {
    if (cleared.error().is(base::kDevToolsTimeout)) return kPortalCacheNoAnswer;
    base::logf("webhost: clearing the portal cache of %s: %s", origin, cleared.error().message());
    return kPortalCacheUnsupported;
  }
  return caches;
}

void ChromiumFrontend::onBindingCalled(const Json& params) {
  if (params.value("name", std::string()) != kBindingName) return;
  int64_t contextId = params.value("executionContextId", int64_t{0});
  std::string topUrl, frameUrl;
  Caller caller = Caller::Frame;
  {
    std::lock_guard lock(mu_);
    // A document at the start origin that the host did not serve (one a service
    // worker or a cache put there) counts as no document at all.
    auto servedUrl = [this](const std::string& frameId) -> std::string {
      auto f = frameUrls_.find(frameId);
      if (f == frameUrls_.end() || !servedFrames_.contains(frameId)) return {};
      return f->second;
    };
    topUrl = servedUrl(mainFrameId_);
    if (auto c = contextFrames_.find(contextId); c != contextFrames_.end()) {
      frameUrl = servedUrl(c->second);
      if (c->second == mainFrameId_) caller = Caller::TopDocument;
    }
  }
  // Silently: a page of another origin learns nothing, not even that it was heard.
  if (!trustedBridgeCall(kStartUrl, topUrl, frameUrl)) return;
  calls_.post([this, payload = params.value("payload", std::string()), contextId, caller] {
    auto answer = bindings_->dispatch(payload, caller);
    if (!answer) return;
    std::shared_ptr<PageDelivery> delivery;
    {
      std::lock_guard lock(mu_);
      delivery = delivery_;
    }
    // After the events emitted before it, which the call may have waited for.
    if (delivery) delivery->callResult(callResultScript(*answer), contextId);
  });
}

void ChromiumFrontend::onRequestPaused(const Json& params) {
  std::shared_ptr<base::DevToolsClient> client;
  std::string session;
  {
    std::lock_guard lock(mu_);
    client = client_;
    session = pageSession_;
  }
  if (!client) return;
  std::string requestId = params.value("requestId", std::string());
  std::string url = params.contains("request") ? params["request"].value("url", std::string()) : "";
  std::string_view origin = kStartOrigin;
  bool ours = url.size() > origin.size() && url.compare(0, origin.size(), origin) == 0 &&
              url[origin.size()] == '/';
  if (!ours) {
    passOrRefuse(*client, requestId, url, session);
    return;
  }
  // No service worker ever runs at the start origin: its script is never served.
  const Json requestHeaders = params.contains("request")
                                  ? params["request"].value("headers", Json::object())
                                  : Json::object();
  for (const auto& [name, value] : requestHeaders.items()) {
    if (base::equalFold(name, "Service-Worker")) {
      client->callAsync("Fetch.failRequest",
                        {{"requestId", requestId}, {"errorReason", "BlockedByClient"}}, session,
                        nullptr);
      return;
    }
  }
  std::string mediaPolicy;
  if (params.value("resourceType", std::string()) == "Document") {
    std::lock_guard lock(mu_);
    const std::string frameId = params.value("frameId", std::string());
    servingFrames_.insert(frameId);
    mediaPolicy = mediaPermissionsPolicy(mediaOrigins_);
    if (frameId == mainFrameId_) servedMediaPolicy_ = mediaPolicy;
  }
  AssetResponse r = serveAsset(options_.assetRoot, url.substr(origin.size()), boundNames_);
  Json headers = Json::array({{{"name", "Content-Type"}, {"value", r.contentType}}});
  if (r.noCache) headers.push_back({{"name", "Cache-Control"}, {"value", "no-cache"}});
  if (!mediaPolicy.empty()) headers.push_back({{"name", "Permissions-Policy"}, {"value", mediaPolicy}});
  client->callAsync("Fetch.fulfillRequest",
                    {{"requestId", requestId},
                     {"responseCode", r.status},
                     {"responseHeaders", std::move(headers)},
                     {"body", base::base64Encode(r.body)}},
                    session, [url](const base::Result<Json>& res) {
                      if (!res) base::logf("webhost: serve %s: %s", url, res.error().message());
                    });
}

void ChromiumFrontend::onPageLoaded() {
  std::optional<WindowState> first;
  WindowState before;
  {
    std::lock_guard lock(mu_);
    before = model_.state();
    first = model_.navigationCompleted();
  }
  if (options_.onDomReady) {
    calls_.post([this] { options_.onDomReady(runtime_); });
  }
  if (first) {
    applyWindow(first, /*bringToFront=*/true, before);
    settleFirstState(*first);
  }
  if (settings_.onPageReady) settings_.onPageReady();
}

void ChromiumFrontend::settleFirstState(WindowState wanted) {
  // A normal window is what the browser opens anyway.
  if (settings_.launch.headless || wanted == WindowState::Normal) return;
  windowSettle_ = std::jthread([this, wanted](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any waitCv;
    const auto until = std::chrono::steady_clock::now() + kSettleFor;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::unique_lock lock(waitMu);
        if (waitCv.wait_for(lock, stop, kSettleInterval, [] { return false; })) return;
        if (stop.stop_requested()) return;
      }
      std::shared_ptr<base::DevToolsClient> client;
      int64_t windowId;
      {
        std::lock_guard lock(mu_);
        // Whatever changed the window since (the person, the program) is what holds.
        if (model_.state() != wanted) return;
        client = client_;
        windowId = windowId_;
      }
      if (!client || windowId < 0) return;
      auto bounds =
          client->call("Browser.getWindowBounds", {{"windowId", windowId}}, "", kWindowQueryWait);
      // A browser too busy to answer in time is asked again.
      if (!bounds) {
        if (client->closed()) return;
        continue;
      }
      const auto shown = (*bounds).value("bounds", Json::object()).value("windowState", std::string());
      if (windowStateFromBrowser(shown) == wanted) return;
      client->callAsync(
          "Browser.setWindowBounds",
          {{"windowId", windowId}, {"bounds", {{"windowState", std::string(browserWindowState(wanted))}}}},
          "", nullptr);
    }
  });
}

void ChromiumFrontend::watchChildren(const std::shared_ptr<base::DevToolsClient>& client,
                                     const std::string& sessionId, bool appFrames) {
  std::weak_ptr<base::DevToolsClient> weak = client;
  uint64_t attached = client->on("Target.attachedToTarget", sessionId,
                                 [this, weak, appFrames](const Json& p, const std::string&) {
                                   auto c = weak.lock();
                                   if (!c) return;
                                   if (appFrames && !isWorker(p)) {
                                     attachChild(c, p.value("sessionId", std::string()));
                                   } else {
                                     guardTarget(c, p);
                                   }
                                 });
  uint64_t detached = client->on(
      "Target.detachedFromTarget", sessionId, [this, weak](const Json& p, const std::string&) {
        auto c = weak.lock();
        if (!c) return;
        std::vector<uint64_t> ids;
        {
          std::lock_guard lock(mu_);
          frameScriptIds_.erase(p.value("sessionId", std::string()));
          auto it = childSubscriptions_.find(p.value("sessionId", std::string()));
          if (it == childSubscriptions_.end()) return;
          ids = std::move(it->second);
          childSubscriptions_.erase(it);
        }
        for (uint64_t id : ids) c->off(id);
      });
  std::lock_guard lock(mu_);
  auto& ids = childSubscriptions_[sessionId];
  ids.push_back(attached);
  ids.push_back(detached);
}

void ChromiumFrontend::refuseStartOriginRequests(
    const std::shared_ptr<base::DevToolsClient>& client, const std::string& sessionId) {
  std::weak_ptr<base::DevToolsClient> weak = client;
  uint64_t paused = client->on(
      "Fetch.requestPaused", sessionId, [weak, sessionId](const Json& p, const std::string&) {
        auto c = weak.lock();
        if (!c) return;
        passOrRefuse(*c, p.value("requestId", std::string()),
                     p.contains("request") ? p["request"].value("url", std::string()) : "",
                     sessionId);
      });
  std::lock_guard lock(mu_);
  childSubscriptions_[sessionId].push_back(paused);
}

void ChromiumFrontend::guardTarget(const std::shared_ptr<base::DevToolsClient>& client,
                                   const Json& info) {
  const std::string sessionId = info.value("sessionId", std::string());
  const std::string targetId =
      info.contains("targetInfo") ? info["targetInfo"].value("targetId", std::string()) : "";
  bool appPage = false;
  {
    std::lock_guard lock(mu_);
    appPage = targetId == pageTarget_;
  }
  if (appPage) {
    // The app's page has a session of its own that answers the start origin.
    client->callAsync("Target.detachFromTarget", {{"sessionId", sessionId}}, "", nullptr);
    return;
  }
  refuseStartOriginRequests(client, sessionId);
  watchChildren(client, sessionId, /*appFrames=*/false);
  runInTurn(client, sessionId,
            std::make_shared<const std::vector<Step>>(std::vector<Step>{
                {"Fetch.enable", startOriginPatterns()},
                {"Target.setAutoAttach",
                 {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
                {"Runtime.runIfWaitingForDebugger", Json::object()},
            }));
}

void ChromiumFrontend::guardTargets(const std::shared_ptr<base::DevToolsClient>& client) {
  watchChildren(client, "", /*appFrames=*/false);
  client->callAsync("Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, "",
                    [](const base::Result<Json>& r) {
                      if (!r)
                        base::logf("webhost: cannot follow new targets: %s", r.error().message());
                    });
}

void ChromiumFrontend::attachChild(const std::shared_ptr<base::DevToolsClient>& client,
                                   const std::string& sessionId) {
  // Frames of other sites run in targets of their own, paused until we resume them, so
  // the sign-in link script is in place before their first script runs.
  watchChildren(client, sessionId, /*appFrames=*/true);
  // Such a frame is never the host's to serve: a start-origin document there fails.
  refuseStartOriginRequests(client, sessionId);
  // Resuming is handled by the browser and the script by the frame's renderer, so each
  // step waits for the one before: the frame must not run before its script is in. A
  // frame that some other debugger let run already has its document: the script goes
  // into that too (it adds itself once per document).
  std::vector<Step> steps{
      {"Fetch.enable", startOriginPatterns()},
      {"Page.enable", Json::object()},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", signInScript_}}},
      {"Runtime.evaluate", {{"expression", signInScript_}}},
  };
  // The portal's scripts too go in before the frame's first document runs.
  std::array<std::string, kFrameScriptSlots> scripts;
  {
    std::lock_guard lock(mu_);
    scripts = frameScripts_;
    frameScriptIds_[sessionId];
  }
  for (size_t slot = 0; slot < kFrameScriptSlots; ++slot) {
    if (scripts[slot].empty()) continue;
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument",
                     {{"source", scripts[slot]}},
                     [this, sessionId, slot, text = scripts[slot]](const base::Result<Json>& r) {
                       if (r) rememberFrameScript(sessionId, slot, text, *r);
                     }});
  }
  steps.push_back({"Target.setAutoAttach",
                   {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}});
  steps.push_back({"Runtime.runIfWaitingForDebugger", Json::object()});
  runInTurn(client, sessionId, std::make_shared<const std::vector<Step>>(std::move(steps)));
}

void ChromiumFrontend::rememberFrameScript(const std::string& sessionId, size_t slot,
                                           const std::string& text, const Json& added) {
  const std::string id = added.value("identifier", std::string());
  std::shared_ptr<base::DevToolsClient> client;
  {
    std::lock_guard lock(mu_);
    auto it = frameScriptIds_.find(sessionId);
    if (it != frameScriptIds_.end() && frameScripts_[slot] == text) {
      it->second[slot] = id;
      return;
    }
    client = client_;
  }
  // The script changed (or the frame went) while it was being added.
  if (client && !id.empty()) {
    client->callAsync("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}}, sessionId,
                      nullptr);
  }
}

void ChromiumFrontend::installFrameScript(size_t slot, const std::string& text) {
  std::shared_ptr<base::DevToolsClient> client;
  std::vector<std::pair<std::string, std::string>> sessions;  // session, former script id
  {
    std::lock_guard lock(mu_);
    if (frameScripts_[slot] == text) return;
    frameScripts_[slot] = text;
    client = client_;
    if (!pageSession_.empty()) frameScriptIds_[pageSession_];
    for (auto& [session, ids] : frameScriptIds_) {
      sessions.emplace_back(session, std::exchange(ids[slot], std::string()));
    }
  }
  if (!client) return;
  for (const auto& [session, former] : sessions) {
    if (!former.empty()) {
      client->callAsync("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", former}},
                        session, nullptr);
    }
    if (text.empty()) continue;
    client->callAsync("Page.addScriptToEvaluateOnNewDocument", {{"source", text}}, session,
                      [this, session, slot, text](const base::Result<Json>& r) {
                        if (r) rememberFrameScript(session, slot, text, *r);
                      });
  }
}

base::Status ChromiumFrontend::attachPage(const std::shared_ptr<base::DevToolsClient>& client) {
  std::string targetId;
  auto until = std::chrono::steady_clock::now() + kPageWait;
  while (targetId.empty()) {
    auto targets = client->call("Target.getTargets");
    if (!targets) return std::unexpected(targets.error());
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", std::string()) == "page") {
        targetId = t.value("targetId", std::string());
        break;
      }
    }
    if (targetId.empty()) {
      if (std::chrono::steady_clock::now() >= until)
        return base::fail("the browser opened no page");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  auto attached =
      client->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  std::string session = (*attached).value("sessionId", std::string());
  {
    std::lock_guard lock(mu_);
    pageSession_ = session;
    pageTarget_ = targetId;
    delivery_ = newPageDelivery(client, session);
    frameUrls_.clear();
    contextFrames_.clear();
    mainFrameId_.clear();
    childSubscriptions_.clear();
    servingFrames_.clear();
    servedFrames_.clear();
    frameScriptIds_.clear();
  }

  client->on("Page.frameNavigated", session, [this](const Json& p, const std::string&) {
    const Json& frame = p["frame"];
    std::lock_guard lock(mu_);
    std::string id = frame.value("id", std::string());
    frameUrls_[id] = frame.value("url", std::string());
    if (servingFrames_.erase(id) > 0) {
      servedFrames_.insert(id);
    } else {
      servedFrames_.erase(id);
    }
    if (!frame.contains("parentId")) mainFrameId_ = id;
  });
  client->on("Page.frameDetached", session, [this](const Json& p, const std::string&) {
    std::lock_guard lock(mu_);
    const std::string id = p.value("frameId", std::string());
    frameUrls_.erase(id);
    servingFrames_.erase(id);
    servedFrames_.erase(id);
  });
  client->on("Runtime.executionContextCreated", session, [this](const Json& p, const std::string&) {
    const Json& ctx = p["context"];
    const Json aux = ctx.value("auxData", Json::object());
    // Only a frame's main world; isolated worlds never carry the page runtime.
    if (!aux.value("isDefault", false)) return;
    std::lock_guard lock(mu_);
    contextFrames_[ctx.value("id", int64_t{0})] = aux.value("frameId", std::string());
  });
  client->on("Runtime.executionContextDestroyed", session,
             [this](const Json& p, const std::string&) {
               std::lock_guard lock(mu_);
               contextFrames_.erase(p.value("executionContextId", int64_t{0}));
             });
  client->on("Runtime.executionContextsCleared", session, [this](const Json&, const std::string&) {
    std::lock_guard lock(mu_);
    contextFrames_.clear();
  });
  client->on("Runtime.bindingCalled", session,
             [this](const Json& p, const std::string&) { onBindingCalled(p); });
  client->on("Fetch.requestPaused", session,
             [this](const Json& p, const std::string&) { onRequestPaused(p); });
  client->on("Page.loadEventFired", session, [this](const Json&, const std::string&) {
    {
      // The window's own start page may finish loading only now, on a loaded
      // machine, even before the host has read which document the window holds:
      // that is not the page, and the window is not shown for it.
      std::lock_guard lock(mu_);
      auto main = frameUrls_.find(mainFrameId_);
      if (main == frameUrls_.end() || main->second.starts_with("data:")) return;
    }
    onPageLoaded();
  });
  client->on("Inspector.targetCrashed", session, [this](const Json&, const std::string&) {
    base::logf("webhost: the page's renderer ended; the browser shows its error page");
    std::optional<WindowState> next;
    WindowState before;
    {
      std::lock_guard lock(mu_);
      before = model_.state();
      if (!model_.shown()) next = model_.show();
    }
    if (next) applyWindow(next, true, before);
  });
  watchChildren(client, session, /*appFrames=*/true);

  auto step = [&](std::string_view method, Json params) -> base::Result<Json> {
    return client->call(method, std::move(params), session);
  };
  for (auto method : {"Page.enable", "Runtime.enable", "Inspector.enable"}) {
    if (auto r = step(method, Json::object()); !r) return std::unexpected(r.error());
  }
  if (auto tree = step("Page.getFrameTree", Json::object()); tree) {
    const Json& frame = (*tree)["frameTree"]["frame"];
    std::lock_guard lock(mu_);
    mainFrameId_ = frame.value("id", std::string());
    frameUrls_[mainFrameId_] = frame.value("url", std::string());
  }
  if (auto r = step("Fetch.enable", startOriginPatterns()); !r) {
    return std::unexpected(r.error());
  }
  // The page's requests never go to a service worker, should one exist.
  step("Network.setBypassServiceWorker", {{"bypass", true}});
  if (auto r = step("Runtime.addBinding", {{"name", kBindingName}}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = step("Page.addScriptToEvaluateOnNewDocument", {{"source", signInScript_}}); !r) {
    return std::unexpected(r.error());
  }
  // Frames of the page's own process get the portal's scripts from the page session.
  std::array<std::string, kFrameScriptSlots> scripts;
  {
    std::lock_guard lock(mu_);
    scripts = frameScripts_;
    frameScriptIds_[session];
  }
  for (size_t slot = 0; slot < kFrameScriptSlots; ++slot) {
    if (scripts[slot].empty()) continue;
    if (auto r = step("Page.addScriptToEvaluateOnNewDocument", {{"source", scripts[slot]}}); r) {
      rememberFrameScript(session, slot, scripts[slot], *r);
    }
  }
  if (auto r = step("Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
      !r) {
    return std::unexpected(r.error());
  }
  const Rgba& bg = options_.background;
  step("Emulation.setDefaultBackgroundColorOverride",
       {{"color", {{"r", bg.r}, {"g", bg.g}, {"b", bg.b}, {"a", bg.a / 255.0}}}});
  if (auto version = client->call("Browser.getVersion"); version) {
    step("Emulation.setUserAgentOverride",
         {{"userAgent", (*version).value("userAgent", std::string()) + " " + kProductToken}});
  }
  if (auto window = client->call("Browser.getWindowForTarget", {{"targetId", targetId}}); window) {
    std::lock_guard lock(mu_);
    windowId_ = (*window).value("windowId", int64_t{-1});
  }
  if (settings_.beforePageNavigation) settings_.beforePageNavigation();
  if (auto r = step("Page.navigate", {{"url", kStartUrl}}); !r) return std::unexpected(r.error());
  return {};
}

std::string ChromiumFrontend::profileFolder() const {
  return options_.userDataFolder.empty() ? defaultProfileFolder() : options_.userDataFolder;
}

base::Status ChromiumFrontend::launchBrowser() {
  LaunchSettings launch = settings_.launch;
  launch.userDataDir = profileFolder();
  std::error_code ec;
  std::filesystem::create_directories(launch.userDataDir, ec);
  ::chmod(launch.userDataDir.c_str(), 0700);
  launch.width = options_.width > 0 ? options_.width : launch.width;
  launch.height = options_.height > 0 ? options_.height : launch.height;
  launch.darkTheme = options_.darkTheme;
  launch.startMaximised = options_.startState == WindowStartState::Maximised;
  launch.title = options_.title;
  const Rgba& bg = options_.background;
  launch.background = fmt::format("rgb({},{},{})", bg.r, bg.g, bg.b);
  if (launch.debuggingPort >= 0) {
    std::filesystem::remove(launch.userDataDir + "/DevToolsActivePort", ec);
  }

  auto browser = BrowserProcess::launch(launch);
  if (!browser) return std::unexpected(browser.error());
  auto client = base::DevToolsClient::start(browser->takeTransport());
  browser_.emplace(std::move(*browser));
  browserPid_ = browser_->pid();
  {
    std::lock_guard lock(mu_);
    client_ = client;
    pageClosedByPerson_ = false;
    browserClosedWhy_.clear();
    model_ = WindowModel(options_.startState);
  }
  browserClosed_ = false;
  // A browser this host already replaced may still report its end; only the current
  // one counts.
  uint64_t generation = ++browserGeneration_;
  client->onClosed([this, generation](const base::Error& why) {
    if (generation != browserGeneration_) return;
    {
      std::lock_guard lock(mu_);
      browserClosedWhy_ = why.message();
    }
    browserClosed_ = true;
    wake();
  });
  client->on("Target.targetDestroyed", "", [this, generation](const Json& p, const std::string&) {
    std::lock_guard lock(mu_);
    if (generation != browserGeneration_) return;
    if (p.value("targetId", std::string()) == pageTarget_) pageClosedByPerson_ = true;
  });
  setUpClient_ = std::move(client);
  return {};
}

base::Status ChromiumFrontend::setUpWindow(const std::shared_ptr<base::DevToolsClient>& client) {
  if (auto r = client->call("Target.setDiscoverTargets", {{"discover", true}}); !r) {
    return std::unexpected(r.error());
  }
  // The person is never asked: what the portal needs is allowed to the portal alone.
  for (const char* name : kRefusedPermissions) {
    client->callAsync("Browser.setPermission",
                      {{"permission", {{"name", name}}}, {"setting", "denied"}}, "", nullptr);
  }
  applyPermissions(client, {});
  // A service worker left in the profile from an earlier run never answers for the page.
  (void)client->call("Storage.clearDataForOrigin",
                     {{"origin", kStartOrigin}, {"storageTypes", "service_workers"}});
  if (auto r = attachPage(client); !r) return r;
  guardTargets(client);
  if (settings_.launch.debuggingPort >= 0) {
    auto port = readDevToolsPort(profileFolder(), std::chrono::seconds(10));
    if (!port) return std::unexpected(port.error());
    debuggingPort_ = *port;
  }
  return {};
}

base::Status ChromiumFrontend::openWindow() {
  if (auto launched = launchBrowser(); !launched) return launched;
  windowSetUpDone_ = false;
  windowSetUp_ = std::thread([this, client = setUpClient_] {
    windowSetUpResult_ = setUpWindow(client);
    windowSetUpDone_ = true;
    wake();
  });
  return {};
}

void ChromiumFrontend::endWindowSetUp() {
  if (!windowSetUp_.joinable()) return;
  if (!windowSetUpDone_) {
    // A browser that has not finished by now is not waited for: its calls fail at once.
    if (setUpClient_) setUpClient_->close();
    if (browser_) browser_->kill();
  }
  windowSetUp_.join();
  setUpClient_.reset();
}

void ChromiumFrontend::windowFailed(const base::Error& why) {
  base::logf("webhost: start the window: %s; running without a window", why.message());
  std::shared_ptr<base::DevToolsClient> client;
  {
    std::lock_guard lock(mu_);
    // Showing the window again tries a new one.
    pageClosedByPerson_ = true;
    client = client_;
  }
  // Nothing of a window that never came up is worth a graceful close.
  if (client) client->close();
  if (browser_) browser_->kill();
  stopBrowser();
  if (!settings_.launch.headless) notice_.tell(options_.title, why.message());
}

void ChromiumFrontend::stopBrowser() {
  endWindowSetUp();
  // Ends while the browser still answers its questions.
  windowSettle_ = std::jthread();
  std::shared_ptr<base::DevToolsClient> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    client_.reset();
    pageSession_.clear();
    delivery_.reset();
    windowId_ = -1;
  }
  if (client && !client->closed()) {
    (void)client->call("Browser.close", Json::object(), "", kBrowserCloseWait);
  }
  browserPid_ = 0;
  if (browser_ && !browser_->waitFor(kBrowserCloseWait)) browser_->kill();
  browser_.reset();
  if (client) client->close();
}

std::vector<uint32_t> ChromiumFrontend::windowProcesses() {
  const pid_t pid = browserPid_;
  if (pid <= 0) return {};
  return {static_cast<uint32_t>(pid)};
}

base::Status ChromiumFrontend::run(const Options& options) {
  options_ = options;
  bindings_ = options_.bindings ? options_.bindings : std::make_shared<Bindings>();
  boundNames_ = bindings_->names();
  if (wakeFd_ < 0) return base::fail(base::Error::fromErrno("eventfd", errno));

  if (!options_.singleInstanceId.empty()) {
    auto self = collectSecondInstanceData(options_.args);
    std::string runtimeDir =
        settings_.runtimeDir.empty() ? platform::runtimeDir() : settings_.runtimeDir;
    singleInstance_ = SingleInstance::setup(runtimeDir, options_.singleInstanceId, self,
                                            [this](const SecondInstanceData&) {
                                              if (options_.onSecondInstanceLaunch)
                                                options_.onSecondInstanceLaunch();
                                            });
    if (singleInstance_->role() == SingleInstance::Role::kForwarded) {
      forwarded_ = true;
      return {};
    }
  }

  int sigFd = -1;
  if (settings_.handleSignals) {
    auto fd = openQuitSignalFd();
    if (!fd) return base::fail(fd.error());
    sigFd = *fd;
  }

  // The runtime exists before the browser does: the first page can load, and its
  // DOM-ready callback run, before this thread gets past the start.
  auto [ctx, cancel] = base::withCancel(base::background());
  runtime_ = std::make_shared<RuntimeContext>(RuntimeContext{ctx, this});

  if (auto started = openWindow(); !started) {
    cancel();
    if (sigFd >= 0) ::close(sigFd);
    stopBrowser();
    // The first page may already have handed the runtime out.
    runtime_->frontend.detach();
    singleInstance_.reset();
    return base::fail(
        base::Error::wrap("start the window: " + started.error().message(), started.error()));
  }

  started_ = true;
  StartupTask startup(options_.onStartup, runtime_);

  while (!quitRequested_) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {sigFd, POLLIN, 0}};
    int n = ::poll(fds, sigFd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (sigFd >= 0 && (fds[1].revents & POLLIN)) {
      readQuitSignal(sigFd, "webhost");
      quitRequested_ = true;
    }
    if (quitRequested_) continue;
    if (windowSetUp_.joinable()) {
      // Until its set-up ends, a browser that goes away is one whose set-up fails.
      if (!windowSetUpDone_) continue;
      windowSetUp_.join();
      setUpClient_.reset();
      if (!windowSetUpResult_) windowFailed(windowSetUpResult_.error());
    }
    if (relaunchRequested_.exchange(false)) {
      stopBrowser();
      if (auto r = openWindow(); !r) windowFailed(r.error());
      continue;
    }
    if (!browserClosed_) continue;
    bool closedByPerson;
    std::string closedWhy;
    {
      std::lock_guard lock(mu_);
      closedByPerson = pageClosedByPerson_;
      closedWhy = browserClosedWhy_;
    }
    // The person closed the window and the browser ended with it: the program keeps
    // running (tray) until a show opens the window again.
    if (closedByPerson) continue;
    base::Error gone(
        "the browser that shows the window has ended; the program needs to be restarted");
    base::logf("webhost: %s", gone.message());
    // What ended it, for whoever must find out: a browser that went (crashed,
    // killed) or one still running whose connection broke.
    const bool processEnded = browser_ && browser_->waitFor(std::chrono::seconds(2));
    base::logf("webhost: its DevTools connection ended (%s); the browser process %s", closedWhy,
               processEnded ? "has ended (" + browser_->howItEnded() + ")" : "still runs");
    // Told before the end, so the person does not see the program simply vanish.
    if (auto shown = dialogs_.messageDialog({"error", options_.title, kBrowserGoneText, ""});
        !shown) {
      base::logf("webhost: show the browser-gone box: %s", shown.error().message());
    }
    if (!settings_.onBrowserGone) std::_Exit(255);
    settings_.onBrowserGone(gone);
    quitRequested_ = true;
  }
  if (sigFd >= 0) ::close(sigFd);

  cancel();
  startup.waitOrEnd("webhost");
  if (options_.onShutdown) options_.onShutdown(runtime_);
  stopBrowser();
  runtime_->frontend.detach();
  singleInstance_.reset();
  return {};
}

base::Status runAsOneInstance(const Options& given, const std::string& runtimeDir,
                              const std::function<base::Status(const Options&)>& modes,
                              SingleInstanceLaunch launch) {
  Options options = given;
  std::unique_ptr<SingleInstance> instance;
  if (!options.singleInstanceId.empty()) {
    auto self = collectSecondInstanceData(options.args);
    instance = SingleInstance::setup(runtimeDir, options.singleInstanceId, self,
                                     [hook = options.onSecondInstanceLaunch](
                                         const SecondInstanceData&) {
                                       if (hook) hook();
                                     },
                                     std::move(launch));
    if (instance->role() == SingleInstance::Role::kForwarded) {
      base::logf("webhost: %s", instance->broughtWindowForward() ? kAlreadyRunningText
                                                                 : kAlreadyRunningWithoutWindow);
      return {};
    }
    // Taken here for every mode; the window host must not take it a second time.
    options.singleInstanceId.clear();
  }
  return modes(options);
}

struct WindowNotice::Shared {
  std::mutex mu;  // guards the members below
  bool ended = false;
  std::vector<std::shared_ptr<base::Process>> boxes;
};

WindowNotice::WindowNotice(std::shared_ptr<platform::Notifier> notifier, HostDialogs dialogs)
    : notifier_(std::move(notifier)),
      dialogs_(std::move(dialogs)),
      shared_(std::make_shared<Shared>()) {}

void WindowNotice::tell(const std::string& title, const std::string& why) {
  // A notifier or a box may take its time; the caller goes on (the thread keeps
  // what it uses, so it may outlive this object).
  std::thread([notifier = notifier_, dialogs = dialogs_, shared = shared_, title,
               text = base::sprintf(kNoWindowText, why)] {
    auto sent = notifier->notify(platform::kNotificationAppName, text);
    if (sent) return;
    std::shared_ptr<base::Process> box;
    {
      std::lock_guard lock(shared->mu);
      if (shared->ended) return;
      auto shown = dialogs.startMessageDialog({"warning", title, text, ""});
      if (!shown) {
        base::logf("webhost: nothing on the desktop can say that the window could not open "
                   "(no notification: %s; no dialog: %s)",
                   sent.error().message(), shown.error().message());
        return;
      }
      box = std::make_shared<base::Process>(std::move(*shown));
      shared->boxes.push_back(box);
    }
    box->wait();
    std::lock_guard lock(shared->mu);
    std::erase(shared->boxes, box);
  }).detach();
}

void WindowNotice::end() {
  std::lock_guard lock(shared_->mu);
  shared_->ended = true;
  // The box says the program keeps running; it goes with the program.
  for (const auto& box : shared_->boxes) (void)box->kill(SIGTERM);
}

namespace {

// The window when Chromium can show one, else the host without a window.
base::Status runModes(const Options& options) {
  // A window that cannot be shown is said where the person looks, not only in the
  // log: they started a program and no window came.
  WindowNotice notice(std::make_shared<platform::DesktopNotifier>(),
                      HostDialogs::forThisComputer());
  if (::access(kChromiumBinary, X_OK) != 0) {
    base::logf("webhost: %s is not installed; running without a window", kChromiumBinary);
    if (platform::displayAnswers()) {
      notice.tell(options.title, std::string(kChromiumBinary) + " is not installed");
    }
    HeadlessFrontend host(/*handleSignals=*/true);
    return runOnDuty(host, options);
  }
  {
    ChromiumFrontend host(HostSettings{});
    auto r = runOnDuty(host, options);
    if (r || host.started()) return r;
    // No window can be shown (the profile folder cannot be made, the browser does not
    // start): the program still runs its links and tray, as it does without a display.
    base::logf("webhost: %s; running without a window", r.error().message());
    if (platform::displayAnswers()) notice.tell(options.title, r.error().message());
  }
  HeadlessFrontend host(/*handleSignals=*/true);
  return runOnDuty(host, options);
}

}  // namespace

base::Status run(const Options& options) {
  // One instance in every mode: the lock is taken before the mode is chosen and held
  // until the program ends, with a window or without one, so a second launch never
  // starts a second program on the same account. A copy that started without a
  // display (over ssh, or before the desktop was up) gives way to a launch from the
  // desktop, which then opens the window there.
  const bool display = platform::displayAnswers();
  SingleInstanceLaunch launch;
  launch.canShowWindow = display;
  launch.showsWindow = [display] { return display; };
  launch.onHandOver = handOver;
  return runAsOneInstance(options, platform::runtimeDir(), runModes, std::move(launch));
}

}  // namespace rizodiv::webhost
