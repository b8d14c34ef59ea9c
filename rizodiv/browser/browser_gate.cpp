#include "rizodiv/browser/browser_gate.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/static_server.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/screen/protected_url.h"

namespace rizodiv::browser {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool protectedPortalURL(App& app, const std::string& url) {
  // The one check the desktop side uses too, so both read hosts and ports as a
  // browser does.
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
  auto parsed = deployment::parseURL(base::trimSpace(url));
  if (!parsed || parsed->scheme != "file") return url;
  // Host, query and fragment play no part: the path alone names the file.
  const std::string& path = parsed->path;
  std::vector<std::string> folders;
  {
    std::lock_guard lock(app.mu);
    folders = app.folders;
  }
  auto match = permissions::rootContaining(path, folders);
  if (!match) return base::fail(path + " is outside the shared folders");
  // The whole shared folder is served, so the file's own links keep working.
  auto server = startStaticServer(
      match->root, [&app](const std::string& p) { return servable(app, p); },
      [&app](std::string_view bytes) { return servableContent(app, bytes); });
  if (!server) return base::fail(server.error());
  std::string rel;
  if (match->relative != ".") {
    for (size_t start = 0;;) {
      const size_t slash = match->relative.find('/', start);
      if (!rel.empty()) rel += "/";
      rel += escapeSegment(match->relative.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return server->base() + rel;
}

}  // namespace rizodiv::browser
