#include "rizodiv/account/portal_handoff.h"

#include <mutex>

#include "base/base64.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/account/portal_extras.h"
#include "rizodiv/service_api.h"

namespace rizodiv::account {
namespace {

constexpr auto kHandoffLimit = std::chrono::seconds(15);

// Whether the stored policy covers `session`; the caller holds the App mutex.
bool policyCoversLocked(const App& app, const cloudWebSession& session) {
  if (!websiteAllowedLocked(app) || !app.websitePolicy) return false;
  auto [device, version] = rizodivWebClaims(session.token);
  return device == app.websitePolicy->deviceID && version == app.websitePolicy->version;
}

// Installs `session` as the current one; the caller holds the App mutex.
void installCloudWebLocked(App& app, std::shared_ptr<cloudWebSession> session) {
  // A new session of the same user keeps the portal's sidebar and answers.
  if (session) {
    session = preservePortalPrefs(
        app.cloudWeb, preservePortalSidebarState(deployment::Current().NormalizeServer(app.server),
                                                 app.cloudWeb, session));
  }
  app.cloudWeb = std::move(session);
  app.cloudWebServer = deployment::Current().NormalizeServer(app.server);
  (void)storeCloudWeb(app.server, app.cloudWeb.get());
  syncPortalSessionLocked(app);
}

}  // namespace

void setCloudWeb(App& app, std::shared_ptr<cloudWebSession> session) {
  if (session && rizodivWebClaims(session->token).first.empty()) {
    retireWebsiteTokens(app, base::background(), {session->token});
    session.reset();
  }
  std::lock_guard lock(app.mu);
  if (session && !policyCoversLocked(app, *session)) session.reset();
  installCloudWebLocked(app, std::move(session));
}

bool adoptScopedCloudWeb(App& app, const std::string& server, const std::string& token,
                         uint64_t generation, const std::shared_ptr<cloudWebSession>& session) {
  std::lock_guard lock(app.mu);
  if (!session || app.server != server || app.token != token ||
      app.cloudWebLoginGeneration != generation || !policyCoversLocked(app, *session)) {
    return false;
  }
  installCloudWebLocked(app, session);
  return true;
}

base::Result<std::string> cloudPortalHandoffURL(const std::string& server, const std::string& json,
                                                const RandomSource& random) {
  // A fixed value would make every hand-off address the same: no hand-off
  // rather than one without its fresh part.
  auto nonce = random(8);
  if (!nonce) {
    return base::fail(base::Error::wrap(
        "portal hand-off: no random bytes: " + nonce.error().message(), nonce.error()));
  }
  return deployment::Current().NormalizeServer(server) + std::string(service::kAppSignin) +
         "?h=" + base::hexLower(*nonce) + "#" + base::base64RawUrlEncode(json);
}

base::Result<std::string> CloudPortalSignIn(App& app) {
  std::lock_guard handoff(app.cloudWebHandoff);
  std::string server, token;
  uint64_t generation = 0;
  base::ContextPtr parent = base::background();
  {
    std::lock_guard lock(app.mu);
    server = app.server;
    token = app.token.str();
    generation = app.cloudWebLoginGeneration;
    if (app.ctx && app.ctx->ctx) parent = app.ctx->ctx;
  }
  if (token.empty()) return base::fail(base::Error(kHandoffSignInFirst));
  auto limited = base::withTimeout(parent, kHandoffLimit, *app.clock);
  auto session = scopedCloudWeb(app, limited.context);
  limited.cancel();
  if (!session) return base::fail(session.error());
  if (!adoptScopedCloudWeb(app, server, token, generation, *session)) {
    return base::fail(base::Error(kHandoffChanged));
  }
  nlohmann::ordered_json doc = {{"token", (*session)->token}, {"user", (*session)->user}};
  if (!(*session)->prefs.empty()) doc["prefs"] = (*session)->prefs;
  auto text = base::dumpJson(doc);
  if (!text) return base::fail(text.error());
  return cloudPortalHandoffURL(server, *text);
}

}  // namespace rizodiv::account
