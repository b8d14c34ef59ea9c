// Which addresses the agent's browser may open, and which count as the program's
// own interface (the window's page, the service's portal, the local portal), which
// no agent may see in any tab.
#pragma once

#include <string>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {

// The refusal for a page that is, or shows, the program's own interface.
inline const base::Error& kInterfaceProtected = *new base::Error(base::Error::sentinel(
    "Agents cannot see or control the Nimbrook interface.", "nimbrook_interface_protected"));

// True when `url` points at the program's own interface: the window's page host
// or any name under it, and whatever the desktop side counts as the program's
// own (the service's domains, the configured server, the running local portal),
// with hosts and ports read as a browser reads them.
bool protectedPortalURL(App& app, const std::string& url);

// The navigate gate: web pages, data and about:blank, and files inside the shared
// folders that no sensitive-path rule closes.
bool browserNavigable(App& app, const std::string& url);

// The address the browser opens for `url`: a file inside a shared folder becomes its
// address on the loopback server of that folder; other URLs come back unchanged.
base::Result<std::string> browserNavigateTarget(App& app, const std::string& url);

}  // namespace rizodiv::browser
