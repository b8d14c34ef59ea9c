#include "rizodiv/browser/browser_gate.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::browser {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string bareHost(std::string host) {
  host = lower(std::move(host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool sameOrSubdomain(const std::string& host, const std::string& domain) {
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

bool loopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
         host.ends_with(".localhost");
}

std::string portOf(const deployment::ParsedURL& u) {
  if (!u.port.empty()) return u.port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

}  // namespace

bool protectedPortalURL(App& app, const std::string& url) {
  auto parsed = deployment::parseURL(base::trimSpace(url));
  if (!parsed) return false;
  const std::string host = bareHost(parsed->hostname);
  if (host.empty()) return false;
  if (sameOrSubdomain(host, webhost::kStartHost)) return true;
  const auto& deploy = deployment::Current();
  if (sameOrSubdomain(host, bareHost(deploy.BaseDomain))) return true;
  for (const auto& alias : deploy.ServerAliases) {
    if (host == bareHost(alias)) return true;
  }
  std::string server, localOrigin;
  {
    std::lock_guard lock(app.mu);
    server = app.server;
    localOrigin = app.protectedLocalOrigin;
  }
  if (auto configured = deployment::parseURL(deploy.NormalizeServer(server));
      configured && !configured->hostname.empty() && host == bareHost(configured->hostname)) {
    return true;
  }
  if (!localOrigin.empty()) {
    if (auto local = deployment::parseURL(localOrigin); local && !local->hostname.empty()) {
      const std::string localHost = bareHost(local->hostname);
      const bool sameHost = host == localHost || (loopbackName(host) && loopbackName(localHost));
      if (sameHost && portOf(*parsed) == portOf(*local)) return true;
    }
  }
  return false;
}

bool browserNavigable(App& app, const std::string& url) {
  if (protectedPortalURL(app, url)) return false;
  const std::string text(base::trimSpace(url));
  auto parsed = deployment::parseURL(text);
  if (!parsed) return false;
  const std::string& scheme = parsed->scheme;
  if (scheme == "http" || scheme == "https" || scheme == "data") return true;
  if (scheme == "about") return lower(text) == "about:blank";
  if (scheme != "file") return false;
  // A file address names an absolute path here: the leading "/" belongs to it (only
  // a drive-letter path would drop it).
  const std::string& path = parsed->path;
  if (path.empty() || !isAllowed(app, path)) return false;
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    overrides = app.overrides;
  }
  if (!overrides) return true;
  auto open = [&](const std::string& kind) { return overrides->isActive(kind); };
  return permissions::matchSensitivePathRules(path, open, false).empty();
}

base::Result<std::string> browserNavigateTarget(App& app, const std::string& url) {
  (void)app;
  auto parsed = deployment::parseURL(base::trimSpace(url));
  if (parsed && parsed->scheme == "file") {
    return base::fail("the loopback file server is not available in this build");
  }
  return url;
}

}  // namespace rizodiv::browser
