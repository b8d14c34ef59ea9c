#include "rizodiv/app.h"

#include "base/log.h"
#include "base/task_runner.h"
#include "internal/deployment/deployment.h"
#include "platform/display.h"
#include "platform/notifier.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/locked_signin.h"
#include "rizodiv/account/portal_extras.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app_log.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/config.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_platform.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/localrt/ollama_models.h"
#include "rizodiv/permissions/external_agents.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grants.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/rate_limiter.h"
#include "rizodiv/retention.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/start_notice.h"
#include "rizodiv/tray.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/updater.h"
#include "rizodiv/vault/vault.h"

namespace rizodiv {

App::App(base::Clock& c) : lastCommandFinished(c.now()), clock(&c) {}

App::~App() = default;

std::shared_ptr<App> NewApp() { return NewApp(base::Clock::real()); }

std::shared_ptr<App> NewApp(base::Clock& clock) {
  auto limiter = std::make_unique<permissions::rateLimiter>(
      clock, std::chrono::seconds(60), 60, std::chrono::hours(1), int64_t{104857600});
  auto overrides = std::make_shared<permissions::overrideState>(clock);
  auto browser = std::make_shared<browser::browserController>();
  auto local = std::make_shared<localrt::localNimbrook>(
      localrt::defaultLocalRuntimeDir(), localrt::defaultLocalHome(), localrt::kBundlePublicKeyHex);
  auto sync = std::make_shared<localrt::localSyncer>();
  auto models = std::make_shared<localrt::modelPuller>();
  // The redial and local-lane wake signals are members; they exist with `App`.
  auto portal = std::make_shared<account::portalWatch>();

  auto app = std::make_shared<App>(clock);
  app->limiter = std::move(limiter);
  app->overrides = std::move(overrides);
  app->browser = std::move(browser);
  app->local = std::move(local);
  app->sync = std::move(sync);
  app->models = std::move(models);
  app->portal = std::move(portal);
  app->localHTTP = std::make_unique<localrt::localHTTPState>();
  app->access = std::make_unique<permissions::accessLedger>();
  app->contactShares = std::make_unique<permissions::contactShareState>();
  app->historyConsent = std::make_unique<account::chatHistoryConsent>();
  app->browserOpenConsent = std::make_unique<browser::browserOpenConsent>();
  app->browserPrompt = std::make_shared<permissions::browserPromptState>();
  app->browser->app = app.get();

  auto grants = std::make_shared<permissions::grantPromptState>();
  App* raw = app.get();
  grants->uiEvent = [raw](const std::string& name, const nlohmann::ordered_json& payload) {
    if (auto ctx = raw->windowContext()) ctx->frontend->emitEvent(name, payload);
  };
  grants->notify = [raw](const std::string& title, const std::string& body) {
    permissions::notifyMac(*raw, title, body);
  };
  app->grants = std::move(grants);

  // The window host's browser draws the program's own windows, which no picture shows.
  app->rizodiv = screen::newRizodivController(raw, screen::newOperator([raw] {
    auto ctx = raw->windowContext();
    return ctx && ctx->frontend ? ctx->frontend->windowProcesses() : std::vector<uint32_t>{};
  }));

  app->apps = apps::newAppsRuntime(raw);
  std::weak_ptr<apps::appsRuntime> appsWeak = app->apps;
  app->portOwner = [appsWeak](int port) {
    auto rt = appsWeak.lock();
    return rt && rt->ownsPort(port);
  };
  return app;
}

bool App::hasWindowContext() { return windowContext() != nullptr; }

webhost::RuntimeContextPtr App::windowContext() {
  std::lock_guard lock(mu);
  return ctx;
}

std::shared_ptr<permissions::grantPromptState> App::ensureGrants() {
  std::lock_guard lock(mu);
  if (!grants) grants = std::make_shared<permissions::grantPromptState>();
  return grants;
}

void App::startup(const webhost::RuntimeContextPtr& runtime) {
  {
    std::lock_guard lock(mu);
    ctx = runtime;
  }
  const base::ContextPtr& startCtx = runtime->ctx;

  loadConfig(*this);
  // Before any lane is open: no command may see a half-finished write or patch.
  files::settleSharedFolders(*this);
  // Empty cgroup leaves of commands, Codex servers and the local runtime of a run
  // that was killed.
  if (const size_t removed = files::removeLeftoverLeaves()) {
    base::logf("startup: removed %d cgroup leaves left by an earlier run", removed);
  }

  auto [storedServer, storedToken] = account::serverAndToken(*this);
  if (!storedToken.empty()) {
    std::lock_guard lock(mu);
    account::takeUpStoredCloudWebLocked(*this, storedServer);
  }

  installTray(*this);
  startUpdater(*this, startCtx);
  localrt::startLocalPlatform(*this, startCtx);
  permissions::setLocalAgentAudienceLookup(
      [this](const std::string& slug) { return localrt::localAgentAudience(*this, slug); });
  permissions::setNoticeOpener(
      [this](const std::string& path) { account::openClickedNotice(*this, path); });

  base::spawnTask("portal-watch", [this, startCtx] { account::watchPortal(*this, startCtx); });
  base::spawnTask("browser-session-sweeper", [this, startCtx] { browserSessionSweeper(startCtx); });
  base::spawnTask("override-sweeper", [this, startCtx] { overrideSweeper(startCtx); });
  base::spawnTask("retention-sweeper", [this, startCtx] { retentionSweeper(*this, startCtx); });

  std::string stored;
  {
    std::lock_guard lock(mu);
    stored = server;
  }
  std::string canonical = deployment::Current().NormalizeServer(stored);
  if (stored != canonical) {
    base::logf("startup: migrating server URL %q -> %q", stored, canonical);
    auto endBracket = account::beginSyncAccountChange(*this, /*reset=*/true);
    {
      std::lock_guard lock(mu);
      server = canonical;
    }
    saveConfig(*this);
    endBracket.end();
  }

  std::string kind = account::migrateStoredSession(*this);

  permissions::loadSavedGrants(*this);
  permissions::loadPendingGrant(*this, permissions::pendingGrantPath());

  apps->start(startCtx);
  vault::startVault(*this, startCtx);

  std::string snapServer, snapAgent;
  size_t snapFolders = 0;
  // A token that was never given is none, not an invalid one.
  std::string loggedKind = kind;
  {
    std::lock_guard lock(mu);
    snapServer = server;
    snapAgent = agent;
    snapFolders = folders.size();
    if (token.empty() && !tokenLocked) loggedKind = "none";
  }
  base::logf("startup: server=%q agent=%q folders=%d tokenKind=%s", snapServer, snapAgent,
             snapFolders, loggedKind);
  tellHowItStarted(runtime, kind);

  if (account::opensCloudLane(kind)) {
    base::logf("startup: auto-starting tunnel");
    base::spawnTask("tunnel-autostart", [this, startCtx] {
      // The delay lets a page that subscribes to events first see the status change.
      if (base::sleepFor(*clock, *startCtx, kTunnelAutoStartDelay)) startTunnel(*this);
    });
  } else {
    base::logf("startup: not auto-starting (tokenKind=%s agent=%t folders=%d)", loggedKind,
               !snapAgent.empty(), snapFolders);
    bool locked = false;
    {
      std::lock_guard lock(mu);
      locked = tokenLocked;
    }
    if (locked) {
      base::spawnTask("locked-sign-in",
                      [this, startCtx] { account::waitForLockedSignIn(*this, startCtx); });
    }
  }
}

void App::tellHowItStarted(const webhost::RuntimeContextPtr& runtime, const std::string& kind) {
  startState state;
  if (auto host = runtime->frontend.use(); host.get() != nullptr) {
    state.window = host->showsWindow();
  }
  {
    std::lock_guard lock(mu);
    state.signedIn = kind != account::kTokenInvalid || tokenLocked;
  }
  // Asked again only when the window host's answer is older than it is kept.
  state.displayAnswers = !state.window && platform::displayAnswers();
  const std::string bus = platform::sessionBusAddress();
  state.sessionBus =
      !bus.empty() && !bus.starts_with("autolaunch:") && bus != platform::kNoSessionBus;
  state.configPath = configPath();
  if (base::logFileAttached()) state.logPath = appLogPath();
  base::releaseStderr(startNotice(state));
}

void App::browserSessionSweeper(const base::ContextPtr& sweepCtx) {
  base::Ticker ticker(*clock, kSweepPeriod);
  while (ticker.wait(*sweepCtx)) {
    if (browser && !browser::browserGrantActive(*this)) browser->Close();
  }
  if (browser) browser->Close();
  ticker.stop();
}

void App::overrideSweeper(const base::ContextPtr& sweepCtx) {
  base::Ticker ticker(*clock, kSweepPeriod);
  while (ticker.wait(*sweepCtx)) sweepOverrides();
  ticker.stop();
}

void App::countBlocked() {
  std::lock_guard lock(mu);
  ++blockedCount;
}

std::vector<std::string> App::sweepOverrides() {
  if (!overrides) return {};
  auto removed = overrides->sweep(clock->now());
  for (const auto& kind : removed) addLogFullThumbWho(*this, "grant_expired", kind, "ok", "");
  if (!removed.empty()) permissions::emitOverridesEvent(*this);
  return removed;
}

void App::shutdown(const webhost::RuntimeContextPtr& runtime) {
  (void)runtime;
  browser::CancelBrowserGestures(*this, "app_quit");

  std::shared_ptr<vault::vault> v;
  std::shared_ptr<appUpdater> u;
  {
    std::lock_guard lock(mu);
    v = vault;
    u = updater;
  }
  if (v) {
    v->lockAll("app_quit");
    v->flushLastUsed(v->now ? v->now() : clock->now(), /*force=*/true);
  }
  closeLocalLane(*this);
  if (u && u->cancel) u->cancel();
  if (rizodiv) rizodiv->teardown("app_quit", false);
  // The in-window view's loopback server would otherwise serve until exit and
  // hold the program's end back.
  std::shared_ptr<screen::localScreencast> view;
  {
    std::lock_guard lock(mu);
    view = std::move(localView);
  }
  view.reset();
  if (apps) apps->stopAll(kStopAppsGrace);
  if (browser) browser->Close();
  Disconnect(*this);
  permissions::setLocalAgentAudienceLookup(nullptr);
  permissions::setNoticeOpener(nullptr);
  if (local) local->Release();
  removeTray(*this);
}

void App::Quit() {
  browser::CancelBrowserGestures(*this, "app_quit");
  closeLocalLane(*this);
  if (browser) browser->Close();
  Disconnect(*this);
  if (auto c = windowContext()) c->frontend->quit();
}

void App::bringToFront() {
  if (auto c = windowContext()) {
    c->frontend->unminimise();
    c->frontend->show();
  }
}

void App::HideWindow() {
  if (auto c = windowContext()) c->frontend->hide();
}

void App::OpenURL(const std::string& url) {
  if (auto c = windowContext()) {
    if (auto r = c->frontend->openURL(url); !r) base::logf("OpenURL: %v", r.error());
  }
}

}  // namespace rizodiv
