// The agent's Chromium, as the DevTools client sees it: finding the binary, the
// agent profile, launching it behind its keeper (the DevTools protocol on a private
// pipe, offered to this user alone), reattaching to the browser a former run left
// open through its keeper, taking the profile back from processes that hold it,
// and tab contexts: one attached DevTools session per page, made under the
// connection's root tab and ended with it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/devtools.h"
#include "base/error.h"
#include "base/process.h"

namespace rizodiv::browser {

using Json = nlohmann::json;

// Answered when no usable browser binary exists.
inline const base::Error& kChromeNotFound =
    *new base::Error(base::Error::sentinel("chrome not found", "chrome_not_found"));

// One page the program is attached to. `ctx` ends when the tab is cancelled or
// the browser connection ends; cancelling a tab other than the root closes its
// page while the browser is still connected, and cancelling the root ends the
// connection.
struct Tab {
  std::shared_ptr<base::DevToolsClient> client;
  std::string targetId;
  std::string sessionId;
  bool root = false;
  base::ContextPtr ctx;
  base::CancelFn cancel;
  std::vector<uint64_t> subscriptions;  // event handlers that go with the tab
  std::vector<base::DoneRegistration> onEnd;
};
using TabPtr = std::shared_ptr<Tab>;

// The target id a tab is attached to; "" for none.
std::string targetIDOf(const TabPtr& tab);

// Runs one DevTools method in `tab`'s page session (or on the browser when
// `browserLevel`), bounded by `ctx`'s deadline (30 s when it has none) and failing
// at once when `ctx` has ended.
base::Result<Json> cdpCall(const Tab& tab, const base::Context& ctx, std::string_view method,
                           Json params = Json::object(), bool browserLevel = false);

// The 2 s probe of a tab's target: (gone, reason), with reason "target_gone",
// "alive", "timeout" or "error". Only a target the browser says it does not have
// counts as gone.
struct TargetProbe {
  bool gone = false;
  std::string reason;
};
TargetProbe agentTabGone(const TabPtr& tab);
TargetProbe classifyTargetProbe(const std::optional<base::Error>& err);

// What a launch asks for.
struct LaunchPlan {
  std::string binary;
  std::string profileDir;
  bool headless = false;  // forced headless (tests) or the website browser
  bool website = false;   // the website session's browser: a fixed window size
  bool ignoreCert = false;
  bool noDisplay = false;  // no display to show a window on: headless all the same
  // Who the browser runs as, which the launch decides (webhost::browserUserForLaunch).
  // The sandbox is off: only as root where no user namespace can be made. Set before the
  // launch (tests), the browser runs so as this program's own user.
  bool noSandbox = false;
  // Root only: the browser's own user outside its user namespace
  // (webhost::browserUserOutside), with its sandbox; -1: this program's user.
  int browserUser = -1;
};
// The command line, program first, ending with the first page.
std::vector<std::string> agentChromeArguments(const LaunchPlan& plan);

// A browser connection with its first page attached as the root tab.
struct Connection {
  // The browser's keeper, only when this program started it; ending its process
  // group ends the browser too.
  std::optional<base::Process> process;
  std::shared_ptr<base::DevToolsClient> client;
  TabPtr root;
};

// Starts the browser behind a keeper of its own (`program` in keeper mode; empty:
// this executable) and attaches to its first page within `limit`.
base::Result<Connection> launchChrome(const LaunchPlan& plan, base::Duration limit,
                                      const std::string& program = {});
// Connects to the keeper of the browser of `profileDir` within `limit`.
base::Result<Connection> connectChrome(const std::string& profileDir, base::Duration limit);
// The browser a keeper this program started runs; -1 when there is none (yet).
pid_t keptBrowserPid(pid_t keeper);
// A new tab context under `root`: attached to `targetId`, or, when that is empty,
// on a new blank page; the page is made or attached within `limit`.
base::Result<TabPtr> openTabContext(const TabPtr& root, const std::string& targetId,
                                    base::Duration limit);
// A context attached to the worker `targetId` under `root`, within `limit`; ending
// it detaches and leaves the worker running.
base::Result<TabPtr> attachWorkerContext(const TabPtr& root, const std::string& targetId,
                                         base::Duration limit);
// Asks the browser to quit and waits up to `limit` for the connection to go.
void gracefulClose(const TabPtr& root, base::Duration limit);

// The first usable binary: Debian's Chromium, then Google Chrome, then the real
// program behind "chromium", "chromium-browser", "google-chrome-stable" or
// "google-chrome" on PATH; only ELF executables count, so that the switch set is
// exactly ours. Empty: none.
std::string chromeBinary();
std::string chromeBinaryAmong(const std::vector<std::string>& candidates);
// What the search found. A snap's Chromium is never used: its confinement keeps it
// out of hidden folders of the home folder, where the agent profile lives
// (~/.nimbrook/chrome-profile), so it could not open the agent's profile;
// `snapOnly` says that it was the only one found.
struct ChromeSearch {
  std::string binary;
  bool snapOnly = false;
};
ChromeSearch chromeSearch();
// The same over `fixed` paths, then the folders of `pathEnv`, with `snapLauncher`
// the snap's own command (/snap/bin/chromium).
ChromeSearch findChromeBinary(const std::vector<std::string>& fixed, const std::string& pathEnv,
                              const std::string& snapLauncher);
// ~/.nimbrook/chrome-profile.
std::string nimbrookBrowserProfileDir();
// The folder beside the profile that the tab helper is loaded from.
std::string tabHelperFolder(const std::string& profileDir);
base::Result<int> freePort();
// The browsers started on the profile folder (--user-data-dir); never this process.
// Ascending.
std::vector<pid_t> profileHolders(const std::string& profileDir);
// Removes the profile's "SingletonLock" when the process it names on this computer is
// no browser on the profile (one that ended, or another program since given its pid).
void removeStaleProfileLock(const std::string& profileDir);
// Interrupts each, waits up to 2 s, then kills what still runs.
void endProcesses(const std::vector<pid_t>& pids);

}  // namespace rizodiv::browser
