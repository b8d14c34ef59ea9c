#include "rizodiv/vault/vault_request.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace rizodiv::vault {
namespace {

constexpr char kBadRequest[] = "bad_request";
constexpr int64_t kMaxTimeoutMS = 120000;

std::string trimmedText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(base::trimSpace(it->get_ref<const std::string&>()));
}

vaultRequester requesterOf(const nlohmann::json& cmd) {
  vaultRequester r;
  auto it = cmd.find("requester");
  if (it == cmd.end() || !it->is_object()) return r;
  const auto& o = *it;
  r.kind = trimmedText(o, "kind");
  r.companyID = trimmedText(o, "company_id");
  r.projectID = trimmedText(o, "project_id");
  r.agentSlug = trimmedText(o, "agent_slug");
  r.name = trimmedText(o, "name");
  r.conversationID = trimmedText(o, "conversation_id");
  r.userID = trimmedText(o, "user_id");
  r.audience = trimmedText(o, "audience");
  return r;
}

std::optional<vaultRefusal> bad(std::string msg) { return vaultRefusal{kBadRequest, std::move(msg)}; }

// An HTTP token: the characters a header name may have.
bool isHeaderName(std::string_view name) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
  });
}

// A value is written on the request's header line as it is, so a line break
// would end the line and start a header of the agent's choosing (past the
// dropped names, onto a connection other calls share); a NUL cuts it.
bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

std::pair<secretHTTPRequest, std::optional<vaultRefusal>> parseSecretHTTP(
    const nlohmann::json& cmd) {
  secretHTTPRequest req;
  req.method = "GET";
  if (!cmd.is_object()) return {req, bad("secret.http without a request")};
  req.id = trimmedText(cmd, "id");
  if (auto it = cmd.find("issued_at"); it != cmd.end() && it->is_number()) {
    const double secs = it->get<double>();
    if (secs > 0 && secs < 1e11) {
      // Whole seconds apart from the fraction, so a fraction of a second keeps
      // its digits.
      const double whole = std::floor(secs);
      req.issuedAt = base::TimePoint{} + std::chrono::seconds(static_cast<int64_t>(whole)) +
                     std::chrono::nanoseconds(static_cast<int64_t>((secs - whole) * 1e9));
    }
  }
  req.secretID = trimmedText(cmd, "secret_id");
  req.requester = requesterOf(cmd);

  auto r = cmd.find("request");
  if (r == cmd.end() || !r->is_object()) return {req, bad("secret.http without a request")};
  const nlohmann::json& request = *r;
  for (const char* key : {"method", "url", "body_b64"}) {
    auto v = request.find(key);
    if (v != request.end() && !v->is_null() && !v->is_string()) {
      return {req, bad(std::string("the request's ") + key + " is not text")};
    }
  }
  std::string method = trimmedText(request, "method");
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";
  req.method = method;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE" && method != "HEAD") {
    return {req, bad("method " + method + " is not allowed")};
  }
  req.url = trimmedText(request, "url");

  if (auto h = request.find("headers"); h != request.end() && !h->is_null()) {
    if (!h->is_object()) return {req, bad("the request's headers are not an object")};
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return {req, bad("a header value is not text")};
      if (!isHeaderName(name)) return {req, bad("a header name is not an HTTP token")};
      if (!isHeaderValue(value.get_ref<const std::string&>())) {
        return {req, bad("a header value holds a line break or a NUL")};
      }
      req.headers[name] = value.get<std::string>();
    }
  }

  const std::string b64 = trimmedText(request, "body_b64");
  if (!b64.empty()) {
    if (b64.size() / 4 * 3 > kMaxRequestBody + 2) return {req, bad("the body is too large")};
    auto body = base::base64Decode(b64);
    if (!body) return {req, bad("the body is not base64")};
    if (body->size() > kMaxRequestBody) return {req, bad("the body is too large")};
    req.body = std::move(*body);
  }

  if (auto t = request.find("timeout_ms"); t != request.end() && t->is_number()) {
    const double ms = t->get<double>();
    if (ms > 0) {
      req.timeout = std::chrono::milliseconds(
          static_cast<int64_t>(std::min(ms, static_cast<double>(kMaxTimeoutMS))));
    }
  }
  if (auto s = request.find("stream"); s != request.end() && s->is_boolean()) {
    req.stream = s->get<bool>();
  }
  return {req, std::nullopt};
}

}  // namespace rizodiv::vault
