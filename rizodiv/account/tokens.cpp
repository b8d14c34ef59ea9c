#include "rizodiv/account/tokens.h"

#include "rizodiv/token_claims.h"

namespace rizodiv::account {

std::string tokenKind(std::string_view token) {
  tokenClaims c = decodeTokenClaims(token);
  if (c.Device) {
    if (c.Scope == "device" && !c.Jti.empty()) return kTokenDevice;
    if (!c.AgentSlug.empty()) return kTokenLegacyAgent;
    return kTokenInvalid;
  }
  return c.Sub.empty() ? kTokenInvalid : kTokenSession;
}

bool opensCloudLane(std::string_view kind) {
  return kind == kTokenDevice || kind == kTokenLegacyAgent;
}

}  // namespace rizodiv::account
