#include "rizodiv/browser/offload_sessions.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <vector>

#include "base/json.h"
#include "base/task_runner.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/chrome_session.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::browser {

const char kOffloadNoRTCScript[] = R"((() => {
  for (const name of ['RTCPeerConnection', 'webkitRTCPeerConnection', 'RTCDataChannel',
                      'RTCIceCandidate', 'RTCSessionDescription', 'RTCRtpSender',
                      'RTCRtpReceiver', 'RTCRtpTransceiver']) {
    try { delete window[name]; } catch (e) {}
  }
})();)";

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultIdle = 10min;
constexpr int kDefaultMax = 4;
constexpr base::Duration kCloseAllWait = 6s;
constexpr base::Duration kSetupLimit = 20s;
constexpr base::Duration kStepLimit = 3s;

constexpr const char* kDeniedPermissions[] = {
    "geolocation",       "notifications",   "camera",          "microphone",
    "midi",              "clipboard-read",  "clipboard-write", "local-network-access",
    "local-network",     "loopback-network", "background-sync", "persistent-storage",
    "screen-wake-lock",  "display-capture", "idle-detection",  "storage-access"};

// A context that ends with `ctx` (its deadline included) or with the tab's session.
struct workScope {
  base::CancelableContext work;
  base::DoneRegistration link;
  ~workScope() { work.cancel(); }
};

std::unique_ptr<workScope> workContext(const TabPtr& tab, const base::ContextPtr& ctx) {
  auto scope = std::make_unique<workScope>();
  scope->work = ctx->deadline()
                    ? base::withDeadline(tab->ctx, *ctx->deadline(), base::Clock::real())
                    : base::withCancel(tab->ctx);
  scope->link = ctx->onDone([cancel = scope->work.cancel] { cancel(); });
  return scope;
}

class chromeFetchControl final : public offloadFetchControl {
 public:
  explicit chromeFetchControl(TabPtr tab) : tab_(std::move(tab)) {}
  base::Status Continue(const std::string& id) override {
    return call("Fetch.continueRequest", {{"requestId", id}, {"interceptResponse", false}});
  }
  base::Status Fail(const std::string& id) override {
    return call("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}});
  }

 private:
  base::Status call(const char* method, Json params) {
    if (!tab_ || tab_->ctx->done()) return base::fail("tab gone");
    auto done = cdpCall(*tab_, *tab_->ctx, method, std::move(params));
    if (!done) return base::fail(done.error());
    return {};
  }
  TabPtr tab_;
};

class chromeOffloadTab final : public offloadTab,
                               public std::enable_shared_from_this<chromeOffloadTab> {
 public:
  chromeOffloadTab(TabPtr tab, TabPtr root, std::string bctx, std::function<void()> releaseProxy)
      : tab_(std::move(tab)),
        root_(std::move(root)),
        bctx_(std::move(bctx)),
        releaseProxy_(std::move(releaseProxy)) {}

  void listen(const std::shared_ptr<offloadFilter>& filter) {
    auto client = tab_->client;
    std::weak_ptr<chromeOffloadTab> weak = shared_from_this();
    subs_.push_back(client->on(
        "Fetch.requestPaused", tab_->sessionId, [weak, filter](const Json& params, const std::string&) {
          auto self = weak.lock();
          if (!self) return;
          base::spawnTask("offload request", [self, filter, params] {
            chromeFetchControl control(self->tab_);
            filter->handlePaused(self->tab_->ctx, params, control);
          });
        }));
    subs_.push_back(client->on(
        "Fetch.authRequired", tab_->sessionId, [weak, filter](const Json& params, const std::string&) {
          auto self = weak.lock();
          if (!self) return;
          filter->authCancelled.fetch_add(1);
          const std::string id = base::jsonString(params, "requestId");
          base::spawnTask("offload auth", [self, id] {
            (void)cdpCall(*self->tab_, *self->tab_->ctx, "Fetch.continueWithAuth",
                          {{"requestId", id}, {"authChallengeResponse", {{"response", "CancelAuth"}}}});
          });
        }));
    subs_.push_back(client->on(
        "Page.javascriptDialogOpening", tab_->sessionId, [weak](const Json&, const std::string&) {
          auto self = weak.lock();
          if (!self) return;
          base::spawnTask("offload dialog", [self] {
            auto limited = base::withTimeout(self->tab_->ctx, kStepLimit, base::Clock::real());
            (void)cdpCall(*self->tab_, *limited.context, "Page.handleJavaScriptDialog",
                          {{"accept", false}});
          });
        }));
    // Pop-ups and new windows of the context never live.
    subs_.push_back(client->on(
        "Target.targetCreated", "", [weak](const Json& params, const std::string&) {
          auto self = weak.lock();
          if (!self || !params.contains("targetInfo")) return;
          const Json& info = params["targetInfo"];
          if (base::jsonString(info, "type") != "page" ||
              base::jsonString(info, "browserContextId") != self->bctx_ ||
              base::jsonString(info, "targetId") == self->tab_->targetId) {
            return;
          }
          const std::string id = base::jsonString(info, "targetId");
          base::spawnTask("offload popup", [self, id] {
            auto limited = base::withTimeout(self->root_->ctx, kStepLimit, base::Clock::real());
            (void)cdpCall(*self->root_, *limited.context, "Target.closeTarget", {{"targetId", id}},
                          true);
          });
        }));
  }

  void blank(const base::ContextPtr&) override {
    auto limited = base::withTimeout(tab_->ctx, kStepLimit, base::Clock::real());
    if (!cdpCall(*tab_, *limited.context, "Page.navigate", {{"url", "about:blank"}})) return;
    while (!limited.context->done()) {
      auto state = evaluateInPage(*tab_, *limited.context,
                                  "document.location.href + ' ' + document.readyState");
      if (state && state->is_string() && *state == "about:blank complete") return;
      base::sleepFor(base::Clock::real(), *limited.context, 50ms);
    }
  }

  void close() override {
    std::call_once(once_, [this] {
      for (uint64_t id : subs_) tab_->client->off(id);
      tab_->cancel();
      if (root_ && !root_->ctx->done() && root_->client && !root_->client->closed()) {
        auto limited = base::withTimeout(root_->ctx, kStepLimit, base::Clock::real());
        (void)cdpCall(*root_, *limited.context, "Target.disposeBrowserContext",
                      {{"browserContextId", bctx_}}, true);
      }
      if (releaseProxy_) releaseProxy_();
    });
  }

  base::Result<offloadNav> navigate(const base::ContextPtr& ctx, const std::string& url,
                                    bool waitReady) override {
    auto work = workContext(tab_, ctx);
    auto nav = cdpCall(*tab_, *work->work.context, "Page.navigate", {{"url", url}});
    if (!nav) return base::fail(nav.error());
    if (nav->value("isDownload", false)) return offloadNav{url, "", true};
    if (auto err = base::jsonString(*nav, "errorText"); !err.empty()) {
      return base::fail("navigation failed: " + err);
    }
    if (waitReady) {
      for (;;) {
        auto state = evaluateInPage(*tab_, *work->work.context, "document.readyState");
        if (state && state->is_string() && (*state == "interactive" || *state == "complete")) break;
        if (!base::sleepFor(base::Clock::real(), *work->work.context, 50ms)) {
          return base::fail(work->work.context->err().value_or(base::kCanceled));
        }
      }
    }
    auto page = evaluateInPage(*tab_, *work->work.context, "[document.location.href, document.title]");
    if (!page) return base::fail(page.error());
    if (!page->is_array() || page->size() != 2) return base::fail("the page did not answer");
    return offloadNav{(*page)[0].is_string() ? (*page)[0].get<std::string>() : "",
                      (*page)[1].is_string() ? (*page)[1].get<std::string>() : "", false};
  }

  base::Result<offloadText> readPage(const base::ContextPtr& ctx, int64_t cap) override {
    auto work = workContext(tab_, ctx);
    auto page = evaluateInPage(*tab_, *work->work.context,
                               std::string("[document.location.href, document.title, ") +
                                   pageTextScript() + "]");
    if (!page) return base::fail(page.error());
    if (!page->is_array() || page->size() != 3) return base::fail("the page did not answer");
    auto text = [&](size_t i) {
      return (*page)[i].is_string() ? (*page)[i].get<std::string>() : std::string();
    };
    offloadText out{text(0), text(1), text(2)};
    if (static_cast<int64_t>(out.Text.size()) > cap) out.Text.resize(static_cast<size_t>(cap));
    return out;
  }

 private:
  TabPtr tab_;
  TabPtr root_;
  std::string bctx_;
  std::function<void()> releaseProxy_;
  std::once_flag once_;
  std::vector<uint64_t> subs_;
};

base::Error launchFailed(const std::string& prefix, const base::Error& cause) {
  return base::Error::wrap(prefix + cause.message(), cause);
}

}  // namespace

// --- The pool ---

base::Result<std::shared_ptr<offloadTab>> offloadSessions::acquire(
    const std::string& key, const std::shared_ptr<offloadFilter>& filter, const OpenFn& openFn) {
  const int most = max > 0 ? max : kDefaultMax;
  {
    std::unique_lock lock(mu_);
    if (auto it = tabs_.find(key); it != tabs_.end()) {
      it->second.busy++;
      it->second.gen++;
      it->second.timer.cancel();
      return it->second.tab;
    }
    if (static_cast<int>(tabs_.size()) >= most) return base::fail(kOffloadBusy);
  }
  auto opened = openFn(filter);
  if (!opened) return base::fail(opened.error());
  std::shared_ptr<offloadTab> spare;
  std::shared_ptr<offloadTab> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = tabs_.find(key); it != tabs_.end()) {
      it->second.busy++;
      it->second.gen++;
      it->second.timer.cancel();
      spare = *opened;
      out = it->second.tab;
    } else if (static_cast<int>(tabs_.size()) < most) {
      tabs_[key] = entry{*opened, {}, 1, 0};
      out = *opened;
    } else {
      spare = *opened;
    }
  }
  if (spare) spare->close();
  if (!out) return base::fail(kOffloadBusy);
  return out;
}

void offloadSessions::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = tabs_.find(key);
  if (it == tabs_.end()) return;
  entry& e = it->second;
  if (e.busy > 0) e.busy--;
  if (e.busy > 0) return;
  e.timer.cancel();
  const uint64_t gen = ++e.gen;
  std::weak_ptr<offloadSessions> weak = weak_from_this();
  e.timer = clock->scheduleAfter(idle > base::Duration::zero() ? idle : kDefaultIdle,
                                 [weak, key, gen] {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   base::spawnTask("offload idle",
                                                   [self, key, gen] { self->expire(key, gen); });
                                 });
}

void offloadSessions::expire(const std::string& key, uint64_t gen) {
  std::shared_ptr<offloadTab> tab;
  {
    std::lock_guard lock(mu_);
    auto it = tabs_.find(key);
    if (it == tabs_.end() || it->second.gen != gen || it->second.busy > 0) return;
    tab = it->second.tab;
    tabs_.erase(it);
  }
  tab->close();
}

void offloadSessions::drop(const std::string& key) {
  entry e;
  {
    std::lock_guard lock(mu_);
    auto it = tabs_.find(key);
    if (it == tabs_.end()) return;
    e = std::move(it->second);
    tabs_.erase(it);
  }
  e.timer.cancel();
  e.tab->close();
}

void offloadSessions::closeAll() {
  std::map<std::string, entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tabs_);
  }
  if (all.empty()) return;
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto w = std::make_shared<waiter>();
  w->left = all.size();
  for (auto& [key, e] : all) {
    e.timer.cancel();
    base::spawnTask("offload close", [w, tab = e.tab] {
      tab->close();
      std::lock_guard lock(w->mu);
      if (--w->left == 0) w->cv.notify_all();
    });
  }
  std::unique_lock lock(w->mu);
  w->cv.wait_for(lock, kCloseAllWait, [&] { return w->left == 0; });
}

std::shared_ptr<offloadFilter> offloadSessions::filterFor(browserController& controller) {
  std::lock_guard lock(mu_);
  if (!filter_) {
    filter_ = std::make_shared<offloadFilter>();
    App* app = controller.app;
    if (app) filter_->blocked = [app](const std::string& url) { return protectedPortalURL(*app, url); };
  }
  return filter_;
}

bool offloadSessions::has(const std::string& key) {
  std::lock_guard lock(mu_);
  return tabs_.contains(key);
}

size_t offloadSessions::size() {
  std::lock_guard lock(mu_);
  return tabs_.size();
}

// --- Opening a tab ---

base::Result<std::shared_ptr<offloadTab>> openChromeOffloadTab(
    browserController& controller, const std::shared_ptr<offloadFilter>& filter) {
  auto current = controller.ensureSession();
  if (!current) return base::fail(current.error());
  TabPtr root = controller.rootTab();
  if (!root || root->ctx->done() || !root->client || root->client->closed()) {
    return base::fail("the agent browser is not running");
  }
  offloadSessions& pool = *controller.offload;
  std::shared_ptr<offloadProxy> proxy;
  if (!pool.noProxy) {
    auto held = pool.proxy.acquire(filter);
    if (!held) return base::fail(launchFailed("browser_launch_failed: proxy: ", held.error()));
    proxy = *held;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<offloadSessions> weakPool = controller.offload;
  auto releaseProxy = [proxy, released, weakPool] {
    if (!proxy || released->exchange(true)) return;
    if (auto p = weakPool.lock()) p->proxy.release();
  };

  auto setup = base::withTimeout(root->ctx, kSetupLimit, base::Clock::real());
  Json contextParams = {{"disposeOnDetach", true}};
  if (proxy) {
    contextParams["proxyServer"] = proxy->URL();
    // Loopback goes through the proxy too, which refuses it.
    contextParams["proxyBypassList"] = "<-loopback>";
  }
  auto made = cdpCall(*root, *setup.context, "Target.createBrowserContext", contextParams, true);
  if (!made) {
    releaseProxy();
    return base::fail(launchFailed("browser_launch_failed: ", made.error()));
  }
  const std::string bctx = base::jsonString(*made, "browserContextId");
  auto dispose = [&] {
    auto limited = base::withTimeout(root->ctx, kStepLimit, base::Clock::real());
    (void)cdpCall(*root, *limited.context, "Target.disposeBrowserContext",
                  {{"browserContextId", bctx}}, true);
  };
  auto target = cdpCall(*root, *setup.context, "Target.createTarget",
                        {{"url", "about:blank"}, {"browserContextId", bctx}, {"newWindow", true}},
                        true);
  if (!target) {
    dispose();
    releaseProxy();
    return base::fail(launchFailed("browser_launch_failed: ", target.error()));
  }
  auto attached = openTabContext(root, base::jsonString(*target, "targetId"), 5s);
  if (!attached) {
    dispose();
    releaseProxy();
    return base::fail(launchFailed("browser_launch_failed: ", attached.error()));
  }
  auto tab = std::make_shared<chromeOffloadTab>(*attached, root, bctx, releaseProxy);
  tab->listen(filter);

  const TabPtr& page = *attached;
  auto step = [&](const char* method, Json params, bool browserLevel = false) -> base::Status {
    auto done = cdpCall(browserLevel ? *root : *page, *setup.context, method, std::move(params),
                        browserLevel);
    if (!done) return base::fail(done.error());
    return {};
  };
  base::Status ok = {};
  if (!pool.noFetch) ok = step("Fetch.enable", {{"handleAuthRequests", true}});
  if (ok) ok = step("Page.enable", Json::object());
  if (ok) ok = step("Network.setCacheDisabled", {{"cacheDisabled", true}});
  if (ok) {
    ok = step("Page.addScriptToEvaluateOnNewDocument",
              {{"source", "window.print=function print(){};"}});
  }
  // WebRTC would reach the network around the proxy: gone before any page script.
  if (ok) ok = step("Page.addScriptToEvaluateOnNewDocument", {{"source", kOffloadNoRTCScript}});
  if (ok) ok = step("Target.setDiscoverTargets", {{"discover", true}}, true);
  if (ok) {
    for (const char* name : kDeniedPermissions) {
      (void)step("Browser.setPermission",
                 {{"permission", {{"name", name}}}, {"setting", "denied"}, {"browserContextId", bctx}},
                 true);
    }
    ok = step("Browser.setDownloadBehavior", {{"behavior", "deny"}, {"browserContextId", bctx}},
              true);
  }
  if (!ok) {
    tab->close();
    return base::fail(launchFailed("browser_launch_failed: ", ok.error()));
  }
  return tab;
}

Json offloadOpenErr(const base::Error& err) {
  if (err.is(kOffloadBusy)) {
    return browserRefusal("offload_busy",
                          "Too many offloaded conversations are browsing on this computer.");
  }
  if (err.is(kChromeNotFound) || err.is(kInterfaceProtected)) return sessionErr(err);
  return browserRefusal("browser_disconnected", err.message());
}

// --- The commands ---

Json runOffload(browserController& controller, const std::string& action, const Json& cmd) {
  offloadSessions& pool = *controller.offload;
  auto filter = pool.filterFor(controller);
  const auto who = permissions::requesterFromCmd(cmd);
  const std::string key = who.AgentSlug + std::string(1, '\0') + who.ConversationID;
  offloadSessions::OpenFn openFn = pool.open;
  if (!openFn) {
    openFn = [&controller](const std::shared_ptr<offloadFilter>& f) {
      return openChromeOffloadTab(controller, f);
    };
  }
  struct releaser {
    offloadSessions& pool;
    const std::string& key;
    ~releaser() { pool.release(key); }
  };
  base::Clock& clock = base::Clock::real();

  if (action == "local_browser_navigate") {
    const std::string url = commandString(cmd, "url");
    if (url.empty()) return browserRefusal("bad_request", "navigate requires url");
    if (controller.app && protectedPortalURL(*controller.app, url)) {
      return sessionErr(kInterfaceProtected);
    }
    if (auto [allowed, reason] = filter->check(base::background(), url, true); !allowed) {
      return browserRefusal("url_not_allowed",
                            "The offload lane opens public web pages only (" + reason + ").");
    }
    auto tab = pool.acquire(key, filter, openFn);
    if (!tab) return offloadOpenErr(tab.error());
    releaser held{pool, key};
    auto limited = base::withTimeout(base::background(), commandSeconds(cmd, "timeout_s", 45s), clock);
    bool waitReady = true;
    if (cmd.contains("wait_ready") && cmd["wait_ready"].is_boolean()) {
      waitReady = cmd["wait_ready"].get<bool>();
    }
    const int64_t refusedBefore = filter->refused.load();
    auto nav = (*tab)->navigate(limited.context, url, waitReady);
    if (!nav) {
      if (filter->refused.load() != refusedBefore) {
        (*tab)->blank(limited.context);
        return browserRefusal("url_not_allowed",
                              "The page asked for an address the offload lane does not open.");
      }
      pool.drop(key);
      return browserRefusal("navigate_timeout", nav.error().message());
    }
    if (nav->Download) return {{"ok", true}, {"download", true}, {"url", url}};
    if (filter->check(limited.context, nav->URL, true).first) {
      return {{"ok", true}, {"url", nav->URL}, {"title", nav->Title}};
    }
    (*tab)->blank(limited.context);
    if (filter->refused.load() == refusedBefore && nav->URL.starts_with("chrome-error:")) {
      return browserRefusal("navigate_failed", "The page did not load.");
    }
    return browserRefusal("url_not_allowed",
                          "The page ended up somewhere the offload lane does not open.");
  }

  if (action == "local_browser_read_page") {
    int64_t cap = 20000;
    if (cmd.contains("max_chars") && cmd["max_chars"].is_number()) {
      const double v = cmd["max_chars"].get<double>();
      if (v > 0) cap = static_cast<int64_t>(std::floor(std::min(v, 9e18)));
    }
    if (!pool.has(key)) {
      return browserRefusal("no_page", "No page is open in the offload lane for this conversation.");
    }
    auto tab = pool.acquire(key, filter, openFn);
    if (!tab) return offloadOpenErr(tab.error());
    releaser held{pool, key};
    auto limited = base::withTimeout(base::background(), commandSeconds(cmd, "timeout_s", 30s), clock);
    auto read = (*tab)->readPage(limited.context, cap);
    if (!read) {
      pool.drop(key);
      return browserRefusal("browser_disconnected", read.error().message());
    }
    if (!filter->check(limited.context, read->URL, true).first) {
      return browserRefusal("url_not_allowed", "The page is not one the offload lane serves.");
    }
    return {{"ok", true}, {"url", read->URL}, {"title", read->Title}, {"text", read->Text}};
  }

  return browserRefusal("offload_unsupported_action",
                        action + " is not available in the offload lane.");
}

}  // namespace rizodiv::browser
