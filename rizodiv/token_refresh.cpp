#include "rizodiv/token_refresh.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/go_format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/websocket.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/config.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"

namespace rizodiv {
namespace {

constexpr char kRefreshAction[] = "token_refresh";
constexpr size_t kErrorBodyLimit = 512;
constexpr std::string_view kUnclaimedToken = "Connect this computer once";

void refreshEntry(App& app, const std::string& server, const std::string& status) {
  addLogFullThumbWho(app, kRefreshAction, server, status, "");
}

int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// What a refresh was asked for; the answer is kept only while all three hold.
struct signIn {
  std::string token;
  std::string server;
  uint64_t generation = 0;
};

bool stillCurrentLocked(const App& app, const signIn& asked) {
  return app.token == asked.token && app.server == asked.server &&
         app.cloudWebLoginGeneration == asked.generation;
}

void adoptRefreshed(App& app, const signIn& asked, const std::string& fresh,
                    const std::string& scope) {
  std::unique_lock session(app.grantSession);
  {
    std::lock_guard lock(app.mu);
    if (!stillCurrentLocked(app, asked)) {
      base::logf("token_refresh: the sign-in changed meanwhile — dropping the rotated token");
      return;
    }
  }
  const tokenClaims before = decodeTokenClaims(asked.token);
  const tokenClaims after = decodeTokenClaims(fresh);
  const bool accountChanged = before.Sub != after.Sub;
  account::syncBracket bracket = account::beginSyncAccountChange(app, accountChanged);

  std::shared_ptr<apps::appsRuntime> apps;
  {
    std::lock_guard lock(app.mu);
    if (!stillCurrentLocked(app, asked)) return;
    app.token = fresh;
    if (accountChanged) {
      ++app.websiteEventsGeneration;
      app.localServices.clear();
    }
    apps = app.apps;
  }
  saveConfig(app);
  if (apps) apps->accountChanged();

  std::string status = "ok";
  const int64_t now = unixSeconds(app.clock->now());
  if (before.Exp > 0 && before.Exp <= now) {
    status = base::sprintf("ok (token expirat de %dh, reinnoit)", (now - before.Exp) / 3600);
  }
  refreshEntry(app, asked.server, status);
  base::logf("token_refresh: rotated, scope=%q new exp=%d", scope, after.Exp);
}

}  // namespace

void maybeRefreshToken(App& app) {
  signIn asked;
  {
    std::lock_guard lock(app.mu);
    asked = {app.token.str(), app.server, app.cloudWebLoginGeneration};
  }
  if (asked.token.empty()) return;
  const tokenClaims claims = decodeTokenClaims(asked.token);
  if (claims.Exp == 0) return;
  const int64_t left = claims.Exp - unixSeconds(app.clock->now());
  if (left >= std::chrono::duration_cast<std::chrono::seconds>(kRefreshWithin).count()) return;

  base::HttpRequest request;
  request.method = "POST";
  request.url = asked.server + std::string(service::kDeviceTokenRefresh);
  request.headers = {{"Authorization", "Bearer " + asked.token},
                     {"Content-Type", "application/json"}};
  request.body = base::dumpJson(nlohmann::json{{"fingerprint", account::deviceFingerprint()}})
                     .value_or("{}");
  auto response = account::nativeAuthDo(request);
  if (!response) {
    refreshEntry(app, asked.server, base::sprintf("eroare: %v", response.error().message()));
    return;
  }

  if (response->status == 200) {
    auto answer = base::parseJsonObject(response->body);
    std::string fresh;
    std::string scope;
    if (answer && !(base::readJsonString(*answer, "token", fresh) &&
                    base::readJsonString(*answer, "scope", scope))) {
      fresh.clear();
    }
    if (fresh.empty()) {
      refreshEntry(app, asked.server, "eroare: raspuns invalid");
      return;
    }
    const std::string kind = account::tokenKind(fresh);
    if (!account::opensCloudLane(kind)) {
      refreshEntry(app, asked.server,
                   base::sprintf("eroare: serverul a trimis un token de tip %q, care nu poate "
                                 "conecta",
                                 kind));
      base::logf("token_refresh: refused a %q token (scope %q) — keeping the current one", kind,
                 scope);
      return;
    }
    adoptRefreshed(app, asked, fresh, scope);
    return;
  }

  // The answer may quote the token it was sent; scrubbed whole, then cut.
  const std::string body = redactTokenIn(response->body, asked.token);
  std::string text(
      base::trimSpace(std::string_view(body).substr(0, std::min(body.size(), kErrorBodyLimit))));
  if (response->status == 403 && text.find(kUnclaimedToken) != std::string::npos) {
    base::logf("token_refresh: skipped — this computer has not claimed the token yet: %s", text);
    return;
  }
  refreshEntry(app, asked.server, base::sprintf("eroare HTTP %d: %s", response->status, text));
}

base::Duration rotationDelay(base::TimePoint now, int64_t exp) {
  const base::TimePoint rotateAt =
      base::TimePoint{} + std::chrono::seconds(exp) - kRotateLead;
  return std::max<base::Duration>(rotateAt - now, kRotateMinDelay);
}

base::TimerHandle armRotationTimer(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                                   const std::string& server, int64_t exp) {
  std::weak_ptr<base::WebSocketConn> weak = conn;
  return app.clock->scheduleAfter(
      rotationDelay(app.clock->now(), exp), [&app, weak, server] {
        // Timer callbacks stay short: the entry is written on a task of its own.
        base::spawnTask("token rotation", [&app, weak, server] {
          addLogFullThumbWho(app, "token_rotate", server,
                             "rotatie planificata (exp-24h) — reconectez cu token nou", "");
          if (auto c = weak.lock()) c->closeTransport();
        });
      });
}

}  // namespace rizodiv
