// `App`: the one application object. It holds the settings, the connection state,
// the activity log and the root object of every subsystem; its exported methods
// are the page's interface, and every subsystem reaches every other through it.
//
// Lock order: the sign-in lock (`grantSession`) before the App mutex (`mu`). `mu`
// is held only for short reads and writes; nothing is sent, saved, emitted or
// asked of a person while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/wake_signal.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/sign_in_lock.h"
#include "rizodiv/webhost/frontend.h"

namespace base {
class WebSocketConn;
}

namespace rizodiv {

namespace account {
class portalWatch;
struct cloudWebSession;
struct DeviceAgentsView;
struct WebsitePolicyView;
struct chatHistoryConsent;
}  // namespace account
namespace apps {
class appsRuntime;
}
namespace browser {
class browserController;
struct browserOpenConsent;
namespace website {
class localWebsiteViewer;
}
}  // namespace browser
namespace cli {
struct cliRejoinPlan;
class engine;
}
namespace localrt {
class localNimbrook;
class localSyncer;
class modelPuller;
struct localServiceDecl;
struct localHTTPState;
}  // namespace localrt
namespace permissions {
class rateLimiter;
class overrideState;
class browserPromptState;
class grantPromptState;
struct accessLedger;
struct contactShareState;
}  // namespace permissions
namespace screen {
class rizodivController;
class localScreencast;
}  // namespace screen
namespace vault {
class vault;
struct pinPrompt;
struct VaultEnrollTicket;
}  // namespace vault

class appUpdater;
struct egressDialer;
class localTunnel;
class tunnelLane;
class wsWriter;

class App {
 public:
  explicit App(base::Clock& clock);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Local website view, CLI rejoin, local runtime and portal ---
  std::shared_ptr<browser::website::localWebsiteViewer> localWebsite;
  std::map<std::string, std::shared_ptr<cli::cliRejoinPlan>> cliRejoin;
  // Times the check of terminal connections after each connection of the cloud
  // lane. Real time, apart from the lane's clock, whose timers tests of the
  // lane account for one by one.
  base::Clock* cliReconcileClock = &base::Clock::real();
  // Makes the CLI engine of a provider for new CLI sessions; unset, the
  // program's own engines.
  std::function<base::Result<std::shared_ptr<cli::engine>>(const std::string&)> cliEngines;
  std::shared_ptr<localrt::localNimbrook> local;
  std::shared_ptr<localrt::localSyncer> sync;
  std::shared_ptr<localrt::modelPuller> models;
  std::shared_ptr<account::portalWatch> portal;
  std::shared_ptr<account::cloudWebSession> cloudWeb;
  uint64_t websitePolicyRequest = 0;
  uint64_t websitePolicyApplied = 0;
  std::string protectedLocalOrigin;
  std::shared_ptr<account::WebsitePolicyView> websitePolicy;
  base::TimePoint websitePolicyChecked{};
  std::string cloudWebServer;
  uint64_t cloudWebLoginGeneration = 0;
  uint64_t websiteEventsGeneration = 0;
  // Serialises the portal sign-in hand-off.
  std::mutex cloudWebHandoff;
  std::atomic<bool> cloudWebRenewing{false};

  // --- Local lane ---
  std::shared_ptr<localTunnel> tunnelLocal;
  uint64_t localLaneGeneration = 0;
  std::shared_ptr<tunnelLane> localLane;
  base::WakeSignal localLaneWake;
  // None also means the cloud lane.
  std::shared_ptr<tunnelLane> lastRizodivLane;
  std::shared_ptr<screen::localScreencast> localView;
  // Cuts a dial or a reconnect wait short.
  base::WakeSignal tunnelRedial;
  // The cloud lane is dialling now (not connected, not waiting to retry).
  bool tunnelDialling = false;

  // --- Agents on this computer and local settings ---
  std::vector<std::string> computerAgents;
  bool computerAgentsKnown = false;
  std::map<std::string, std::string> agentNames;
  std::set<std::string> screenOff;
  std::atomic<bool> agentWaking{false};
  bool localAutoStart = true;
  int64_t syncFileLimitMB = 25;
  bool syncWaitForWiFi = true;
  bool syncLive = true;
  bool forceOffline = false;
  bool localHTTPOff = false;
  std::vector<int> localHTTPPorts;
  std::vector<localrt::localServiceDecl> localServices;
  std::function<bool(int)> portOwner;
  std::shared_ptr<apps::appsRuntime> apps;
  std::unique_ptr<localrt::localHTTPState> localHTTP;

  // --- Updates ---
  std::shared_ptr<appUpdater> updater;
  bool autoUpdate = true;
  // Read-held by every command, grant override and prompt answer; its write side
  // is only ever tried by the updater.
  std::shared_mutex updateGate;
  bool installingUpdate = false;
  std::atomic<bool> downloadSaving{false};
  base::TimePoint lastCommandFinished{};

  // --- Window, connection and settings (guarded by mu) ---
  webhost::RuntimeContextPtr ctx;
  // The App mutex: guards the settings, the connection fields, the activity log,
  // the counters and the status.
  std::mutex mu;
  std::shared_ptr<base::WebSocketConn> conn;
  std::shared_ptr<wsWriter> ws;
  std::atomic<bool> policyReady{false};
  std::function<void()> cancel;
  // Serialises starts of the cloud lane loop.
  std::mutex tunnelStart;
  // Guards statsEmitted: the newest counters' snapshot sent to the window.
  std::mutex statsEmitMu;
  uint64_t statsEmitted = 0;
  std::string status = "disconnected";
  std::string server;
  std::string agent;
  // The sign-in token, held for the program's whole life: on pages a core dump
  // leaves out, wiped when it changes.
  base::SecretString token;
  std::vector<std::string> folders;
  // False until a folder list was ever set: the file then keeps "folders": null.
  bool foldersSet = false;
  bool readOnly = false;
  bool notify = true;
  std::string language = "en";
  std::deque<LogEntry> logs;  // the last kActivityRingSize entries, oldest first
  uint64_t logSequence = 0;
  bool logIDsInitialized = false;
  int64_t commandCount = 0;
  uint64_t statsSnapshots = 0;  // the counters' snapshots taken for the window
  int64_t errorCount = 0;
  int64_t blockedCount = 0;
  base::TimePoint lastActivity{};
  base::TimePoint connectedAt{};

  // --- Permissions ---
  std::unique_ptr<permissions::rateLimiter> limiter;
  std::shared_ptr<permissions::overrideState> overrides;
  std::shared_ptr<browser::browserController> browser;
  std::shared_ptr<permissions::browserPromptState> browserPrompt;
  std::shared_ptr<screen::rizodivController> rizodiv;
  std::shared_ptr<permissions::grantPromptState> grants;
  // The sign-in lock: write-held while the account changes.
  SignInLock grantSession;
  bool grantsSignedOut = false;
  std::unique_ptr<permissions::accessLedger> access;
  std::unique_ptr<permissions::contactShareState> contactShares;
  std::unique_ptr<account::chatHistoryConsent> historyConsent;
  std::unique_ptr<browser::browserOpenConsent> browserOpenConsent;
  base::SecretString tokenStored;
  // The token config.json holds in clear: the one the file had at start-up, kept
  // there until the OS key store has taken it and read it back.
  base::SecretString tokenInFile;
  // The OS key store could not take the account token. A token the file already
  // held stays there (`tokenLeftInFile`); any other is held for this run only
  // (`tokenInMemoryOnly`) rather than written in clear.
  bool tokenInMemoryOnly = false;
  bool tokenLeftInFile = false;
  // The stored sign-in sits in a locked keyring: it is kept as it is and taken
  // up once the keyring is unlocked (`keyringWake` looks again at once).
  bool tokenLocked = false;
  base::WakeSignal keyringWake;

  // --- Vault ---
  std::shared_ptr<vault::pinPrompt> vaultPIN;
  std::shared_ptr<vault::vault> vault;
  std::map<std::string, std::shared_ptr<vault::VaultEnrollTicket>> vaultTickets;

  // --- Desktop control, lanes and device view ---
  bool rizodivLogThumbs = true;
  base::TimePoint disconnectedAt{};
  base::Duration egressUnit{};
  // How egress streams reach their targets; null: the real resolver and rule.
  std::shared_ptr<egressDialer> egressDial;
  bool cloudAcked = false;
  bool revokeHangup = false;
  std::shared_ptr<base::WebSocketConn> livePokeConn;
  bool livePokeSaid = false;
  base::TimePoint livePokeSeen{};
  std::string pendingPairFingerprint;
  std::shared_ptr<account::DeviceAgentsView> deviceAgents;
  uint64_t deviceBindingsRevision = 0;
  uint64_t deviceBindingsRequest = 0;
  uint64_t deviceBindingsApplied = 0;
  uint64_t deviceIdentityRevision = 0;
  uint64_t deviceIdentityRequest = 0;
  uint64_t deviceIdentityApplied = 0;
  bool agentHintApplied = false;
  bool agentHintRunning = false;
  // When set, every UI event goes here instead of the window.
  std::function<void(const std::string&, const nlohmann::ordered_json&)> uiEvent;
  std::function<void(const std::string&, const std::string&, const std::string&)> noticePost;
  std::vector<std::string> taskNoticesSeen;
  base::Duration wsPingPeriod = std::chrono::seconds(30);
  base::Duration wsPongWait = std::chrono::seconds(40);
  base::Duration wsWriteWait = std::chrono::seconds(10);
  bool allowUnrestrictedShell = false;

  // Every duration, timer and "now" of the program.
  base::Clock* const clock;

  // --- Lifecycle ---
  void startup(const webhost::RuntimeContextPtr& runtime);
  void shutdown(const webhost::RuntimeContextPtr& runtime);
  void bringToFront();
  // Bound: ends the program.
  void Quit();
  // Bound: hides the window; the program keeps running.
  void HideWindow();
  // Bound: opens `url` in the system's default browser.
  void OpenURL(const std::string& url);
  // Bound: the edition of this build, always "full".
  std::string Edition() const { return "full"; }

  // The program's first words on its terminal: without a window or a sign-in, what
  // that means and what to do; then the log lines held back meanwhile.
  void tellHowItStarted(const webhost::RuntimeContextPtr& runtime, const std::string& kind);
  void browserSessionSweeper(const base::ContextPtr& ctx);
  void overrideSweeper(const base::ContextPtr& ctx);
  // Removes expired grants; answers the kinds removed.
  std::vector<std::string> sweepOverrides();
  // Counts one refused command in the activity summary.
  void countBlocked();

  // The prompt state, made under the App mutex when missing.
  std::shared_ptr<permissions::grantPromptState> ensureGrants();
  bool hasWindowContext();
  webhost::RuntimeContextPtr windowContext();
};

inline constexpr base::Duration kSweepPeriod = std::chrono::seconds(15);
inline constexpr base::Duration kTunnelAutoStartDelay = std::chrono::milliseconds(300);
inline constexpr base::Duration kStopAppsGrace = std::chrono::seconds(15);

// Builds the one `App` on the real clock.
std::shared_ptr<App> NewApp();
// The same on a given clock (tests).
std::shared_ptr<App> NewApp(base::Clock& clock);

}  // namespace rizodiv
