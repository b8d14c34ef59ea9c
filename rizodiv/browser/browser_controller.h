// The agent's own browser: one Chromium session with a profile of its own,
// launched or reattached on demand, its tabs held per agent and conversation, and
// the page steps of the plain browser actions, each run behind the interface
// check. Closed when no grant keeps it open, at sign-out and at shutdown.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rizodiv/browser/chrome_session.h"
#include "rizodiv/browser/offload_sessions.h"
#include "rizodiv/browser/open_in_browser.h"
#include "rizodiv/screen/operator.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {
namespace website {
struct websiteState;
}

// An agent tab recorded before a website session closed its browser, reopened
// by the next agent browser command.
struct parkedTab {
  std::string owner, conversation, groupKey, groupTitle, url;
  std::vector<std::string> history;
  bool active = false;
  base::TimePoint opened{};
};

// What one command says about where it wants to act.
struct tabHint {
  std::string conversation;
  std::string groupKey;
  std::string title;
  std::string owner;  // never empty
  std::string tabID;
};

// The hint of a command that names neither agent nor conversation.
inline tabHint defaultOwnerHint() {
  tabHint hint;
  hint.owner = "agent";
  return hint;
}
// Reads the hint of `cmd`; none for a command of the default owner without a
// conversation.
std::optional<tabHint> readTabHint(const Json& cmd);
// The owner key of the active map: owner, NUL, conversation.
std::string ownerKey(const std::string& owner, const std::string& conversation);

// One page an owner holds.
struct agentTab {
  TabPtr ctx;
  bool cancelable = false;  // false for a page claimed from the session's own contexts
  std::string groupKey;
  base::TimePoint used{};
  std::string owner;
  std::string conversation;
  base::TimePoint opened{};
  std::vector<std::string> history;  // at most kTabHistory URLs, oldest first
  std::string groupTitle;
  bool restored = false;
};

inline constexpr size_t kTabHistory = 15;
inline constexpr int kTabLimit = 20;

struct browserSession {
  std::optional<base::Process> process;  // a browser this program launched
  TabPtr tabCtx;                         // where actions run
  TabPtr rootCtx;                        // carries the connection; never replaced
  std::vector<TabPtr> replaced;          // former current tabs, cancelled with the session
  bool rootRetired = false;
  bool headless = false;
  std::string path;                                       // "browser" or "website"
  std::map<std::string, std::shared_ptr<agentTab>> tabs;  // target id -> tab
  std::map<std::string, std::string> active;              // owner key -> target id
  std::map<std::string, int64_t> groupIDs;
  TabPtr helper;  // the tab helper's worker, once attached

  // The rows of the hint owner's tabs, oldest first. A tab's page and title come
  // from `live` (its history gains the page); without it, from the history.
  Json tabsOf(const tabHint& hint, const std::optional<std::map<std::string, Json>>& live,
              base::TimePoint now);
};

// Copies every key of `extra` into `reply`, replacing equal keys.
void mergeInto(Json& reply, const Json& extra);
// The group argument of the tab helper's calls; null when the hint names no group.
Json helperGroup(const browserSession& session, const tabHint& hint);
// Appends `url` to the tab's history unless it repeats the last entry, dropping the
// oldest beyond kTabHistory.
void addToHistory(agentTab& tab, const std::string& url);
// Writes the tab helper extension into `folder` (0700), each file 0600.
base::Status writeBrowserHelper(const std::string& folder);
// The tabs command's sub-action: "tabs_action" as text, trimmed, lower case; "list"
// when empty.
std::string tabsSubAction(const Json& cmd);
// Whether the tab shows a blank or new-tab page (a 2 s probe; false when it fails).
bool blankTab(const TabPtr& tab);

// A command value as text (absent "", a string itself, another value its JSON),
// trimmed.
std::string commandText(const Json& cmd, const char* key);
// The command's "tab_id" as text (a string itself, another value its JSON), trimmed.
std::string explicitTabID(const Json& cmd);
// The named keys and the character each stands for.
const std::map<std::string, std::string>& browserKeyNames();
// The DevTools key events that type `c` on a US layout (unknown characters as
// "Unidentified" keys).
std::vector<Json> keyEventsFor(char32_t c);

// A refusal: "ok" false, "error" and "code" both `code`, and "detail" when given.
Json browserRefusal(const std::string& code, const std::string& detail = {});
// The refusal of a command for a tab that has closed.
Json tabClosed(const std::string& id);
// A command's string value, "" when absent or of another type.
std::string commandString(const Json& cmd, const char* key);
// A command's number of seconds when above zero, else `fallback`.
base::Duration commandSeconds(const Json& cmd, const char* key, base::Duration fallback);
// Evaluates `expression` in the page and answers its value; a thrown exception
// fails with its text. `console`: in the console's object group, with the
// command-line API.
base::Result<Json> evaluateInPage(const Tab& tab, const base::Context& ctx,
                                  const std::string& expression, bool console = false,
                                  bool awaitPromise = false);

// The expression that reads the visible text of a page and its readable frames.
const char* pageTextScript();

// The reply for an error of the session or of a DevTools step.
Json sessionErr(const base::Error& err);
// The "tab_limit" refusal.
Json tabLimitResult();

// The page an agent read a drop point in: its tab and main-frame address (with the
// fragment).
struct browserDragTarget {
  std::string id;
  std::string url;
};

// One planned drag, in page CSS pixels.
struct browserDrag {
  std::optional<browserDragTarget> binding;
  screen::Point from, to;
  std::vector<screen::Point> steps;
  base::Duration hold{}, duration{}, dwell{};
};
// Reads and plans a drag's arguments; the error text is the refusal's detail.
base::Result<browserDrag> parseBrowserDrag(const Json& cmd);
// The path from (sx, sy) through `points` (waypoints, then the target): 12 to 120
// points, steps of at most 24 px when 120 points suffice, the last one the target.
std::vector<screen::Point> browserDragSteps(std::vector<screen::Point> points, double sx,
                                            double sy);

// A tab's window on the screen and its viewport; all zero when unknown.
struct browserWindowMetrics {
  double ScreenX = 0, ScreenY = 0, OuterW = 0, OuterH = 0, InnerW = 0, InnerH = 0;
};
// The screen point of page point (x, y), when the metrics allow one.
std::optional<screen::Point> browserPointerPoint(const browserWindowMetrics& m, double x,
                                                 double y);
// Whether the pointer overlay may be drawn; off on this platform, where nothing
// draws it, so no window metrics are ever read.
inline constexpr bool kBrowserPointerOverlay = false;
// The failure of a mouse action whose pointer overlay could not be waited for.
extern const base::Error& kMouseActionCancelled;

// Whether `expression` is the service's probe script (digest `digest`, lowercase
// hex) with only its coordinates changed.
bool validBrowserProbeExpression(std::string_view expression, std::string_view digest);

struct browserHeldButton;
struct browserHeldButtons;
struct browserGesture;
std::shared_ptr<browserHeldButtons> newHeldButtons();

class browserController {
 public:
  // Back reference, set once `App` exists.
  App* app = nullptr;

  // Test hooks, unset in normal use: a profile folder instead of the agent's (no
  // reattach, no reclaim), a headless launch, ignoring certificate errors, and the
  // binary to use (an empty text: none is installed).
  std::string testProfileDir;
  bool testHeadless = false;
  bool testIgnoreCert = false;
  std::optional<std::string> testChromeBinary;
  // The next launch is the website session's headless browser.
  bool websiteHeadless = false;

  // Held by the command entry around every routed command, so they run one at a time.
  std::mutex websiteMu;
  // The website session, made by the first website command; under websiteMu.
  std::shared_ptr<website::websiteState> website;
  // The offload lane's tabs, filter and proxy.
  std::shared_ptr<offloadSessions> offload = std::make_shared<offloadSessions>();
  // The session's root tab, which carries the browser connection; none without a
  // session.
  TabPtr rootTab() const;

  // When positive, replaces the 20 s limit of a website command (tests).
  base::Duration testNavigateTimeout{};

  // Website sessions (rizodiv/browser/website and parked_tabs.cpp).
  std::string profileDir() const;
  std::string sessionPath() const;
  bool sessionHeadless() const;
  bool sessionVisible() const;
  // The current tab of the session, none without one.
  TabPtr currentTab() const;
  // Whether a session exists; when none does, the next launch is the website browser.
  bool noteWebsiteLaunch();
  // Sets websiteHeadless under the controller lock.
  void setWebsiteHeadless();
  // Parks the agents' tabs and closes the session.
  void closeParking();
  // Parks, closes the session and clears websiteHeadless.
  void closeWebsiteBrowser();
  // Reopens the parked tabs unless a website session holds the browser.
  void restoreParkedTabs();
  // A fresh unowned tab when `ctx` is an agent's.
  TabPtr websiteOwnTab(const TabPtr& ctx);
  // The parked tabs waiting (tests).
  size_t parkedCount() const;

  // Cancels an in-flight pointer gesture with `reason` as its cancellation text.
  void cancelGesture(const std::string& reason);

  // Mouse input (browser_mouse.cpp). When positive, replaces the 15 s after which a
  // held button is released by itself (tests).
  base::Duration testHoldLimit{};
  // When set, the probe digest instead of the build's (tests).
  std::string testProbeDigest;
  // The "local_browser_mouse" command, as one gesture.
  Json mouseInContext(const base::ContextPtr& cmdCtx, const Json& cmd);
  // A gesture's context and the function that ends it.
  struct gestureBegun {
    base::ContextPtr ctx;
    std::function<void()> finish;
  };
  base::Result<gestureBegun> beginBrowserGesture(const base::ContextPtr& cmdCtx,
                                                 const base::ContextPtr& baseCtx, const Tab& tab);
  // Cancels the gesture in flight with `reason`; its done signal (a context that
  // ends when the gesture has finished), none when no gesture is in flight.
  base::ContextPtr signalBrowserGesture(const std::string& reason);
  // Refuses new gestures and waits up to 3 s for the one in flight; the function
  // returned ends the refusal.
  std::function<void()> drainBrowserGesture();
  // Whether a button is held in the tab (tests).
  bool buttonHeld(const std::string& targetId);
  // After the tab commands closed tab `targetId`: forgets a button held there,
  // sending its release only to the browser's first page, which stays open.
  void finishClosedBrowserTab(const std::string& targetId);
  // The probe's tab, or the refusal that answers the probe.
  std::variant<TabPtr, Json> existingBrowserProbeTab(const tabHint& hint,
                                                     const std::string& named);
  // Cancels a gesture, forgets parked tabs and closes the agent's browser session.
  void Close();
  // Clears websiteHeadless when no session exists, so that an ordinary command
  // launches the visible agent browser.
  void forgetWebsiteHeadless();
  // A session exists.
  bool open() const;
  // The launched browser's process id, -1 when this run launched none.
  pid_t browserPid() const;

  // The current tab of a live session, launching or reattaching when needed.
  base::Result<TabPtr> ensureSession();

  // The replies of the plain actions.
  Json status(const Json* cmd);
  Json navigate(const Json& cmd);
  Json readPage(const Json& cmd);
  Json screenshot(const Json& cmd);
  Json scroll(const Json& cmd);
  Json selectOption(const Json& cmd);
  Json key(const Json& cmd);
  Json typeText(const Json& cmd);
  Json injectJS(const Json& cmd);
  // The tab an input action acts in, or the refusal that answers it.
  std::variant<TabPtr, Json> browserInputTab(const Json& cmd);
  Json browserInputError(const Json& cmd, const TabPtr& tab, const base::Error& err);
  // The plain-action table.
  Json dispatchBrowserAction(const std::string& action, Json cmd);

  // Before an action: makes the hint's tab current. A reply ends the command.
  std::optional<Json> aimTab(const std::optional<tabHint>& hint, const std::string& action);
  // After an action: records the reply's page in the hint's tab and names the tab
  // in status and navigate replies.
  void afterAction(const std::optional<tabHint>& hint, const std::string& action, Json& reply);

  // Brings the current tab to the front inside the browser, restoring a minimised
  // window first: whether the window's bounds are known, whether it worked, and
  // the window's rectangle.
  struct frontResult {
    bool boundsKnown = false;
    bool ok = false;
    int64_t x = 0, y = 0, w = 0, h = 0;
  };
  frontResult bringTabToFront();
  // The tab to the front inside the browser, then the browser's own window on the
  // desktop when the desktop back-end offers window operations; never fails.
  void raiseAgentBrowser();

  // The frame check before and after `steps`, all within `ctx`.
  base::Status protectedRun(const Tab& tab, const base::Context& ctx,
                            const std::function<base::Status()>& steps);
  base::Status checkInterface(const Tab& tab, const base::Context& ctx);

  // The tabs an owner holds (tests and the tab commands).
  std::vector<std::string> tabsOf(const std::string& owner);

  // The tab list and the keys merged into status and navigate replies.
  Json tabSummary(const tabHint& hint);
  Json tabsListResult(const tabHint& hint);
  // The current tab's id when the hint's owner holds it, else "".
  std::string currentTabID(const tabHint& hint);
  // The tab commands' steps; none is success.
  std::optional<Json> openNewTab(const tabHint& hint);
  std::optional<Json> closeAgentTab(const tabHint& hint, const std::string& targetId);
  // The status of the hint's tab, and of its conversation (handled false: the plain
  // status answers).
  Json tabStatus(const tabHint& hint);
  std::pair<Json, bool> agentStatus(const tabHint& hint);

 private:
  // Caller holds mu.
  void closeSession();
  void parkTabs();
  base::Result<TabPtr> ensureSessionLocked();
  base::Result<TabPtr> launchOrReattach();
  // The interface guard and focus emulation, within `limit`.
  base::Status prepareTab(const TabPtr& tab, base::Duration limit = std::chrono::seconds(5));
  base::Status installInterfaceGuard(const TabPtr& tab, base::Duration limit);
  std::optional<std::map<std::string, Json>> liveTargets();
  std::optional<std::map<std::string, Json>> pruneTabs();
  void forgetTab(const std::string& targetId);
  std::string latestTabExcept(const std::string& owner, const std::string& conversation,
                              const std::string& leaveOut);
  TabPtr unownedTab();
  std::shared_ptr<agentTab> claim(const TabPtr& ctx, std::shared_ptr<agentTab> tab,
                                  const tabHint& hint);
  void activate(const std::shared_ptr<agentTab>& tab, const tabHint& hint);
  std::shared_ptr<agentTab> openTab(const tabHint& hint);
  bool startTab(const TabPtr& tab);
  bool fileTab(const TabPtr& tab, const tabHint& hint);
  // The tab helper: written beside the profile, loaded, its worker attached.
  void installTabHelper(const std::string& profileDir);
  // Calls self.nimbrook.<op>(args...) in the helper's worker (5 s); `result` gets
  // the value answered.
  bool helperCall(const std::string& op, Json* result, const std::vector<Json>& args);
  int ownedCount(const std::string& owner) const;

  Json dragMouse(const base::ContextPtr& gesture, const TabPtr& tab, const std::string& button,
                 int modifiers, const browserDrag& drag);
  Json pointerAction(const base::ContextPtr& gesture, const TabPtr& tab, const Json& cmd,
                     const std::string& event, const std::string& button, int count,
                     int modifiers, double x, double y);

  std::mutex mouseMu;
  const std::shared_ptr<browserHeldButtons> held = newHeldButtons();
  std::mutex gestureMu;
  std::shared_ptr<browserGesture> gesture;
  int gestureClosers = 0;

  mutable std::mutex mu;
  std::unique_ptr<browserSession> session;
  // Guarded by mu.
  std::vector<parkedTab> parked;
};

// A desktop window as the window list shows it.
struct agentWindow {
  uint64_t id = 0;
  pid_t pid = 0;
  int64_t x = 0, y = 0, w = 0, h = 0;
};
// The agent browser's window among `windows`: only those of `pids` count; the first
// whose rectangle matches the known bounds within 2 units, else the largest (the
// first of equal areas).
std::optional<uint64_t> pickAgentBrowserWindow(const std::vector<agentWindow>& windows,
                                               const std::vector<pid_t>& pids, bool boundsKnown,
                                               int64_t x, int64_t y, int64_t w, int64_t h);

// The "local_browser_tabs" command for every sub-action but the list, which the
// entry answers before any grant.
Json browserTabs(browserController& controller, const Json& cmd, std::optional<tabHint> hint);

// The "local_browser_mouse_target" command: the service's probe script in an
// isolated world of the tab's top frame.
Json browserMouseTarget(App& app, const base::ContextPtr& ctx, browserController& controller,
                        const Json& cmd);

// Cancels the browser controller's in-flight gesture, when there is a controller.
void CancelBrowserGestures(App& app, const std::string& reason);
// True while "browser_control" or "browser_js" is granted.
bool browserGrantActive(App& app);

}  // namespace rizodiv::browser
