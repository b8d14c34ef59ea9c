#include "rizodiv/account/auth_client.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/go_format.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/server_url.h"

namespace rizodiv::account {
namespace {

std::optional<int> effectivePort(const deployment::ParsedURL& url) {
  if (url.port.empty()) return url.scheme == "https" ? 443 : 80;
  int port = 0;
  auto [end, ec] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  if (ec != std::errc() || end != url.port.data() + url.port.size()) return std::nullopt;
  return port;
}

}  // namespace

base::HttpRequest jsonPost(const std::string& url, const nlohmann::json& body) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = base::dumpJson(body).value_or("{}");
  return request;
}

bool sameAuthOrigin(std::string_view from, std::string_view to) {
  auto source = deployment::parseURL(from);
  auto target = deployment::parseURL(to);
  if (!source || !target || target->hasUser) return false;
  if (source->scheme != target->scheme) return false;
  if (!base::equalFold(source->hostname, target->hostname)) return false;
  auto sourcePort = effectivePort(*source);
  auto targetPort = effectivePort(*target);
  return sourcePort && targetPort && *sourcePort == *targetPort;
}

base::Result<base::HttpResponse> nativeAuthDo(base::HttpRequest request, base::Duration timeout) {
  if (auto allowed = credentialsMayGoTo(request.url, "auth"); !allowed) {
    return std::unexpected(allowed.error());
  }
  request.timeout = timeout;
  request.proxy = base::ProxyMode::kFromEnvironment;
  request.redirects.maxHops = kAuthMaxRedirects;
  request.redirects.rule = [](const std::string& from, const std::string& to) -> base::Status {
    if (sameAuthOrigin(from, to)) return {};
    return base::fail(base::kRedirectNotFollowed);
  };
  auto response = base::httpDo(request);
  if (!response && response.error().code() == base::kHttpTooManyRedirectsCode) {
    // Named as the request it ended: "Post \"https://...\"".
    std::string op;
    for (char c : request.method) op += op.empty() ? c : base::asciiLower(c);
    return base::fail(base::Error::wrap(
        base::sprintf("%s %q: too many authentication redirects", op,
                      base::redactUrlSecrets(request.url)),
        response.error()));
  }
  return response;
}

base::Result<base::HttpResponse> pairingAuthDo(base::HttpRequest request) {
  if (auto allowed = credentialsMayGoTo(request.url, "pairing"); !allowed) {
    return std::unexpected(allowed.error());
  }
  request.timeout = kPairingTimeout;
  request.proxy = base::ProxyMode::kFromEnvironment;
  request.redirects = {};
  return base::httpDo(request);
}

}  // namespace rizodiv::account
