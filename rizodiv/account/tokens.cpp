#include "rizodiv/account/tokens.h"

#include <chrono>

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

bool isPairingCode(std::string_view text) {
  if (text.size() != 22) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TokenInfo describeToken(std::string_view text, base::TimePoint now) {
  TokenInfo info;
  if (isPairingCode(text)) {
    info.Kind = kPairingCode;
    return info;
  }
  tokenClaims c = decodeTokenClaims(text);
  info.Kind = tokenKind(text);
  info.AgentHint = c.AgentHint;
  info.AgentSlug = c.AgentSlug;
  info.ExpiresAt = c.Exp;
  auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  info.Expired = c.Exp > 0 && c.Exp < nowSecs;
  info.Fingerprint = c.Fp;
  return info;
}

nlohmann::ordered_json toJson(const TokenInfo& info) {
  return {{"kind", info.Kind},           {"agentHint", info.AgentHint},
          {"agentSlug", info.AgentSlug}, {"expiresAt", info.ExpiresAt},
          {"expired", info.Expired},     {"fingerprint", info.Fingerprint}};
}

bool opensCloudLane(std::string_view kind) {
  return kind == kTokenDevice || kind == kTokenLegacyAgent;
}

}  // namespace rizodiv::account
