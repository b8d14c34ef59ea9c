// Which addresses are the program's own interface: the web-view host's pages,
// the service and the local runtime's portal. Agents may not open, read or act
// on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv {
class App;
}

namespace rizodiv::screen {

struct portalFacts {
  // The host the web-view host serves the program's own page under: it and every
  // name below it, on any scheme and port, are the page's. Empty: none.
  std::string pageHost;
  std::string baseDomain;
  std::vector<std::string> serverAliases;
  std::string serverURL;    // the configured service
  std::string localPortal;  // the local runtime's portal origin; empty until known
};

// The host as a browser reads it: lower case, one trailing "." dropped, an IPv4
// address in any of its accepted spellings ("127.1", "2130706433",
// "0x7f.0.0.1") as four decimal parts, an IPv6 address in its shortest form.
std::string canonicalHost(std::string_view host);
// "localhost", a name under ".localhost", or an address that reaches this
// computer's own listeners: 127.0.0.0/8, 0.0.0.0, ::1, :: and ::ffff:127.0.0.0/104.
bool loopbackBrowserHost(std::string_view host);

bool protectedPortalURLWith(std::string_view url, const portalFacts& facts);
// The same with the web-view host's page and the App's deployment, server and
// local portal.
bool protectedPortalURL(App& app, std::string_view url);

}  // namespace rizodiv::screen
