#include "rizodiv/token_claims.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/base64.h"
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

bool readText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const auto* v = claim(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& obj, std::string_view name, bool& out) {
  const auto* v = claim(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool readInt64(const nlohmann::json& obj, std::string_view name, int64_t& out) {
  const auto* v = claim(obj, name);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = v->get<int64_t>();
    return true;
  }
  return false;  // a fraction, an exponent form or another type does not fit
}

}  // namespace

tokenClaims decodeTokenClaims(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  auto payload = base::base64RawUrlDecode(parts[1]);
  if (!payload) return {};
  auto doc = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  if (doc.is_null()) return {};
  if (!doc.is_object()) return {};
  tokenClaims c;
  bool ok = readInt64(doc, "exp", c.Exp) && readText(doc, "agent_slug", c.AgentSlug) &&
            readBool(doc, "device", c.Device) && readText(doc, "scope", c.Scope) &&
            readText(doc, "jti", c.Jti) && readText(doc, "agent_hint", c.AgentHint) &&
            readText(doc, "fp", c.Fp) && readText(doc, "sub", c.Sub) &&
            readText(doc, "company_id", c.CompanyID);
  return ok ? c : tokenClaims{};
}

}  // namespace rizodiv
