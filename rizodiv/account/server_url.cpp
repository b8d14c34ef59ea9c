#include "rizodiv/account/server_url.h"

#include "base/http_client.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"

namespace rizodiv::account {

bool isLoopbackHost(std::string_view host) {
  return base::equalFold(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

base::Result<std::string> validatedServerURL(std::string_view text) {
  std::string normalized = deployment::Current().NormalizeServer(text);
  auto url = deployment::parseURL(normalized);
  if (!url) return base::fail(kServerURLError);
  bool http = url->scheme == "http";
  if (!http && url->scheme != "https") return base::fail(kServerURLError);
  if (url->hostname.empty() || url->hasUser || !url->rawQuery.empty() || url->forceQuery ||
      url->hasFragment || !url->opaque.empty()) {
    return base::fail(kServerURLError);
  }
  // An IPv6 literal counts only when written in brackets.
  if (url->hostname.find(':') != std::string::npos) {
    auto authority = normalized.find("://");
    if (authority == std::string::npos || normalized.compare(authority + 3, 1, "[") != 0) {
      return base::fail(kServerURLError);
    }
  }
  if (http && !isLoopbackHost(url->hostname)) return base::fail(kServerURLError);
  return normalized;
}

base::Status credentialsMayGoTo(std::string_view url, std::string_view sender) {
  auto parsed = deployment::parseURL(url);
  if (parsed && !parsed->hostname.empty()) {
    if (parsed->scheme == "https" || parsed->scheme == "wss") return {};
    if ((parsed->scheme == "http" || parsed->scheme == "ws") && isLoopbackHost(parsed->hostname)) {
      return {};
    }
  }
  base::logf(
      "%s: refused to send a token or password to %q: only TLS, or plain http to this computer",
      sender, base::redactUrlSecrets(url));
  return base::fail(kServerURLError);
}

}  // namespace rizodiv::account
