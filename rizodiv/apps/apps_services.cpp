#include "rizodiv/apps/apps_services.h"

#include <algorithm>
#include <iterator>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/deployment.h"
#include "platform/paths.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::apps {
namespace {

constexpr char kAppInstallPrefix[] = "app:";
constexpr size_t kMaxSlug = 64;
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
constexpr char kMsgNotSignedIn[] =
    "This computer is not signed in to a company, so it cannot install the company's apps.";
constexpr char kMsgNotInstalled[] = "That app is not installed.";
constexpr char kMsgInstallUnavailable[] = "Installing apps is not available in this build.";

// Refusals that leave an activity line of their own here.
constexpr std::string_view kLoggedRefusals[] = {
    "bad_request",   "lane_refused",   "shutting_down",    "slug_conflict",    "not_installed",
    "not_signed_in", "unknown_action", "device_read_only", "version_downgrade"};

bool slugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One activity entry of the apps subsystem.
void logLine(App& app, const std::string& action, const std::string& slug,
             const std::string& status, const std::string& detail,
             const permissions::grantRequester& who) {
  LogExtras extras;
  extras.returncode = 0;
  extras.requester = who;
  addLogFullThumbWho(app, action, slug, status,
                     std::string(base::cutRunes(detail, kMaxLogDetailRunes)), extras);
}

nlohmann::json refusal(const char* code, const std::string& error) {
  return {{"ok", false}, {"code", code}, {"error", error}};
}

nlohmann::json runAppVerb(App& app, const nlohmann::json& cmd) {
  const std::string action = base::jsonString(cmd, "action");
  if (std::find(std::begin(kAppActions), std::end(kAppActions), action) == std::end(kAppActions)) {
    return refusal(kCodeUnknownAction, "unknown_action: " + action);
  }
  // Commands of the local lane are answered by the lane itself before they get
  // here, and with no app installed the read-only switch has nothing to hold back.
  if (!appsRT(app)->publishCurrent().current) return refusal(kCodeNotSignedIn, kMsgNotSignedIn);

  // No app can be installed in this build, so no app is ever there: every
  // command about one app answers as for an app that is not installed.
  if (action == kActionStatus) return {{"ok", true}, {"apps", nlohmann::json::array()}};
  if (action == kActionUninstall) return {{"ok", true}};
  if (action == kActionInstall) {
    return {{"ok", false}, {"state", "refused"}, {"error", kMsgInstallUnavailable}};
  }
  return refusal(kCodeNotInstalled, kMsgNotInstalled);
}

}  // namespace

std::shared_ptr<appsRuntime> appsRT(App& app) {
  std::lock_guard lock(app.mu);
  if (!app.apps) app.apps = newAppsRuntime(&app);
  return app.apps;
}

std::string appsRootDir() {
  std::string base = platform::localAppDataDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  return base + "/Nimbrook/Apps";
}

std::optional<std::string> appInstallSlug(std::string_view kind) {
  if (!kind.starts_with(kAppInstallPrefix)) return std::nullopt;
  std::string_view slug = kind.substr(std::string_view(kAppInstallPrefix).size());
  if (slug.empty() || slug.size() > kMaxSlug) return std::nullopt;
  if (slug.front() == '_' || slug.front() == '-') return std::nullopt;
  if (!std::all_of(slug.begin(), slug.end(), slugChar)) return std::nullopt;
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
  (void)ctx;
  nlohmann::json result = runAppVerb(app, cmd);
  const std::string code = base::jsonString(result, "code");
  const bool ok = result.is_object() && result.contains("ok") && result["ok"] == true;
  if (!ok && std::find(std::begin(kLoggedRefusals), std::end(kLoggedRefusals), code) !=
                 std::end(kLoggedRefusals)) {
    std::string path(base::trimSpace(base::jsonString(cmd, "slug")));
    if (path.empty()) path = std::string(base::trimSpace(base::jsonString(cmd, "app_id")));
    logLine(app, base::jsonString(cmd, "action"), path, "refused",
            code + ": " + base::jsonString(result, "error"), permissions::requesterFromCmd(cmd));
  }
  return result;
}

}  // namespace rizodiv::apps
