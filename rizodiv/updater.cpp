#include "rizodiv/updater.h"

#include <shared_mutex>

#include "base/file_status.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/task_runner.h"
#include "internal/autoupdate/handoff.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/build_info.h"
#include "rizodiv/config.h"
#include "rizodiv/entry.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/ui_events.h"

namespace rizodiv {
namespace {

constexpr char kStatusEvent[] = "update:status";
constexpr char kConfirmFlag[] = "--update-confirm";
constexpr char kReleasePrefix[] = "release-";
constexpr char kHealthy[] = "healthy";
// A release waits this long after it became ready before it installs by itself,
// and the computer must have been without commands this long.
constexpr auto kSettleTime = std::chrono::seconds(60);

std::shared_ptr<appUpdater> updaterOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.updater;
}

void emit(App& app) {
  if (app.hasWindowContext()) emitUI(app, kStatusEvent, updateStatusJson(GetUpdateStatus(app)));
}

void setState(App& app, appUpdater& u, const std::string& state, const base::Status& err) {
  {
    std::lock_guard lock(u.mu);
    u.status.state = state;
    u.status.error = err ? "" : err.error().message();
  }
  emit(app);
  if (!err) base::logf("updater: %s: %v", state, err.error());
}

// The check of a feed; this build reads none.
void checkFor(appUpdater& u) { std::unique_lock op(u.operation, std::try_to_lock); }

// The update helper's hand-off as the updater uses it.
class helperHandoff final : public updateHandoff {
 public:
  explicit helperHandoff(std::shared_ptr<autoupdate::HelperHandoff> h) : h_(std::move(h)) {}
  bool Commit() override { return h_->Commit(); }
  void Abort() override { h_->Abort(); }

 private:
  std::shared_ptr<autoupdate::HelperHandoff> h_;
};

bool heldKindBlocksUpdate(const std::string& kind) {
  if (kind == "shell_access" || kind == "vault_use") return true;
  return kind.starts_with("app:") && apps::isAppSlug(std::string_view(kind).substr(4));
}

}  // namespace

nlohmann::ordered_json updateStatusJson(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["enabled"] = s.enabled;
  j["currentVersion"] = s.currentVersion;
  j["availableVersion"] = s.availableVersion;
  j["state"] = s.state;
  if (!s.error.empty()) j["error"] = s.error;
  j["ready"] = s.ready;
  if (!s.checkedAt.empty()) j["checkedAt"] = s.checkedAt;
  return j;
}

void startUpdater(App& app, const base::ContextPtr& ctx) {
  auto [updaterCtx, cancel] = base::withCancel(ctx);
  auto u = std::make_shared<appUpdater>();
  u->app = &app;
  u->ctx = updaterCtx;
  u->cancel = [cancel] { cancel(); };
  u->status.currentVersion = std::string(buildVersion());
  u->startHelper = [](const base::ContextPtr& installCtx,
                      const std::string& workDir) -> base::Result<std::unique_ptr<updateHandoff>> {
    auto exe = appExecutable();
    if (!exe) return base::fail(exe.error());
    auto started =
        autoupdate::startHelperContext(installCtx, workDir, std::string(buildVersion()), *exe,
                                       autoupdate::Target, autoupdate::prepareHelperContext);
    if (!started) return base::fail(started.error());
    return std::make_unique<helperHandoff>(std::move(*started));
  };
  App* a = &app;
  u->quit = [a] {
    if (auto c = a->windowContext()) c->frontend->quit();
  };
  std::lock_guard lock(app.mu);
  app.updater = u;
}

UpdateStatus GetUpdateStatus(App& app) {
  bool enabled;
  std::shared_ptr<appUpdater> u;
  {
    std::lock_guard lock(app.mu);
    enabled = app.autoUpdate;
    u = app.updater;
  }
  UpdateStatus s;
  if (u) {
    std::lock_guard lock(u->mu);
    s = u->status;
  } else {
    s.currentVersion = std::string(buildVersion());
  }
  s.enabled = enabled;
  return s;
}

UpdateStatus SetAutoUpdate(App& app, bool on) {
  std::shared_ptr<appUpdater> u;
  {
    std::lock_guard lock(app.mu);
    app.autoUpdate = on;
    u = app.updater;
    if (!on && u) {
      std::lock_guard inner(u->mu);
      u->manualPending = false;
      if (u->installAutomatic && u->installCancel) u->installCancel();
    }
  }
  saveConfig(app);
  if (on && u) base::spawnTask("update-check", [u] { checkFor(*u); });
  return GetUpdateStatus(app);
}

UpdateStatus CheckForUpdates(App& app) { return GetUpdateStatus(app); }

UpdateStatus InstallUpdate(App& app) {
  App* a = &app;
  base::spawnTask("update-install", [a] { tryInstall(*a, /*manual=*/true); });
  return GetUpdateStatus(app);
}

void tryInstall(App& app, bool manual) {
  auto u = updaterOf(app);
  if (!u) return;
  std::unique_lock op(u->operation, std::try_to_lock);
  if (!op.owns_lock() || u->ctx->done()) return;

  bool pending, ready;
  base::TimePoint readyAt;
  std::string workDir, version, state;
  {
    std::lock_guard lock(u->mu);
    if (manual) u->manualPending = true;
    pending = manual || u->manualPending;
    readyAt = u->readyAt;
    workDir = u->workDir;
    version = u->status.availableVersion;
    state = u->status.state;
    ready = u->status.ready;
  }
  if (!ready) return;
  if (!pending) {
    bool autoOn;
    {
      std::lock_guard lock(app.mu);
      autoOn = app.autoUpdate;
    }
    if (!autoOn || app.clock->now() - readyAt < kSettleTime ||
        (state != "ready" && state != "waiting")) {
      return;
    }
  }

  std::unique_lock gate(app.updateGate, std::try_to_lock);
  if (!gate.owns_lock()) return setState(app, *u, "waiting", {});
  {
    std::lock_guard lock(app.mu);
    if (app.installingUpdate) return;
  }
  if (!updateIdle(app, app.clock->now())) return setState(app, *u, "waiting", {});

  auto [installCtx, cancelInstall] = base::withCancel(u->ctx);
  {
    std::lock_guard lock(u->mu);
    u->installCancel = [cancelInstall] { cancelInstall(); };
    u->installAutomatic = !pending;
  }
  struct Clear {
    appUpdater& u;
    std::function<void()> cancel;
    ~Clear() {
      cancel();
      std::lock_guard lock(u.mu);
      u.installCancel = nullptr;
      u.installAutomatic = false;
    }
  } clear{*u, [cancelInstall] { cancelInstall(); }};
  {
    std::lock_guard lock(app.mu);
    if (!pending && !app.autoUpdate) cancelInstall();
  }
  if (installCtx->done()) return;

  setState(app, *u, "installing", {});
  auto handoff = u->startHelper(installCtx, workDir);
  if (!handoff) {
    {
      std::lock_guard lock(u->mu);
      u->manualPending = false;
      if (!installCtx->done()) u->status.ready = false;
    }
    if (installCtx->done()) return setState(app, *u, "ready", {});
    return setState(app, *u, "error", base::fail(handoff.error()));
  }
  bool committed = false;
  {
    std::lock_guard lock(app.mu);
    bool keep = installCtx->done() || (!pending && !app.autoUpdate);
    if (!keep) committed = (*handoff)->Commit();
    if (committed) app.installingUpdate = true;
  }
  if (!committed) {
    (*handoff)->Abort();
    return setState(app, *u, "ready", {});
  }
  base::logf("updater: installing verified version %s", version);
  if (u->quit) u->quit();
}

bool updateIdle(App& app, base::TimePoint now) {
  {
    std::lock_guard lock(app.mu);
    if (now - app.lastCommandFinished < kSettleTime) return false;
  }
  if (app.rizodiv) {
    std::string state = app.rizodiv->state();
    if (!app.rizodiv->owner().empty() || state == "active" || state == "paused") return false;
  }
  if (app.overrides) {
    for (const auto& [kind, expiry] : app.overrides->active()) {
      if (expiry > now && heldKindBlocksUpdate(kind)) return false;
    }
  }
  if (app.grants) {
    std::lock_guard lock(app.grants->mu);
    if (app.grants->pending) return false;
  }
  if (app.browserPrompt) {
    std::lock_guard lock(app.browserPrompt->mu);
    if (app.browserPrompt->pending) return false;
  }
  return true;
}

std::string updateRoot() { return base::joinPath(base::dirName(configPath()), "updates"); }

void confirmUpdatedStartup(App& app, const std::vector<std::string>& args,
                           const std::string& root) {
  (void)app;
  if (args.size() != 2 || args[0] != kConfirmFlag) return;
  std::string path = deployment::cleanPath(args[1]);
  std::string cleanRoot = deployment::cleanPath(root);
  if (!path.starts_with('/') || !cleanRoot.starts_with('/')) return;
  if (!path.starts_with(cleanRoot + "/")) return;
  std::string rel = path.substr(cleanRoot.size() + 1);
  if (!rel.starts_with(kReleasePrefix) || base::baseName(path) != kHealthy ||
      base::dirName(base::dirName(path)) != cleanRoot) {
    return;
  }
  if (auto r = base::writeFileAtomic(path, buildVersion(), 0600); !r) {
    base::logf("updater: startup confirmation failed: %v", r.error());
  }
}

}  // namespace rizodiv
