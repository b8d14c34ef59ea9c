#include "rizodiv/token_claims.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace rizodiv {
namespace {

// Finds the payload key for a claim: an exact match wins, else the last key that
// matches ignoring case (how the service's own decoder matches field names).
const nlohmann::json* claim(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::equalFold(it.key(), name)) found = &it.value();
  }
  return found;
}

}  // namespace

std::optional<nlohmann::json> tokenPayload(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto payload = base::base64RawUrlDecode(parts[1]);
  if (!payload) return std::nullopt;
  auto doc = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

tokenClaims decodeTokenClaims(std::string_view token) {
  auto payload = tokenPayload(token);
  if (!payload) return {};
  const nlohmann::json& doc = *payload;
  tokenClaims c;
  bool ok = base::readJsonInt64(claim(doc, "exp"), c.Exp) &&
            base::readJsonString(claim(doc, "agent_slug"), c.AgentSlug) &&
            base::readJsonBool(claim(doc, "device"), c.Device) &&
            base::readJsonString(claim(doc, "scope"), c.Scope) &&
            base::readJsonString(claim(doc, "jti"), c.Jti) &&
            base::readJsonString(claim(doc, "agent_hint"), c.AgentHint) &&
            base::readJsonString(claim(doc, "fp"), c.Fp) &&
            base::readJsonString(claim(doc, "sub"), c.Sub) &&
            base::readJsonString(claim(doc, "company_id"), c.CompanyID);
  return ok ? c : tokenClaims{};
}

}  // namespace rizodiv
