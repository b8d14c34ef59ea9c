// The agent browser's keeper: a small process of the program's own executable that
// starts Chromium with the DevTools protocol on a private pipe, holds that pipe, and
// offers it on a Unix socket in a private folder of the session's runtime folder to
// processes of this user only. It outlives the program, so a later run reattaches to
// the browser an earlier one left open; no TCP port exists that another local user
// could reach.
//
// One client at a time: a new one takes the place of the last. What a client set up
// on the browser ends when it leaves, as when a DevTools connection closes: its
// sessions are detached (with their request interception), its browser contexts
// disposed and target discovery and auto-attach turned off. Command ids are the
// keeper's own on the pipe, so an answer meant for a client that left never reaches
// the next one. The keeper ends with the browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/devtools.h"
#include "base/error.h"

namespace rizodiv::browser {

inline constexpr char kBrowserKeeperFlag[] = "--nimbrook-browser-keeper";

// The keeper's socket for the browser of `profileDir`, in the private folder
// "nimbrook-rizodiv-browser" of the runtime folder (made when missing).
base::Result<std::string> browserKeeperSocket(const std::string& profileDir);

// The keeper's command line: `program` in keeper mode, serving on `socketPath`,
// starting `browserArgv` (program first); with `browserUser` >= 0 (root only) the
// browser runs as that user in a user namespace (see webhost::runAsBrowserUser).
std::vector<std::string> browserKeeperArguments(const std::string& program,
                                                const std::string& socketPath,
                                                const std::vector<std::string>& browserArgv,
                                                int browserUser = -1);

// `args` are the arguments after the program name. Runs the keeper and answers its
// exit code when they ask for it (2 for wrong arguments), nullopt otherwise.
std::optional<int> takeBrowserKeeperMode(const std::vector<std::string>& args);

// Connects to the keeper at `socketPath`: a transport to its browser. Fails when
// nothing listens there or the listener is not a process of this user.
base::Result<std::unique_ptr<base::DevToolsTransport>> dialBrowserKeeper(
    const std::string& socketPath);

}  // namespace rizodiv::browser
