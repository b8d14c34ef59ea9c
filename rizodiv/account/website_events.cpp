#include "rizodiv/account/website_events.h"

#include "base/hash.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/app.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::account {

std::string websiteEventsAccountKey(std::string_view server, std::string_view token) {
  std::string material = deployment::Current().NormalizeServer(server);
  material.push_back('\0');
  const tokenClaims claims = decodeTokenClaims(token);
  material += claims.Sub.empty() ? std::string(token) : claims.Sub;
  return base::hexLower(base::sha256(material));
}

websiteEventOrigin websiteEventOriginLocked(const App& app) {
  return websiteEventOrigin{
      .Server = app.server,
      .Token = app.token,
      .Key = websiteEventsAccountKey(app.server, app.token),
      .Generation = app.websiteEventsGeneration,
  };
}

bool websiteEventOriginCurrentLocked(const App& app, const websiteEventOrigin& origin) {
  if (origin.Token.empty() || app.token.empty()) return false;
  return origin.Server == app.server && origin.Generation == app.websiteEventsGeneration &&
         origin.Key == websiteEventsAccountKey(app.server, app.token);
}

bool deliverWebsiteEventOrigin(App& app, const websiteEventOrigin& origin,
                               const nlohmann::json& msg) {
  // The website policy is not kept on this computer yet, so no message can change
  // it; a message of a sign-in that has moved on would be dropped all the same.
  (void)app;
  (void)origin;
  (void)msg;
  return false;
}

}  // namespace rizodiv::account
