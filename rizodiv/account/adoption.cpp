#include "rizodiv/account/adoption.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/log.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/login.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/config.h"
#include "rizodiv/i18n.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/webhost/dialogs.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::account {
namespace {

constexpr char kRuntimeRevokePath[] = "/v1/session/revoke";

// The website policy as the page sees it before it was fetched: website access
// stays closed until the new account's policy arrives.
nlohmann::ordered_json emptyWebsitePolicy() { return toJson(WebsitePolicyView{}); }

// Every per-account field both an adoption and a sign-out clear; the caller
// holds the App mutex.
void forgetAccountStateLocked(App& app) {
  ++app.cloudWebLoginGeneration;
  ++app.websiteEventsGeneration;
  app.cloudWebServer.clear();
  app.websitePolicy.reset();
  app.websitePolicyChecked = {};
  app.cloudWeb.reset();
  // The stored session follows: the next start must not restore the earlier
  // account's portal session for whoever is signed in then.
  (void)storeCloudWeb(app.server, nullptr);
  app.tunnelLocal.reset();
  app.computerAgents.clear();
  app.computerAgentsKnown = false;
  app.screenOff.clear();
  app.localServices.clear();
  // Whatever sign-in waited in a locked keyring is not this account's.
  app.tokenLocked = false;
}

std::shared_ptr<portalWatch> portalOf(App& app) {
  std::lock_guard lock(app.mu);
  return app.portal;
}

void wakePortal(App& app) {
  if (auto portal = portalOf(app)) portal->wake.post();
}

void forgetPortal(App& app) {
  if (auto portal = portalOf(app)) portal->forget();
}

}  // namespace

bool adoptTokenGeneration(App& app, const std::string& server, const std::string& token,
                          std::optional<uint64_t> generation) {
  std::unique_lock session(app.grantSession);
  {
    std::lock_guard lock(app.mu);
    if (generation && *generation != app.cloudWebLoginGeneration) return false;
  }
  syncBracket bracket = beginSyncAccountChange(app, /*reset=*/true);
  clearWebsiteNotifications(app);

  std::shared_ptr<tunnelLane> localLane;
  std::optional<quarantinedWebsiteToken> stale;
  {
    std::lock_guard lock(app.mu);
    // Refused here, the stored session stays as it is, like everything else.
    if (generation && *generation != app.cloudWebLoginGeneration) return false;
    // A stored session without the installation claim must still be retired
    // once the account change below has removed its file. It is queued after
    // the mutex is let go: the retirement queue's lock is taken before it.
    stale = storedUnscopedWebsiteSession();
    app.server = server;
    app.token = token;
    forgetAccountStateLocked(app);
    app.agentHintApplied = false;
    app.deviceAgents.reset();
    syncPortalSessionLocked(app);
    localLane = app.localLane;
  }
  if (stale) queueWebsiteRetirement(stale->server, stale->token);
  forgetPortal(app);

  // The grant clean-up ends the old account's grants, prompt, lanes and vault.
  permissions::clearGrantSessionLocked(app);
  {
    std::lock_guard lock(app.mu);
    app.grantsSignedOut = false;
  }
  clearWebsiteNotifications(app);
  retireStoredWebsiteSession(app, base::background());
  emitUI(app, kEventWebsitePolicy, emptyWebsitePolicy());
  wakePortal(app);
  saveConfig(app);
  if (localLane) localLane->close();
  app.localLaneWake.post();
  apps::appsRT(app)->accountChanged();
  emitUI(app, kEventAdopted,
         nlohmann::ordered_json{{"account", apps::toJson(apps::accountFrom(server, token))}});
  bracket.end();
  return true;
}

void logoutGrantSessionLocked(App& app) {
  syncBracket bracket = beginSyncAccountChange(app, /*reset=*/true);
  permissions::clearGrantSessionLocked(app);
  retireStoredWebsiteSession(app, base::background());

  std::shared_ptr<localrt::localNimbrook> runtime;
  std::shared_ptr<browser::browserController> browser;
  {
    std::lock_guard lock(app.mu);
    runtime = app.local;
    browser = app.browser;
  }
  if (runtime) {
    // The runtime keeps its own copy of the sign-in; whether it could drop it
    // does not hold up the sign-out.
    const nlohmann::json empty = nlohmann::json::object();
    if (auto revoked = runtime->control("POST", kRuntimeRevokePath, &empty, nullptr); !revoked) {
      base::logf("logout: local runtime session revoke: %s", revoked.error().message());
    }
  }
  if (browser) browser->Close();
  Disconnect(app);

  std::shared_ptr<localrt::localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    app.token.clear();
    forgetAccountStateLocked(app);
    app.agentNames.clear();
    app.allowUnrestrictedShell = false;
    syncPortalSessionLocked(app);
    syncer = app.sync;
  }
  forgetPortal(app);
  emitUI(app, kEventWebsitePolicy, emptyWebsitePolicy());
  saveConfig(app);
  apps::appsRT(app)->accountChanged();
  if (syncer) syncer->wake.post();
  bracket.end();
}

void Logout(App& app) {
  std::unique_lock session(app.grantSession);
  logoutGrantSessionLocked(app);
}

std::string SetServer(App& app, const std::string& url) {
  auto valid = validatedServerURL(url);
  if (!valid) return valid.error().message();
  std::unique_lock session(app.grantSession);
  if (*valid == serverURL(app)) return "";
  syncBracket bracket = beginSyncAccountChange(app, /*reset=*/true);
  logoutGrantSessionLocked(app);
  {
    std::lock_guard lock(app.mu);
    app.server = *valid;
    app.token.clear();
    app.agentHintApplied = false;
    app.deviceAgents.reset();
  }
  saveConfig(app);
  bracket.end();
  return "";
}

std::string migrateStoredSession(App& app) {
  auto [server, token] = serverAndToken(app);
  const std::string kind = tokenKind(token);
  if (kind != kTokenSession) return kind;
  // Whatever the trade gives, the service must end this session.
  queueWebsiteRetirement(server, token);

  auto traded = exchangeSessionForToken(app, server, token);
  if (traded.sentence.empty()) {
    base::logf("startup: traded the stored portal session for this computer's own sign-in token");
    adoptTokenGeneration(app, server, traded.token, std::nullopt);
    return tokenKind(traded.token);
  }
  if (!traded.answered) {
    base::logf(
        "startup: could not trade the stored portal session at %s (%s); quarantined for "
        "retirement",
        server, traded.sentence);
  }
  base::logf(
      "startup: the stored token is a portal session this server would not trade (%s) — "
      "signing this computer out",
      traded.sentence);
  syncBracket bracket = beginSyncAccountChange(app, /*reset=*/true);
  {
    std::lock_guard lock(app.mu);
    app.token.clear();
    app.localServices.clear();
  }
  saveConfig(app);
  bracket.end();
  return kTokenInvalid;
}

base::Result<bool> askConfirm(App& app, const std::string& message) {
  // Without a window nobody can be asked, and silence is never a yes.
  auto runtime = app.windowContext();
  if (!runtime || !runtime->frontend) return base::fail("there is no window to ask in");
  const std::string lang = uiLang(app);
  webhost::MessageDialogOptions options;
  options.type = "question";
  options.title = kConfirmTitle;
  options.message = message;
  // The buttons speak the language the person chose, as the question does.
  options.okLabel = uiString(lang, kConfirmYesKey);
  options.cancelLabel = uiString(lang, kConfirmNoKey);
  options.defaultButton = options.okLabel;
  auto answer = runtime->frontend->messageDialog(options);
  if (!answer) {
    base::logf("confirm: could not ask %q, so the answer is no: %s", message,
               answer.error().message());
    std::string_view why = answer.error().codeInChain();
    const char* key = why == webhost::kDialogMissingCode   ? kConfirmNoProgramKey
                      : why == webhost::kDialogNoDisplayCode ? kConfirmNoDisplayKey
                                                             : kConfirmFailedKey;
    return base::fail(base::Error::wrap(uiString(lang, key), answer.error()));
  }
  return *answer == options.okLabel || *answer == kConfirmYes || *answer == "Yes";
}

bool Confirm(App& app, const std::string& message) {
  return askConfirm(app, message).value_or(false);
}

}  // namespace rizodiv::account
