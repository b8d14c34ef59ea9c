#include "rizodiv/account/locked_signin.h"

#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "platform/secret_store.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/adoption.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/config.h"
#include "rizodiv/credentials.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::account {
namespace {

bool waiting(App& app) {
  std::lock_guard lock(app.mu);
  return app.tokenLocked && app.token.empty();
}

// The stored sign-in, read now that the keyring is open, becomes the current
// one with what the start-up gives a stored sign-in: the portal web session of
// its server, the apps of its account, and the cloud lane.
void takeUpSignIn(App& app, const std::string& token) {
  std::string server;
  {
    std::unique_lock session(app.grantSession);
    syncBracket bracket = beginSyncAccountChange(app, /*reset=*/true);
    if (!takeUnlockedToken(app, token)) return;
    std::lock_guard lock(app.mu);
    server = app.server;
    takeUpStoredCloudWebLocked(app, server);
  }
  base::logf("token store: the keyring is unlocked; this computer's sign-in is back");
  emitUI(app, kEventKeyringLocked, false);
  std::shared_ptr<portalWatch> portal;
  {
    std::lock_guard lock(app.mu);
    portal = app.portal;
  }
  if (portal) {
    portal->forget();
    portal->wake.post();
  }
  apps::appsRT(app)->accountChanged();

  const std::string kind = migrateStoredSession(app);
  auto [nowServer, nowToken] = serverAndToken(app);
  emitUI(app, kEventAdopted,
         nlohmann::ordered_json{{"account", apps::toJson(apps::accountFrom(nowServer, nowToken))}});
  if (opensCloudLane(kind)) {
    base::logf("token store: connecting with the sign-in from the keyring");
    startTunnel(app);
  } else {
    base::logf("token store: not connecting (tokenKind=%s)", kind);
  }
}

}  // namespace

void waitForLockedSignIn(App& app, const base::ContextPtr& ctx) {
  if (!waiting(app)) return;
  base::logf(
      "token store: the keyring holding this computer's sign-in is locked; the sign-in is kept "
      "and this computer connects once the keyring is unlocked");
  bool failureLogged = false;
  for (;;) {
    if (app.keyringWake.waitFor(*ctx, *app.clock, kKeyringLookPeriod) ==
        base::WakeSignal::WaitResult::kContextDone) {
      return;
    }
    if (!waiting(app)) return;
    auto store = openTokenStore();
    if (!store) continue;
    auto loaded = store->Load();
    if (loaded) {
      takeUpSignIn(app, *loaded);
      OPENSSL_cleanse(loaded->data(), loaded->size());
      return;
    }
    if (loaded.error().is(platform::errSecretStoreLocked())) continue;
    if (loaded.error().is(errNoSuchSecret())) {
      // Open, and nothing in it after all: signed out, as the page already shows.
      bool was = false;
      {
        std::lock_guard lock(app.mu);
        was = std::exchange(app.tokenLocked, false);
      }
      if (was) {
        base::logf("token store: the keyring is unlocked and holds no sign-in");
        emitUI(app, kEventKeyringLocked, false);
      }
      return;
    }
    // Anything else (the service gone, not answering) may pass: keep looking.
    if (!std::exchange(failureLogged, true)) {
      base::logf("token store: could not read the account token: %v", loaded.error());
    }
  }
}

std::string UnlockKeyring(App& app) {
  if (!waiting(app)) return "";
  auto store = openTokenStore();
  if (!store) return std::string(errNoTokenStore().message());
  if (auto asked = store->RequestUnlock(); !asked) {
    base::logf("token store: could not ask the keyring to unlock: %v", asked.error());
    return asked.error().message();
  }
  // The keyring may open without a prompt; look at once.
  app.keyringWake.post();
  return "";
}

}  // namespace rizodiv::account
