// The portal target and its watch.
#include <algorithm>
#include <mutex>
#include <optional>

#include "base/go_format.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/service_api.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/webhost/frontend.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::account {
namespace {

constexpr auto kWatchTick = std::chrono::milliseconds(500);
constexpr auto kPeriodOffline = std::chrono::seconds(5);
constexpr auto kPeriodOnline = std::chrono::seconds(15);
constexpr auto kPeriodPushed = std::chrono::seconds(300);
constexpr auto kSecondLook = std::chrono::seconds(3);
constexpr int kMissesBeforeLeaving = 2;

std::string trimmedServer(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

bool localRuntimeUp(App& app) {
  std::shared_ptr<localrt::localNimbrook> runtime;
  {
    std::lock_guard lock(app.mu);
    runtime = app.local;
  }
  return runtime && runtime->state() == "running";
}

// The origins whose pages may use the microphone: the configured service's (the cloud
// portal is served from it) and the local runtime's protected one.
std::vector<std::string> mediaOrigins(App& app) {
  std::lock_guard lock(app.mu);
  std::vector<std::string> origins;
  if (!app.server.empty()) origins.push_back(app.server);
  if (!app.protectedLocalOrigin.empty()) origins.push_back(app.protectedLocalOrigin);
  return origins;
}

base::ContextPtr portalContext(App& app) {
  std::lock_guard lock(app.mu);
  return app.ctx && app.ctx->ctx ? app.ctx->ctx : base::background();
}

}  // namespace

bool operator==(const PortalTargetView& a, const PortalTargetView& b) {
  return a.mode == b.mode && a.cloudUrl == b.cloudUrl && a.reason == b.reason &&
         a.online == b.online && a.policy == b.policy;
}

nlohmann::ordered_json toJson(const PortalTargetView& view) {
  return {{"mode", view.mode},
          {"cloudUrl", view.cloudUrl},
          {"reason", view.reason},
          {"online", view.online},
          {"policy", toJson(view.policy)}};
}

PortalTargetView portalWatch::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

base::TimePoint portalWatch::checked() const {
  std::lock_guard lock(mu_);
  return checked_;
}

void portalWatch::forget() {
  std::lock_guard lock(mu_);
  checked_ = {};
}

bool cspAllowsAppFrame(const std::vector<std::string>& policies) {
  for (const auto& policy : policies) {
    std::string_view rest = policy;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      const std::string_view directive = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto fields = base::splitFields(directive);
      if (fields.empty() || !base::equalFold(fields[0], "frame-ancestors")) continue;
      // Only the page's own origin counts: "*" or a scheme source would let
      // anyone frame the portal, which the service does not mean for this app.
      if (std::find(fields.begin() + 1, fields.end(), webhost::kStartOrigin) != fields.end()) {
        return true;
      }
    }
  }
  return false;
}

std::pair<bool, bool> cloudFramable(const base::ContextPtr& ctx, const std::string& server) {
  const std::string base = trimmedServer(server);
  if (base.empty()) return {false, false};
  base::HttpRequest request;
  request.url = base + std::string(service::kPortal);
  request.headers = {{"User-Agent", "NimbrookRizodiv/portal-check"}};
  request.timeout = std::chrono::seconds(5);
  // Only the status and the framing policy count: a large or slow page must
  // not make the portal look offline.
  request.headersOnly = true;
  request.proxy = base::ProxyMode::kFromEnvironment;
  request.cancel = ctx.get();
  auto response = base::httpDo(request);
  if (!response || response->status >= 500) return {false, false};
  std::vector<std::string> policies;
  for (const auto& [name, value] : response->headers) {
    if (base::equalFold(name, "Content-Security-Policy")) policies.push_back(value);
  }
  return {true, cspAllowsAppFrame(policies)};
}

PortalTargetView decidePortal(bool signedIn, bool answered, bool framable, bool localUp,
                              const std::string& server) {
  PortalTargetView v;
  v.online = answered;
  if (signedIn && answered && framable) {
    v.mode = "cloud";
    v.cloudUrl = trimmedServer(server) + "/app/dashboard";
    v.reason.clear();
    v.online = true;
    return v;
  }
  if (!localUp) {
    v.mode = "none";
    v.reason = !signedIn ? "signed_out" : !answered ? "offline" : "unframable";
    return v;
  }
  if (signedIn) {
    v.mode = "local";
    v.reason = !answered ? "offline" : "unframable";
    return v;
  }
  v.mode = "none";
  v.reason = "signed_out";
  return v;
}

bool cloudSocketUp(App& app) {
  std::lock_guard lock(app.mu);
  return app.conn && app.cloudAcked;
}

bool revokePushed(App& app) {
  std::lock_guard lock(app.mu);
  return app.conn && app.cloudAcked && app.revokeHangup;
}

std::string localPortalURL(App& app) {
  std::lock_guard lock(app.mu);
  return app.protectedLocalOrigin;
}

base::Duration portalPeriod(App& app, const PortalTargetView& target) {
  if (!target.online) return kPeriodOffline;
  if (revokePushed(app) && target.policy.error.empty()) return kPeriodPushed;
  return kPeriodOnline;
}

PortalTargetView checkPortal(App& app, const base::ContextPtr& ctx) {
  std::shared_ptr<portalWatch> watch;
  {
    std::lock_guard lock(app.mu);
    watch = app.portal;
  }
  uint64_t number = 0;
  if (watch) {
    std::lock_guard lock(watch->mu_);
    number = ++watch->looks_;
  }
  const WebsitePolicyView policy = refreshWebsitePolicy(app, ctx);
  auto [server, token] = serverAndToken(app);
  auto [answered, framable] = cloudFramable(ctx, server);
  const bool localUp = localRuntimeUp(app);
  bool forced = false;
  {
    std::lock_guard lock(app.mu);
    forced = app.forceOffline;
  }
  const bool signedIn = !token.empty();
  PortalTargetView next = decidePortal(signedIn, answered, framable, localUp, server);
  if (forced && signedIn && localUp) {
    next.mode = "local";
    next.reason = "forced";
    next.cloudUrl.clear();
  }
  // The website gate: installation rights are enforced by the cloud, so no local
  // portal is ever shown.
  if (!(policy.allowed && policy.approvalStatus == "approved") || next.mode == "local") {
    next.mode = "none";
    next.reason = "website_approval";
    next.cloudUrl.clear();
  }
  next.policy = policy;
  if (next.online) base::spawnTask("cloud web renewal", [&app] { keepCloudWebFresh(app); });
  if (!watch) return next;

  PortalTargetView stored;
  bool changed = false;
  bool secondLook = false;
  bool firstAnswer = false;
  {
    std::lock_guard lock(watch->mu_);
    if (number < watch->answered_) return watch->target_;
    firstAnswer = watch->answered_ == 0;
    watch->answered_ = number;
    const PortalTargetView before = watch->target_;
    if (before.mode == "cloud" && next.mode == "none" && next.reason != "website_approval" &&
        ++watch->misses_ < kMissesBeforeLeaving) {
      watch->checked_ = app.clock->now();
      secondLook = true;
    } else {
      watch->misses_ = 0;
      watch->target_ = next;
      watch->checked_ = app.clock->now();
    }
    stored = watch->target_;
    changed = !(stored == before);
  }
  if (secondLook) {
    base::logf("portal: the cloud did not answer (reason %q); looking again before leaving it",
               next.reason);
    auto appCtx = portalContext(app);
    base::spawnTask("portal second look", [&app, watch, appCtx] {
      if (base::sleepFor(*app.clock, *appCtx, kSecondLook)) watch->wake.post();
    });
    return stored;
  }
  if (changed) {
    base::logf("portal: the window now shows %s (reason %q, online %v, forced %v, local up %v)",
               stored.mode, stored.reason, stored.online, forced, localUp);
    // The redial cuts a lane's dial or backoff short once the service is back.
    // The first answer of a run comes while the lane may be making its first
    // dial, with the service already up: cutting that short would drop the very
    // connection it is about to open, so then it redials only a lane that is not
    // dialling (one that waits to retry, or one connected already).
    bool dialling = false;
    if (firstAnswer) {
      std::lock_guard lock(app.mu);
      dialling = app.tunnelDialling;
    }
    if (stored.online && !dialling) app.tunnelRedial.post();
    emitUI(app, "portal:target", toJson(stored));
    std::shared_ptr<localrt::localSyncer> syncer;
    {
      std::lock_guard lock(app.mu);
      syncer = app.sync;
    }
    if (syncer) syncer->wake.post();
  }
  return stored;
}

PortalTargetView PortalTarget(App& app) {
  std::shared_ptr<portalWatch> watch;
  {
    std::lock_guard lock(app.mu);
    watch = app.portal;
  }
  if (watch) {
    const base::TimePoint checked = watch->checked();
    const PortalTargetView stored = watch->target();
    const base::Duration fresh = std::max<base::Duration>(kPeriodOnline, portalPeriod(app, stored));
    if (checked != base::TimePoint{} && app.clock->now() - checked < fresh) return stored;
  }
  return checkPortal(app, portalContext(app));
}

PortalTargetView RecheckPortal(App& app) { return checkPortal(app, portalContext(app)); }

void watchPortal(App& app, const base::ContextPtr& ctx) {
  std::shared_ptr<portalWatch> watch;
  {
    std::lock_guard lock(app.mu);
    watch = app.portal;
  }
  // The window's microphone grant follows the portal origins, so a change of server
  // or of the local runtime's origin moves it.
  std::optional<std::vector<std::string>> granted;
  // When the portal was last checked; none yet while `checked` is false.
  bool checked = false;
  base::TimePoint lastCheck{};
  for (;;) {
    auto origins = mediaOrigins(app);
    if (origins != granted) {
      if (auto window = app.windowContext(); window && window->frontend) {
        window->frontend->setMediaOrigins(origins);
        granted = std::move(origins);
      }
    }
    if (watch) {
      const base::TimePoint now = app.clock->now();
      if (!checked || now - lastCheck >= portalPeriod(app, watch->target())) {
        checkPortal(app, ctx);
        lastCheck = app.clock->now();
        checked = true;
      }
      auto woke = watch->wake.waitFor(*ctx, *app.clock, kWatchTick);
      if (woke == base::WakeSignal::WaitResult::kContextDone) return;
      if (woke == base::WakeSignal::WaitResult::kWoken) checked = false;
    } else if (!base::sleepFor(*app.clock, *ctx, kWatchTick)) {
      return;
    }
  }
}

}  // namespace rizodiv::account
