// Local apps as the shell sees them: the one runtime that owns the app records,
// started with the program, stopped at shutdown, and bound to the account signed
// in now (the account scope). Every change is saved, shown on the page and
// reported to the cloud.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rizodiv/apps/app_log.h"
#include "rizodiv/apps/app_offer.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/apps/app_permissions.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/apps/registry.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv {
class App;
}

namespace rizodiv::apps {

inline constexpr char kMsgNotSignedIn[] =
    "This computer is not signed in to a company, so it cannot install the company's apps.";

// States in which a start may not begin and switching on leaves the state alone.
bool busyState(const std::string& state);

// The credential of one run of an app.
struct appRunToken {
  std::string Token;
  std::string RunID;
  int64_t ExpiresAt = 0;
};

// One started process of an app, and a start waiting for its run token
// (defined with the launch code).
struct appProc;
struct tokenWaiter;

// The run state of one app: its process and its start.
struct appRun {
  bool startClaimed = false;
  // The app's file is being replaced; no start may begin.
  bool swapping = false;
  // Unix seconds of the current process's start; 0 when unknown.
  int64_t startedAt = 0;
  std::vector<base::TimePoint> exits;
  uint64_t epoch = 0;
  // The app's log writer, kept across its runs until it is uninstalled.
  std::shared_ptr<appLog> log;
  std::shared_ptr<appProc> proc;
  std::optional<base::CancelFn> cancelStart;
  std::optional<base::CancelFn> cancelBackoff;
};

// The install and consent flow of one app.
struct appFlow {
  appOffer offer;
  permissions::grantRequester who;
  std::optional<nlohmann::json> cmd;
  bool running = false;
  bool waiting = false;
  // How many times the question lapsed unanswered since the offer arrived.
  int attempts = 0;
  std::optional<base::TimerHandle> timer;
  base::ContextPtr ctx;
  std::optional<base::CancelFn> cancel;
  bool phoneUnavailable = false;
};

struct AppRow {
  std::string ID, Slug, Name, Version;
  int64_t Port = 0;
  std::string State;
  bool Enabled = false;
  bool Sandboxed = false;
  std::string LastError;
  std::string RolledBackTo;
  int64_t ConsentAt = 0;
  std::vector<PermRow> Permissions;
  bool Installing = false;
  bool ConsentNeeded = false;
  bool PhoneApprovalUnavailable = false;
};

struct AppsView {
  accountIdentity account;
  std::vector<AppRow> apps;
  bool sandboxAvailable = false;
};
nlohmann::ordered_json toJson(const AppsView& view);

struct appStatusRow {
  std::string AppID, Slug, Version, VersionID, State;
  bool Enabled = false;
  int64_t Port = 0;
  std::optional<int64_t> StartedAt;
  std::string LastError;
  int64_t ConsentAt = 0;
  std::string ConsentBy;
  bool Sandboxed = false;
};
nlohmann::ordered_json toJson(const appStatusRow& row);

class appsRuntime : public std::enable_shared_from_this<appsRuntime> {
 public:
  explicit appsRuntime(App* app);

  // Loads the registry and launches the enabled apps of the signed-in account.
  void start(const base::ContextPtr& ctx);
  void loadRegistry(const appStore& store);
  // Stops every app, waiting up to `grace`, then kills the survivors.
  void stopAll(base::Duration grace);

  // The scope generation: raised whenever the signed-in server, company or
  // account changes, never lowered.
  uint64_t scopeGeneration() const;
  // Publishes the scope of the current token unless another publication since
  // `gen` came first. `current` is false when overtaken; `changed` is true when
  // the server or the company moved.
  struct publication {
    bool changed = false;
    bool current = false;
  };
  publication publishGen(uint64_t gen);
  publication publishCurrent();
  // Runs `publish` (when given) under the apps mutex only while the scope
  // generation still equals `gen`; answers whether the generation was current.
  // `label` names the view being published. `publish` must not call back into
  // the runtime.
  bool publishView(uint64_t gen, const std::string& label, const std::function<void()>& publish);
  // The token or server changed: re-reads the scope and, when it moved, brings
  // the apps in line with it in the background.
  void accountChanged();
  // Stops the apps of another scope and starts the idle ones of this scope.
  void applyScope();
  // The service accepted this computer's device bindings: starts the apps that
  // waited for the cloud and reports the apps' status.
  void cloudReady();
  // The cloud's list of apps it wants on this computer ("app.installs").
  void onAppInstalls(const nlohmann::json& msg);
  // The answer to a run-token request ("app.run.token"); never blocks.
  void onRunToken(const nlohmann::json& msg);

  // Records in memory; callers get copies.
  std::optional<appRecord> snapshot(const std::string& id) const;
  std::optional<appRecord> update(const std::string& id,
                                  const std::function<void(appRecord&)>& change);
  // Adds a record, or replaces the one with the same id.
  void put(const appRecord& rec);
  void dropRemoved(const std::vector<std::string>& ids);
  base::Status save();
  bool visible(const appRecord& rec) const;

  // Saves and publishes the views and the status, unless a change hold is open.
  void changed();
  void changedAt(uint64_t gen);
  // Opens a change hold; changes made while it is open are saved and published
  // once, when the returned release step runs.
  std::function<void()> holdChanges();

  // "" or a sentence for the person.
  std::string setEnabled(const std::string& id, bool on,
                         const permissions::grantRequester& requester);
  void resetExits(const std::string& id);

  // The page's view, the cloud's status rows, and the ports apps own.
  AppsView view();
  struct statusList {
    std::vector<appStatusRow> rows;
    std::vector<std::string> removed;
  };
  statusList statusRows();
  void report();
  void reportAt(uint64_t gen);
  bool ownsPort(int port) const;
  std::string appNameForPort(int port) const;

  // The app's log writer, made on first use; `closeLog` detaches and closes it.
  std::shared_ptr<appLog> logFor(const std::string& id, const std::string& slug);
  void closeLog(const std::string& id);
  // The writer's last lines, or else the last lines of the app's log file.
  std::vector<std::string> logTail(const std::string& id, int n);

  // Stops the app, deletes its folder and keeps its record as "removed" until
  // the cloud has been told.
  base::Status uninstall(const std::string& id);
  // "" once a removal of a visible app began in the background, else a sentence.
  std::string startUninstall(const std::string& id);
  // Deletes nothing but a real folder named after a valid slug directly inside
  // the apps root.
  base::Status removeAppDir(const std::string& slug);
  // Completes the removals an earlier run of the program left unfinished.
  void finishRemovals();

  // Runs `task` in the background.
  void spawn(std::function<void()> task);

  // --- install flows (install.cpp) ---
  struct installDecision {
    std::string state;  // "refused", "busy", "consent_pending" or "installed"
    std::string code;
    std::string message;
  };
  // Decides what an offer does and starts its install run when one is due.
  installDecision beginInstall(const appOffer& offer, const permissions::grantRequester& who,
                               const nlohmann::json* cmd);
  // Starts the waiting flow's run again; false when there is nothing to start.
  bool reofferFlow(const std::string& id, bool asked);
  // The page's "ask me again": "" or a sentence for the person.
  std::string reoffer(const std::string& id);
  // Ends the app's flow and answers its pending question as timed out.
  void cancelFlow(const std::string& id);
  // The install run of one flow.
  void runInstall(const std::shared_ptr<appFlow>& flow, bool asked);
  // The app's folders, made when missing; only real folders are accepted.
  base::Status prepareDirs(const std::string& slug);
  std::string appDir(const std::string& slug) const;
  std::string binPath(const std::string& slug) const;
  std::string dataDir(const std::string& slug) const;

  // --- launch, health and stopping (launch.cpp) ---
  // Starts one run of the app; the outcome is on its record.
  void launchRun(const std::string& id, std::optional<appRunToken> token, uint64_t epoch,
                 bool restart);
  // Stops the app's process and returns once its exit was handled or the waits
  // are over; leaves the record's state to the caller.
  void stop(const std::string& id);
  bool isReleased() const;
  // Removes run.pid files that name no process this runtime runs.
  void reapOrphan(const std::string& slug);
  void reapAllOrphans();
  bool runsProcess(const std::string& slug, int64_t pid) const;
  // The environment of one run, "NAME=value" each.
  std::vector<std::string> appEnv(const appRunToken& token, const std::string& dataFolder,
                                  const appRecord& rec) const;

  // Settings; tests shorten them.
  base::Duration reofferEvery = std::chrono::seconds(60);
  base::Duration consentWait = std::chrono::seconds(120);
  base::Duration tokenWait = std::chrono::seconds(10);
  base::Duration healthEvery = std::chrono::milliseconds(500);
  base::Duration healthWindow = std::chrono::seconds(20);
  base::Duration killGrace = std::chrono::seconds(15);
  // The keys manifests must be signed with.
  std::function<std::vector<std::string>()> trustedKeys;
  // The server as stored and the sign-in token.
  std::function<std::pair<std::string, std::string>()> signIn;
  // Shows an OS notification.
  std::function<void(const std::string& title, const std::string& body)> notify;

  // The outside, replaceable by tests.
  std::function<base::TimePoint()> now;
  // A sender of one control message on the cloud lane; false when it was not
  // queued.
  std::function<std::function<bool(const std::string&)>()> statusSender;
  std::function<std::string()> rootDir;
  std::function<base::Status(const std::string&)> reveal;
  // Starts a run of an app with no run token.
  std::function<void(const std::string& id)> launchFn;
  // Stops an app's process, waiting for it to end.
  std::function<void(const std::string& id)> stopFn;
  // Removes a folder with everything in it.
  std::function<base::Status(const std::string&)> removeAll;

 private:
  AppsView viewLocked() const;
  bool inScopeLocked(const appRecord& r) const;
  bool visibleLocked(const appRecord& r) const;
  bool liveLocked(const std::string& id) const;
  bool portOwnerLocked(const appRecord& r) const;
  bool ownedPortsChangedLocked();
  appRecord* findLocked(const std::string& id);
  const appRecord* findLocked(const std::string& id) const;

  App* const app_;
  // The apps mutex: guards everything below.
  mutable std::mutex mu_;
  // Serialises registry writes; taken before `mu_`.
  std::mutex saveMu_;
  std::vector<appRecord> recs_;
  std::map<std::string, appRun> runs_;
  std::map<std::string, std::shared_ptr<appFlow>> flows_;
  std::string scopeServer_;
  std::string scopeCompany_;
  std::string scopeAccount_;
  uint64_t scopeGen_ = 0;
  bool released_ = false;
  int hold_ = 0;
  bool held_ = false;
  std::set<int> owned_;
  std::optional<appStore> store_;
  base::ContextPtr ctx_;
  // Starts waiting for their run token, by run id.
  std::map<std::string, std::shared_ptr<tokenWaiter>> waiters_;

  // install.cpp
  base::ContextPtr flowContextLocked(appFlow& flow);
  void flowDone(const std::shared_ptr<appFlow>& flow);
  void deferOffer(const std::shared_ptr<appFlow>& flow, const std::string& name, bool timedOut);
  void sendConsent(const std::string& id, bool approve, int64_t at, const std::string& by);
  void installFailed(bool fresh, const std::string& reason, const appOffer& offer,
                     const permissions::grantRequester& who);
  void installDeclined(bool fresh, const appOffer& offer, const appManifest& m,
                       const permissions::grantRequester& who);
  void recordRefusal(bool fresh, const std::string& msg, const appOffer& offer,
                     const permissions::grantRequester& who);
  void setSwapping(const std::string& id, bool on);
  std::string pendingPromptID(const std::string& kind) const;
  base::Clock& clock() const;

  // launch.cpp
  void failStart(const std::string& id, uint64_t epoch, const std::string& state,
                 const std::string& message, const std::string& status,
                 const std::function<void(appRecord&)>& also = nullptr);
  void releaseClaim(const std::string& id, uint64_t epoch);
  void watchHealth(const std::string& id, const std::shared_ptr<appProc>& proc, int port);
  void markRunning(const std::string& id, const std::shared_ptr<appProc>& proc, int port);
  void onExit(const std::string& id, const std::shared_ptr<appProc>& proc);
  void launchLater(const std::string& id);
};

std::shared_ptr<appsRuntime> newAppsRuntime(App* app);

// Sorted by the name in lower case, then by app id.
void sortRows(std::vector<AppRow>& rows);

// The download address of an artifact reference, only on the sign-in server's
// own origin (scheme, host and port) under the artifacts path.
base::Result<std::string> artifactURL(std::string_view server, std::string_view ref);
// A regular file of exactly `size` bytes with that SHA-256 (hexadecimal, any case).
bool checkAppFile(const std::string& path, std::string_view digest, int64_t size);
base::Status checkOfferAgainstManifest(const appArtifact& artifact, const appOffer& o,
                                       const appManifest& m);
// The manifest's permissions with the folders the offer chose, each checked.
base::Result<appPermissions> effectivePermissions(const std::string& appsRoot,
                                                  const appManifest& m, const appOffer& o);

}  // namespace rizodiv::apps
