#include "rizodiv/browser/browser_gate.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/screen/protected_url.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::browser {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool protectedPortalURL(App& app, const std::string& url) {
  // The window's page host, which only this program's own view serves; everything
  // else is the one check the desktop side uses too, so both read hosts and ports
  // as a browser does.
  if (auto parsed = deployment::parseURL(base::trimSpace(url))) {
    const std::string host = screen::canonicalHost(parsed->hostname);
    const std::string start = webhost::kStartHost;
    if (host == start || host.ends_with("." + start)) return true;
  }
  return screen::protectedPortalURL(app, base::trimSpace(url));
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
