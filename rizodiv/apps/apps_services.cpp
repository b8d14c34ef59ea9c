#include "rizodiv/apps/apps_services.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <iterator>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/i18n.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/app_log.h"
#include "rizodiv/apps/app_offer.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::apps {
namespace {

constexpr char kAppInstallPrefix[] = "app:";
constexpr size_t kMaxLogDetailRunes = 200;

constexpr char kActionInstall[] = "app_install";
constexpr char kActionRun[] = "app_run";
constexpr char kActionStop[] = "app_stop";
constexpr char kActionUninstall[] = "app_uninstall";
constexpr char kActionStatus[] = "app_status";
constexpr char kActionLogs[] = "app_logs";
constexpr std::string_view kAppActions[] = {kActionInstall,   kActionRun,    kActionStop,
                                            kActionUninstall, kActionStatus, kActionLogs};

constexpr char kCodeUnknownAction[] = "unknown_action";
constexpr char kCodeNotSignedIn[] = "not_signed_in";
constexpr char kCodeNotInstalled[] = "not_installed";
constexpr char kMsgNotInstalled[] = "That app is not installed.";

// Refusals that leave an activity line of their own here.
constexpr std::string_view kLoggedRefusals[] = {
    "bad_request",   "lane_refused",   "shutting_down",    "slug_conflict",    "not_installed",
    "not_signed_in", "unknown_action", "device_read_only", "version_downgrade"};

permissions::grantRequester personAtThisComputer() {
  permissions::grantRequester who;
  who.Kind = "user";
  who.Via = "app";
  return who;
}

nlohmann::json refusal(const char* code, const std::string& error) {
  return {{"ok", false}, {"code", code}, {"error", error}};
}

constexpr char kCodeLaneRefused[] = "lane_refused";
constexpr char kCodeReadOnly[] = "device_read_only";
constexpr char kCodeBadRequest[] = "bad_request";
constexpr char kCodeInterrupted[] = "interrupted";
constexpr char kMsgLaneRefused[] =
    "Only the Nimbrook cloud installs, runs, stops and removes apps on this computer.";
constexpr char kMsgBadRunToken[] = "The run token or the run id is not valid.";
constexpr char kMsgInterrupted[] = "The connection to the cloud ended first.";
constexpr int kDefaultTail = 200;
constexpr int kMaxTail = 500;
constexpr auto kRunCheckEvery = std::chrono::milliseconds(25);
// The health window and ten seconds more.
constexpr auto kRunAnswerWithin = std::chrono::seconds(30);

bool isOk(const nlohmann::json& result) {
  return result.is_object() && result.contains("ok") && result["ok"] == true;
}

// The "app_run" command: the cloud starts an app with a run token it made.
nlohmann::json runVerb(appsRuntime& rt, const base::ContextPtr& ctx, const nlohmann::json& cmd,
                       const std::string& id) {
  auto rec = rt.snapshot(id);
  if (!rec || !rt.visible(*rec) || !rec->installed()) {
    return refusal(kCodeNotInstalled, kMsgNotInstalled);
  }
  const std::string token = base::jsonString(cmd, "token");
  const std::string runID = base::jsonString(cmd, "run_id");
  // Checked before the app is switched on: a token the start would refuse must
  // not leave a stopped app enabled and failed.
  if (!isRunToken(token) || (!runID.empty() && !isAppID(runID))) {
    return refusal(kCodeBadRequest, kMsgBadRunToken);
  }
  rt.update(id, [](appRecord& r) {
    r.Enabled = true;
    if (r.State != "removed" && r.State != "running" && r.State != "starting" &&
        r.State != "uninstalling" && r.State != "consent_pending") {
      r.State = "installed";
      r.LastError.clear();
    }
  });
  rt.resetExits(id);
  rt.changed();
  appRunToken runToken{token, runID, 0};
  if (auto expires = cmd.find("token_expires_at");
      expires != cmd.end() && expires->is_number_integer()) {
    runToken.ExpiresAt = expires->get<int64_t>();
  }
  rt.launchRun(id, runToken, 0, false);
  const auto deadline = std::chrono::steady_clock::now() + kRunAnswerWithin;
  std::string last;
  int64_t port = rec->Port;
  while (true) {
    auto now = rt.snapshot(id);
    if (!now) return refusal(kCodeNotInstalled, kMsgNotInstalled);
    last = now->State;
    port = now->Port;
    if (last != "starting" && last != "installed") {
      nlohmann::json out{{"ok", last == "running"}, {"state", last}, {"port", port}};
      if (last != "running") {
        out["code"] = last;
        out["error"] = now->LastError;
      }
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {{"ok", true}, {"state", last}, {"port", port}};
    }
    if (ctx && ctx->waitFor(kRunCheckEvery)) {
      return {{"ok", false},
              {"state", last},
              {"port", port},
              {"code", kCodeInterrupted},
              {"error", kMsgInterrupted}};
    }
    if (!ctx) std::this_thread::sleep_for(kRunCheckEvery);
  }
}

nlohmann::json runAppVerb(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd) {
  const std::string action = base::jsonString(cmd, "action");
  const permissions::grantRequester requester = permissions::requesterFromCmd(cmd);
  if (std::find(std::begin(kAppActions), std::end(kAppActions), action) == std::end(kAppActions)) {
    return refusal(kCodeUnknownAction, "unknown_action: " + action);
  }
  const bool acts = action == kActionInstall || action == kActionRun || action == kActionStop ||
                    action == kActionUninstall;
  auto withRefusedState = [&](nlohmann::json out) {
    if (action == kActionInstall) out["state"] = "refused";
    return out;
  };
  if (acts && fromLocalLane(cmd)) return withRefusedState(refusal(kCodeLaneRefused, kMsgLaneRefused));
  if ((action == kActionInstall || action == kActionRun || action == kActionUninstall) &&
      requester.Kind != "user") {
    std::string lang;
    bool readOnly = false;
    {
      std::lock_guard lock(app.mu);
      readOnly = app.readOnly;
      lang = app.language;
    }
    if (readOnly) return withRefusedState(refusal(kCodeReadOnly, uiString(lang, "apps.read_only")));
  }
  auto rt = appsRT(app);
  if (!rt->publishCurrent().current) return refusal(kCodeNotSignedIn, kMsgNotSignedIn);

  const std::string id = base::jsonString(cmd, "app_id");
  if (action == kActionRun) return runVerb(*rt, ctx, cmd, id);
  if (action == kActionStop) {
    std::string refused = rt->setEnabled(id, false, requester);
    if (!refused.empty()) return refusal(kCodeNotInstalled, refused);
    if (auto rec = rt->snapshot(id)) {
      logLine(app, kActionStop, rec->Slug, "ok", "stopped by the cloud", requester);
    }
    return {{"ok", true}, {"state", "stopped"}};
  }
  if (action == kActionStatus) {
    auto rows = nlohmann::json::array();
    for (const auto& row : rt->statusRows().rows) {
      if (row.State == "removed" || (!id.empty() && row.AppID != id)) continue;
      rows.push_back(nlohmann::json(toJson(row)));
    }
    return {{"ok", true}, {"apps", rows}};
  }
  if (action == kActionUninstall) {
    auto rec = rt->snapshot(id);
    if (!rec || !rt->visible(*rec)) return {{"ok", true}};
    if (auto st = rt->uninstall(id); !st) return refusal("uninstall_failed", st.error().message());
    return {{"ok", true}};
  }
  if (action == kActionLogs) {
    auto rec = rt->snapshot(id);
    if (!rec || !rt->visible(*rec)) return refusal(kCodeNotInstalled, kMsgNotInstalled);
    int64_t n = (cmd.contains("tail") ? offerNumber(cmd["tail"]) : std::nullopt).value_or(kDefaultTail);
    n = std::clamp<int64_t>(n, 1, kMaxTail);
    return {{"ok", true}, {"lines", rt->logTail(id, static_cast<int>(n))}};
  }
  auto offer = parseAppOffer(cmd);
  if (!offer) {
    std::string reason = offer.error().message();
    if (!reason.ends_with('.')) reason += '.';
    return withRefusedState(refusal(kCodeBadRequest, "The install was not valid: " + reason));
  }
  const auto decision = rt->beginInstall(*offer, requester, &cmd);
  if (decision.state == "refused") {
    return withRefusedState(refusal(decision.code.c_str(), decision.message));
  }
  return {{"ok", true}, {"state", decision.state}};
}

}  // namespace

void logLine(App& app, const std::string& action, const std::string& slug,
             const std::string& status, const std::string& detail,
             const permissions::grantRequester& who) {
  LogExtras extras;
  extras.returncode = 0;
  extras.requester = who;
  addLogFullThumbWho(app, action, slug, status,
                     std::string(base::cutRunes(detail, kMaxLogDetailRunes)), extras);
}

AppsView ListApps(App& app) { return appsRT(app)->view(); }

std::string SetAppEnabled(App& app, const std::string& id, bool on) {
  return appsRT(app)->setEnabled(id, on, personAtThisComputer());
}

std::string UninstallApp(App& app, const std::string& id) {
  return appsRT(app)->startUninstall(id);
}

std::vector<std::string> AppLogs(App& app, const std::string& id, int64_t n) {
  return appsRT(app)->logTail(id, static_cast<int>(std::clamp<int64_t>(n, 0, kMaxTail + 1)));
}

std::string OfferAppConsent(App& app, const std::string& id) {
  return appsRT(app)->reoffer(id);
}

std::string OpenAppFolder(App& app, const std::string& id) {
  auto rt = appsRT(app);
  auto rec = rt->snapshot(id);
  if (!rec || !rt->visible(*rec)) return kMsgNotInstalled;
  const std::string data = rt->rootDir() + "/" + rec->Slug + "/data";
  if (auto st = requireRealDir(data); !st) return errAppFolderChanged().message();
  if (auto st = rt->reveal(data); !st) return st.error().message();
  return {};
}

std::shared_ptr<appsRuntime> appsRT(App& app) {
  std::lock_guard lock(app.mu);
  if (!app.apps) app.apps = newAppsRuntime(&app);
  return app.apps;
}

std::optional<std::string> appInstallSlug(std::string_view kind) {
  if (!kind.starts_with(kAppInstallPrefix)) return std::nullopt;
  std::string_view slug = kind.substr(std::string_view(kAppInstallPrefix).size());
  if (!isAppSlug(slug)) return std::nullopt;
  return std::string(slug);
}

accountIdentity accountFrom(std::string_view server, std::string_view token) {
  if (token.empty()) return {};
  auto claims = decodeTokenClaims(token);
  if (claims.Sub.empty() && claims.CompanyID.empty()) return {};
  return {deployment::Current().NormalizeServer(server), claims.Sub, claims.CompanyID};
}

nlohmann::ordered_json toJson(const accountIdentity& account) {
  return {{"server", account.server},
          {"accountId", account.accountId},
          {"companyId", account.companyId}};
}

nlohmann::json executeAppVerb(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd) {
  nlohmann::json result = runAppVerb(app, ctx, cmd);
  const std::string code = base::jsonString(result, "code");
  if (!isOk(result) && std::find(std::begin(kLoggedRefusals), std::end(kLoggedRefusals), code) !=
                 std::end(kLoggedRefusals)) {
    std::string path(base::trimSpace(base::jsonString(cmd, "slug")));
    if (path.empty()) path = std::string(base::trimSpace(base::jsonString(cmd, "app_id")));
    logLine(app, base::jsonString(cmd, "action"), path, "refused",
            code + ": " + base::jsonString(result, "error"), permissions::requesterFromCmd(cmd));
  }
  return result;
}

}  // namespace rizodiv::apps
