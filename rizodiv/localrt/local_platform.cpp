#include "rizodiv/localrt/local_platform.h"

#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/wake_signal.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/local_lane.h"
#include "rizodiv/localrt/runtime_contract.h"
#include "rizodiv/localrt/sync_pg.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::localrt {
namespace {

constexpr int64_t kMiB = 1048576;
// One deadline each for connecting and asking.
constexpr base::Duration kConversationQueryTime = std::chrono::seconds(3);
constexpr base::Duration kAudienceQueryTime = std::chrono::seconds(2);

std::string errorText(const base::Status& status) {
  return status ? "" : status.error().message();
}

// Stores one setting, saves the configuration and wakes the sync loop.
template <class T>
void storeAndWake(App& app, T App::*field, T value) {
  std::shared_ptr<localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    app.*field = value;
    syncer = app.sync;
  }
  saveConfig(app);
  if (syncer) syncer->wake.post();
}

void wakeSync(App& app) {
  std::shared_ptr<localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    syncer = app.sync;
  }
  if (syncer) syncer->wake.post();
}

}  // namespace

nlohmann::json toJson(const LocalNimbrookPageView& view) {
  nlohmann::json j = toJson(view.runtime);
  j["autoStart"] = view.autoStart;
  j["sync"] = view.sync.toJSON();
  j["syncFileLimitMB"] = view.syncFileLimitMB;
  j["syncWaitForWifi"] = view.syncWaitForWiFi;
  j["syncLive"] = view.syncLive;
  j["forceOffline"] = view.forceOffline;
  j["netLimited"] = view.netLimited;
  return j;
}

LocalNimbrookPageView LocalNimbrook(App& app) {
  LocalNimbrookPageView view;
  std::shared_ptr<localNimbrook> local;
  std::shared_ptr<localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    local = app.local;
    syncer = app.sync;
  }
  if (local) view.runtime = local->View();
  {
    std::lock_guard lock(app.mu);
    if (auto origin = portalOrigin(view.runtime.portal); !origin.empty()) {
      app.protectedLocalOrigin = origin;
    }
    view.autoStart = app.localAutoStart;
    view.syncFileLimitMB = app.syncFileLimitMB;
    view.syncWaitForWiFi = app.syncWaitForWiFi;
    view.syncLive = app.syncLive;
    view.forceOffline = app.forceOffline;
  }
  if (syncer) view.sync = syncer->Status();
  const platform::PowerReading limited = platform::networkLimited();
  view.netLimited = limited.known && limited.value;
  return view;
}

std::string StartLocalNimbrook(App& app) {
  if (!app.local) return "";
  auto started = app.local->Start();
  if (started) wakeSync(app);
  return errorText(started);
}

std::string StopLocalNimbrook(App& app) {
  return app.local ? errorText(app.local->Stop()) : "";
}

std::string SetLocalPowerSaving(App& app, const std::string& mode) {
  return app.local ? errorText(app.local->SetPower(mode)) : "";
}

void SetLocalAutoStart(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    app.localAutoStart = on;
  }
  saveConfig(app);
}

std::string SetSyncFileLimit(App& app, int64_t megabytes) {
  if (megabytes != 0 && megabytes != 5 && megabytes != 25 && megabytes != 100) {
    return kChooseSyncLimit;
  }
  storeAndWake(app, &App::syncFileLimitMB, megabytes);
  return "";
}

void SetSyncWaitForWiFi(App& app, bool on) { storeAndWake(app, &App::syncWaitForWiFi, on); }

void SetSyncLive(App& app, bool on) { storeAndWake(app, &App::syncLive, on); }

void ApproveLargeSync(App& app) {
  if (app.sync) app.sync->ApproveLargeCopy();
}

std::string SetAsideLocalCopy(App& app) {
  if (!app.local) return "";
  auto aside = app.local->SetAside();
  if (!aside.status) return aside.status.error().message();
  base::logf("local nimbrook: previous copy set aside in %s", aside.folder);
  wakeSync(app);
  return "";
}

std::string conversationPath(std::string_view slug, std::string_view conversationID) {
  // A query value's escape but for the blank, which a path spells "%20"; every
  // "+" it writes stands for a blank, since a "+" of the slug becomes "%2B".
  std::string segment = base::queryEscape(slug);
  std::string escaped;
  for (char c : segment) {
    if (c == '+') {
      escaped += "%20";
    } else {
      escaped += c;
    }
  }
  return "/app/agent/" + escaped + "/chat?c=" + base::queryEscape(conversationID);
}

std::string LastConversationPath(App& app) {
  if (!app.local) return "";
  auto [dsn, ready] = localPostgresDSN(app.local->home);
  if (!ready) return "";
  auto ctx = base::withTimeout(base::background(), kConversationQueryTime, *app.clock);
  auto last = lastConversation(ctx.context, dsn);
  ctx.cancel();  // lets the clock forget the deadline
  if (!last || last->slug.empty()) return "";
  return conversationPath(last->slug, last->conversationID);
}

namespace {

std::string agentAudienceIn(const base::ContextPtr& ctx, const std::string& dsn,
                            const std::string& slug) {
  auto conn = pgConn::connect(*ctx, dsn);
  if (!conn) return "";
  auto audience = (*conn)->queryValue(
      *ctx, "SELECT coalesce(audience, '') FROM agents WHERE slug = $1", {slug});
  if (!audience || !*audience) return "";
  return **audience;
}

}  // namespace

std::string localAgentAudience(App& app, const std::string& slug) {
  if (!app.local) return "";
  auto [dsn, ready] = localPostgresDSN(app.local->home);
  if (!ready) return "";
  auto ctx = base::withTimeout(base::background(), kAudienceQueryTime, *app.clock);
  std::string audience = agentAudienceIn(ctx.context, dsn, slug);
  ctx.cancel();
  return audience;
}

platform::PowerReading localOnBattery() { return platform::onBattery(); }

std::optional<bool> pushLocalSignals(App& app, const batteryProbe& probe,
                                     std::optional<bool> last) {
  const platform::PowerReading reading = probe();
  if (!reading.known) return last;
  if (last && *last == reading.value) return last;
  if (!app.local) return last;
  const nlohmann::json body = {{"on_battery", reading.value}};
  if (!app.local->control("POST", kControlSignals, &body, nullptr)) return last;
  return reading.value;
}

void localPowerWatcher(App& app, const base::ContextPtr& ctx, const batteryProbe& probe) {
  // Waking from sleep is when the battery state most likely changed.
  auto resumed = std::make_shared<base::WakeSignal>();
  platform::SleepWatch sleep([resumed, &app] {
    resumed->post();
    wakeSync(app);
  });
  std::optional<bool> last;
  do {
    const std::string state = app.local ? app.local->View().state : "absent";
    if (state == "running" || state == "starting") {
      last = pushLocalSignals(app, probe, last);
    } else {
      last.reset();
    }
  } while (resumed->waitFor(*ctx, *app.clock, kPowerWatchPeriod) !=
           base::WakeSignal::WaitResult::kContextDone);
}

syncHooks localSyncHooks(App& app) {
  syncHooks hooks;
  App* a = &app;
  hooks.creds = [a] {
    auto [server, token] = account::serverAndToken(*a);
    return syncHooks::credentials{server, std::move(token), account::deviceFingerprint()};
  };
  hooks.dsn = [a]() -> syncHooks::database {
    if (!a->local || a->local->View().state != "running") return {};
    auto [dsn, ready] = localPostgresDSN(a->local->home);
    return {dsn, ready};
  };
  hooks.saving = [a] { return a->local && a->local->View().powerActive; };
  hooks.files = [a]() -> std::string {
    if (!a->local) return "";
    return a->local->home + "/" + kTenantsFolder + "/" + kUserDataFolder;
  };
  hooks.live = [a] {
    std::lock_guard lock(a->mu);
    return a->syncLive;
  };
  hooks.pushed = [a] { return account::cloudSocketUp(*a); };
  hooks.netFail = [a] {
    if (a->portal) a->portal->wake.post();
  };
  hooks.limits = [a] {
    syncLimits limits;
    bool waitForWiFi;
    {
      std::lock_guard lock(a->mu);
      limits.MaxFileBytes = a->syncFileLimitMB * kMiB;
      waitForWiFi = a->syncWaitForWiFi;
    }
    if (waitForWiFi) {
      const platform::PowerReading metered = platform::networkLimited();
      limits.Limited = metered.known && metered.value;
    }
    return limits;
  };
  hooks.onStatus = [a](const SyncStatus& status) { emitUI(*a, "local:sync", status.toJSON()); };
  return hooks;
}

void wireSyncHooks(App& app) {
  if (app.sync) app.sync->setHooks(localSyncHooks(app));
}

void startLocalIfWanted(App& app, const base::ContextPtr& ctx) {
  std::shared_ptr<localNimbrook> local;
  bool wanted;
  {
    std::lock_guard lock(app.mu);
    local = app.local;
    wanted = app.localAutoStart;
  }
  if (!local || !readLocalRuntime(local->runtimeDir)) return;
  if (wanted) {
    if (auto started = local->Start(); !started) {
      base::logf("local nimbrook: not started: %s", started.error().message());
    }
  }
  base::spawnTask("local power watcher", [&app, ctx] { localPowerWatcher(app, ctx); });
}

void runLocalSync(App& app, const base::ContextPtr& ctx) {
  if (!app.local || !readLocalRuntime(app.local->runtimeDir) || !app.sync) return;
  wireSyncHooks(app);
  app.sync->Run(ctx);
}

void startLocalPlatform(App& app, const base::ContextPtr& ctx) {
  base::spawnTask("local autostart", [&app, ctx] { startLocalIfWanted(app, ctx); });
  base::spawnTask("local sync", [&app, ctx] { runLocalSync(app, ctx); });
  // Whether a runtime is installed is decided once: one installed later is
  // served by the lane only after a restart.
  if (app.local && readLocalRuntime(app.local->runtimeDir)) {
    base::spawnTask("local lane", [&app, ctx] { localLaneLoop(app, ctx); });
  }
}

}  // namespace rizodiv::localrt
