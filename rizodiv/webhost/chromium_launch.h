// Starting Debian's Chromium for the window: the real binary (not the wrapper script,
// so the switch set is exactly ours), its own profile folder, and the DevTools
// protocol on a private pipe (descriptors 3 and 4 of the child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/devtools.h"
#include "base/error.h"
#include "base/process.h"
#include "rizodiv/webhost/browser_user.h"

namespace rizodiv::webhost {

inline constexpr char kChromiumBinary[] = "/usr/lib/chromium/chromium";

// Switches that keep the browser from reaching any server on its own: no
// background requests (variations, component and extension updates, the
// translate list, suggestions), no sync or account sign-in, no safe-browsing or
// phishing-model downloads, no pings, no crash or metrics reports, no network
// quality or domain reliability beacons, no autofill server and no field trials.
inline constexpr const char* kQuietBrowserSwitches[] = {
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--disable-crash-reporter",
    "--disable-field-trial-config",
    "--metrics-recording-only",
    "--no-pings",
    "--no-service-autorun",
    "--disable-features=AutofillServerCommunication,OptimizationHints,Translate,MediaRouter,"
    "DialMediaRouteProvider,CertificateTransparencyComponentUpdater,"
    "InterestFeedContentSuggestions,SafeBrowsingEnhancedProtection,NetworkTimeServiceQuerying",
    // No switch turns off the component updater's first check; pointing it at an
    // address that answers nothing does.
    "--component-updater=url-source=http://0.0.0.0:9",
};

// Nor does a switch turn off the account list that browser sign-in fetches at start;
// pointing sign-in at an address that answers nothing does. The browser shows a
// warning bar for this switch in a window it opens at start, so the window's browser
// reads the same address from a file instead (see prepareWindowProfile).
inline constexpr char kNoAccountListSwitch[] = "--gaia-url=http://0.0.0.0:9";
// The file in the window's profile folder that points sign-in nowhere.
inline constexpr char kSignInConfigFile[] = "sign-in-config.json";

struct LaunchSettings {
  std::string binary = kChromiumBinary;
  std::string userDataDir;
  // No display: run without a window.
  bool headless = false;
  // Who the browser runs as, which the launch decides (browserUserForLaunch). Chromium
  // refuses to run as root with its sandbox, and the switch that turns the sandbox off
  // raises a warning bar above the page; a root program's browser is an ordinary user in
  // a user namespace of its own instead, where the sandbox works and nothing is switched
  // off. >= 0 (root only): that user outside its namespace; it owns the profile folder.
  int browserUser = -1;
  // The sandbox is switched off: only as root where no user namespace can be made. Set
  // before the launch (tests), the browser runs so as this program's own user.
  bool noSandbox = false;
  // Tests only: opens a DevTools port on 127.0.0.1 (0 picks a free one) so that a
  // test can attach to the same browser. Negative: none.
  int debuggingPort = -1;
  // Tests only: a stand-in microphone and camera, so that what a page may record is
  // decided by its permissions alone. The permission decisions stay the real ones.
  bool fakeMediaDevices = false;
  // Tests only: pages of a test service on this computer, under its own certificate,
  // load in the window's frames.
  bool testServiceOnLoopback = false;
  // Tests of the page alone: cross-site frames stay in the page's renderer process.
  // The attached test driver can lose track of a cross-site frame that is blanked and
  // loaded again within one turn while it moves between processes (the portal's forced
  // reload does that). Origins and messages are the same either way, but the host's
  // scripts for a frame's own target then have no target to go to, so tests of the
  // host keep the browser's own process model.
  bool framesInOneProcess = false;
  // The browser builds no web page of its own for its window's address bar. It
  // preloads the suggestion popup at start, in a renderer of its own, and that costs
  // more processor time than loading the host's page. A headless browser always leaves
  // it out (it has no window to show it in); tests set this for any browser.
  bool noAddressBarPopup = false;
  // The window opens at this size, or maximised from its first showing on.
  int width = 1024, height = 576;
  bool startMaximised = false;
  bool darkTheme = false;
  // What the window shows until the host has loaded the page into it: the window's
  // title on its background colour (a CSS colour), never a white page.
  std::string title;
  std::string background;
};

// A root program's browser has none of root's rights. A root program started for a
// person's desktop (sudo keeping DISPLAY and XAUTHORITY) holds that person's display
// key in a file only root (or that person) may read; the browser gets a copy in its
// own profile folder, named in `env`, or it could not open its window at all.
void giveDisplayKey(std::vector<std::string>& env, const std::string& userDataDir);

// The environment entries that keep the files a browser on `userDataDir` writes beside
// its profile (its crash reports, the settings store's runtime files, its single-instance
// folder where the socket's path fits) in that folder.
// `ownRuntime`: the browser runs as a user of its own, whom the runtime and temporary
// folders of the environment are not.
void keepBrowserFilesInProfile(std::vector<std::string>& env, const std::string& userDataDir,
                               bool ownRuntime);

// The window's first page: `title` on `background`, from no server. The browser makes
// an app window only of an address it can load, so "about:blank" would give an
// ordinary tabbed window.
std::string appWindowStart(std::string_view title, std::string_view background);

// Settings for this computer: headless without a display.
LaunchSettings launchSettingsForThisComputer();

// Adds `features` to the one --disable-features switch in `args`: the browser reads
// only the last such switch, so a second one would turn the others back on.
void disableBrowserFeatures(std::vector<std::string>& args, std::string_view features);

// The address bar's suggestion popup, which the browser builds at start as a page of
// its own in a renderer of its own. Without a window nothing can ever show it, and it
// costs more processor time than the first page a session loads.
inline constexpr char kAddressBarPopupFeatures[] = "WebUIOmniboxPopup,WebUIOmniboxAimPopup";

// Writes the profile's preferences the window relies on into `userDataDir` before
// the browser starts, keeping whatever else the profile holds: no password manager,
// no autofill, no browser sign-in; and the sign-in address file. A root program's
// browser owns the profile and may change it meanwhile: no link in it is followed.
base::Status prepareWindowProfile(const std::string& userDataDir);

// The command line, program first.
std::vector<std::string> chromiumArguments(const LaunchSettings& settings);

// A running browser, owned: destroying it ends the browser's whole process group.
class BrowserProcess {
 public:
  static base::Result<BrowserProcess> launch(const LaunchSettings& settings);

  BrowserProcess(BrowserProcess&& other) noexcept;
  BrowserProcess& operator=(BrowserProcess&& other) noexcept;
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  pid_t pid() const;
  // The settings the browser runs with: those given, with who it runs as.
  const LaunchSettings& settings() const { return settings_; }
  // The pipe to the browser; taken once.
  std::unique_ptr<base::PipeTransport> takeTransport() { return std::move(transport_); }
  // True once the browser has ended, within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout);
  // How the browser ended, once waitFor saw it end: its exit status and the last
  // lines it wrote on its standard error (for the log: why a browser went away
  // cannot be found out afterwards); empty while it runs.
  std::string howItEnded();
  // Ends the browser and everything it started.
  void kill();

  // The last bytes of the browser's standard error that are kept.
  static constexpr size_t kKeptErrorBytes = 2048;

 private:
  BrowserProcess() = default;

  struct ErrorTail;

  LaunchSettings settings_;
  std::optional<base::Process> process_;
  std::optional<base::ExitStatus> ended_;
  std::shared_ptr<ErrorTail> errors_;
  std::unique_ptr<base::PipeTransport> transport_;
};

// The DevTools port the browser opened (tests): read from "DevToolsActivePort" in its
// profile folder, waiting up to `timeout` for the file.
base::Result<int> readDevToolsPort(const std::string& userDataDir,
                                   std::chrono::milliseconds timeout);

}  // namespace rizodiv::webhost
