// The CLI session manager: the registry of CLI sessions of one lane connection,
// each binding one cloud conversation to one local Claude Code or Codex session
// run by an engine; the numbered event ring of each session; starting,
// continuing, sending to and stopping sessions; and the authority watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/cliagents/channel.h"

namespace rizodiv::cli {

// The bridge's shared errors, recognised by identity (also when wrapped).
inline const base::Error& kErrAuthorityEnded =
    *new base::Error(base::Error::sentinel("CLI session authority ended or does not match"));
inline const base::Error& kErrNotFound =
    *new base::Error(base::Error::sentinel("CLI session not found"));
inline const base::Error& kErrActiveTurn =
    *new base::Error(base::Error::sentinel("CLI session already has an active turn"));
inline const base::Error& kErrCapability = *new base::Error(base::Error::sentinel(
    "CLI capability is unavailable; use the native terminal to complete setup"));
// A send (or a start that continued a session) whose CLI had not yet taken up
// the message when a stop of the session ended the wait.
inline const base::Error& kErrStoppedBeforeAccepted = *new base::Error(base::Error::sentinel(
    "CLI session was stopped before the CLI accepted the message"));

inline constexpr size_t kRingEvents = 512;
inline constexpr size_t kRingBytes = size_t{4} << 20;
inline constexpr size_t kMaxEventText = 131072;
inline constexpr uint64_t kMaxJSONInteger = 9007199254740991ULL;

// Who a session serves.
struct Binding {
  std::string CompanyID, AgentID, AgentSlug, ConversationID, RunID, DeviceID, OwnerID, ConnectionID,
      ConnectionGeneration;
  uint64_t Generation = 0;

  bool operator==(const Binding&) const = default;
  bool valid() const;
  // Owner, generation, company, agent, conversation, device and connection;
  // the slug and the run id are not part of it.
  std::string identity() const;
};

struct Capabilities {
  bool VisibleTerminal = false, Send = false, Events = false, Stop = false, PeerMCP = false,
       NativePermissions = false;
};
nlohmann::json toJson(const Capabilities& c);

struct Event {
  uint64_t Seq = 0;
  std::string Type, Text, MessageID, TurnID, RunID;
  bool Final = false;
  std::string State;
};
nlohmann::json toJson(const Event& e);

struct EventPage {
  std::vector<Event> Events;
  uint64_t Next = 0;
  bool Truncated = false;
  std::string State;
};
nlohmann::json toJson(const EventPage& p);

struct SessionView {
  bool ChannelPending = false;
  std::string Mode, OwnershipMode, NativeSessionLabel;
  bool DisconnectConfirmed = false, RunInterrupted = false, StopConfirmed = false;
  std::string SessionID, Provider, WorkspaceID, State;
  Capabilities Caps;
  uint64_t EventCursor = 0;
};
nlohmann::json toJson(const SessionView& v);

struct Workspace {
  std::string ID, Label;
};

// A native approval that a Codex session asks for.
struct ApprovalRequest {
  std::string SessionID, ThreadID, TurnID, Kind, Description;
};
inline constexpr char kAllowOnce[] = "allow_once";
inline constexpr char kDecline[] = "decline";

struct StartRequest {
  Binding binding;
  std::string Provider, WorkspaceID, RequestID, Message;
};

// A request to open a session on a native CLI session: a fresh one ("new"), a
// saved one ("resume") or a live Codex thread ("attach").
struct OpenRequest {
  // Filled from the claimed discovery handle; the start verifies them.
  std::string nativeCwd, nativeRoot;
  Binding binding;
  std::string Provider, WorkspaceID, RequestID, Mode, SourceHandle, NativeSessionID;
  bool ResumeConfirmed = false;
};

struct DiscoveryEntry {
  std::string Handle, Label, State, Reason, Folder;
  int64_t UpdatedAt = 0;
  bool Live = false, CanAttach = false, CanResume = false;
};

struct DiscoveryView {
  std::vector<DiscoveryEntry> Entries;
  bool ManualResume = false, SavedTruncated = false;
};

struct ConnectionView {
  bool CanStopOwnedTurn = false;
  SessionView view;
  Binding binding;
  std::string Mode, OwnershipMode, NativeSessionLabel;
};

struct SessionRequest {
  Binding binding;
  std::string SessionID, RequestID, Message;
  uint64_t After = 0;
  int Limit = 0;
};

// A session's view together with the error of the operation, if any; some
// failures still carry the view.
struct ViewOutcome {
  SessionView view;
  std::optional<base::Error> error;
};

class session;
class rpcClient;

// Drives one CLI for one session.
class engine {
 public:
  virtual ~engine() = default;
  virtual base::Status Send(const base::ContextPtr& ctx, const std::string& message) = 0;
  virtual base::Status Start(const base::ContextPtr& ctx, session& s,
                             const std::string& message) = 0;
  virtual base::Status Stop() = 0;
  // One hook call that a hook child forwarded; success is answered {"ok":true}.
  virtual base::Status acceptHook(const cliagents::ClaudeHook&) { return base::fail("no hooks"); }
  // Serves one MCP connection of the session until it ends; an engine without
  // an MCP server leaves it unanswered.
  virtual void serveMCP(const base::ContextPtr&, const std::shared_ptr<cliagents::Channel>&) {}
  // The first message to an opened session that still waits for its channel.
  virtual base::Status submitOpeningInitial(const base::ContextPtr&, const std::string&) {
    return base::fail(kErrCapability);
  }
};

// The visible terminal that runs a session's command file.
struct TerminalRequest {
  std::string CommandFile;
  // When set, the window belongs to what this context stands for (the session
  // whose thread it shows) and is ended when it ends.
  base::ContextPtr EndWith = nullptr;
};
class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  virtual base::Status Launch(const base::ContextPtr& ctx, const TerminalRequest& req) = 0;
  // Whether a visible terminal can be opened now (a desktop to show it on).
  virtual bool Available() { return true; }
};
class helperServer;

// Carries the peer-tool calls of a session to the service.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, const Binding& b,
                                            const std::string& tool,
                                            const nlohmann::json& arguments) = 0;
};

struct Options {
  std::function<base::Status(const base::ContextPtr&, const Binding&)> Authorize;
  std::function<base::Result<std::string>(const base::ContextPtr&, const Binding&,
                                          const std::string&)>
      ResolveWorkspace;
  std::function<base::Result<std::vector<Workspace>>(const base::ContextPtr&, const Binding&)>
      ListWorkspaces;
  Relay* relay = nullptr;
  std::map<std::string, std::string> Executables;
  std::string HelperExecutable;
  // How long one version probe may run; zero or less means 3 s.
  std::chrono::milliseconds VersionProbeTimeout{0};
  // How long a private Codex app-server has to accept the connection and answer
  // its first requests; zero or less means 10 s.
  std::chrono::milliseconds CodexReadyTimeout{0};
  // How long a call to Codex (a private app-server or the shared daemon) waits
  // for its answer; zero or less means 60 s (kRPCCallWait).
  std::chrono::milliseconds CodexCallTimeout{0};
  std::string RuntimeRoot;
  std::function<void(const Binding&, const std::string&, const Event&)> OnEvent;
  // Asks the person about one native approval: kAllowOnce or kDecline.
  std::function<std::string(const base::ContextPtr&, const Binding&, const ApprovalRequest&)>
      Approval;
  // Whether the person lets the service deliver messages into a Claude
  // terminal, for the package digest.
  std::function<bool(const std::string& digest)> ClaudeChannelConsent;
  // Opens the visible terminal; unset, the platform's terminal.
  std::shared_ptr<TerminalLauncher> Terminal;
  // Makes the engine of a provider; unset, every provider is refused with the
  // capability error until an engine exists for it.
  std::function<base::Result<std::shared_ptr<engine>>(const std::string& provider)> Engines;
  base::Clock* clock = &base::Clock::real();
};

// A one-shot signal that a waiter can watch with a deadline.
class oneShot {
 public:
  void raise();
  bool raised() const;
  // True once raised; false when `ctx` ended or the deadline passed first.
  bool waitUntil(const base::Context& ctx, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

class Manager;
struct Status;
class runtimeFolder;

class session {
 public:
  // Numbers the event and adds it to the ring, or drops it.
  void emit(Event e);
  base::Status check(const base::ContextPtr& ctx);
  void finish(const std::string& state);
  SessionView view();
  // view() with `mu` held.
  SessionView viewLocked();
  std::string runID();
  // The helper side acknowledges the exit of the session's terminal child.
  void terminalExitAcknowledged();
  // A stopped attached session whose connection to the shared daemon closed.
  bool borrowedSubscription();

  // A stop of the session (or of its current run) begins: the engine call of
  // the operation that holds `op`, when there is one, ends with
  // kErrStoppedBeforeAccepted as its cause, and so does every operation queued
  // on `op` meanwhile (stoppedSinceLocked), so a stop never waits behind a CLI
  // that does not answer. Caller holds `mu`; stopEndedLocked once the stop is
  // done.
  void stopBeganLocked();
  void stopEndedLocked();
  // Whether a stop is under way, or one began after the operation read
  // `stopsBegun` as `seen` before it waited for `op`. Caller holds `mu`.
  bool stoppedSinceLocked(uint64_t seen) const;

  std::mutex emitMu;
  std::mutex mu;
  std::mutex op;
  // The context of the engine call made under `op` now (see opCall); guarded
  // by `mu`.
  base::CancelFn opCancel;
  // Stops begun over the session's life, and those not yet done; guarded by
  // `mu`.
  uint64_t stopsBegun = 0, stopsPending = 0;
  Binding binding;
  std::string id, provider, workspaceRoot, canonicalCwd, workspaceID, cwd, dir, nonce;
  std::string state;
  bool channelPending = false;
  bool opened = false;
  std::string mode, nativeID, ownershipMode;
  Capabilities caps;
  uint64_t seq = 0;
  std::deque<Event> events;
  size_t eventBytes = 0;
  std::map<std::string, std::string> requests;
  std::map<std::string, base::Error> requestErrors;
  std::shared_ptr<engine> eng;
  Manager* manager = nullptr;
  base::CancelableContext ctx;
  oneShot terminalStop, terminalReady, terminalExited;
  // The CLI the terminal helper starts: program, arguments, working folder.
  std::string planExecutable, planCwd;
  std::vector<std::string> planArgs;
  bool terminalAttached = false, terminalRequired = false, terminalExitConfirmed = false;

 private:
  std::once_flag stopOnce_;
  friend class Manager;
};

// Marks the end of a stop that began (session::stopBeganLocked) when it
// goes out of scope.
class stopInProgress {
 public:
  stopInProgress(session& s, bool began) : s_(s), began_(began) {}
  ~stopInProgress() {
    if (!began_) return;
    std::lock_guard lock(s_.mu);
    s_.stopEndedLocked();
  }
  stopInProgress(const stopInProgress&) = delete;
  stopInProgress& operator=(const stopInProgress&) = delete;

 private:
  session& s_;
  bool began_;
};

class Manager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(const base::ContextPtr& ctx, Options options);
  ~Manager();

  base::Status Close();
  // The entry of the cloud's CLI actions.
  base::Result<nlohmann::json> Handle(const base::ContextPtr& ctx, const Binding& b,
                                      const std::string& action, const nlohmann::json& args);
  ViewOutcome Start(const base::ContextPtr& ctx, const StartRequest& req);
  ViewOutcome Send(const base::ContextPtr& ctx, const SessionRequest& req);
  ViewOutcome Stop(const base::ContextPtr& ctx, const SessionRequest& req);
  base::Result<EventPage> Events(const base::ContextPtr& ctx, const SessionRequest& req);
  base::Status authorize(const base::ContextPtr& ctx, const Binding& b);
  // The authority test of a binding not yet tied to a conversation.
  base::Status discoveryAuthorize(const base::ContextPtr& ctx, const Binding& b);

  // Native sessions of a workspace: found, opened, listed, detached, retired.
  base::Result<DiscoveryView> Discover(const base::ContextPtr& ctx, const std::string& provider,
                                       const std::string& workspaceID, const Binding& b);
  ViewOutcome Open(const base::ContextPtr& ctx, OpenRequest req);
  base::Result<std::vector<ConnectionView>> SessionList(const base::ContextPtr& ctx,
                                                        const std::string& owner,
                                                        uint64_t generation);
  ViewOutcome Detach(const base::ContextPtr& ctx, const std::string& id, const std::string& owner,
                     uint64_t generation);
  ViewOutcome StopOwnedTurn(const base::ContextPtr& ctx, const std::string& id,
                            const std::string& owner, uint64_t generation);
  base::Status RetireSession(const std::string& id, const std::string& owner, uint64_t generation);
  base::Result<std::string> LiveHandle(const base::ContextPtr& ctx, const std::string& provider,
                                       const std::string& workspaceID, const std::string& nativeID,
                                       const Binding& b);
  base::Result<std::shared_ptr<session>> localSession(const base::ContextPtr& ctx,
                                                      const std::string& id,
                                                      const std::string& owner,
                                                      uint64_t generation);
  // The shared daemon of `provider`.
  base::Result<std::shared_ptr<rpcClient>> dialShared(const base::ContextPtr& ctx,
                                                            const std::string& provider);
  const std::string& dir() const { return dir_; }

  // The provider's program, without and with the version check.
  base::Result<std::string> program(const std::string& provider) const;
  base::Result<std::string> executable(const base::ContextPtr& ctx, const std::string& provider);
  // The trimmed output of `path --version`, retried once with twice the time
  // when the first probe runs out of time.
  base::Result<std::string> probeVersion(const base::ContextPtr& ctx, const std::string& provider,
                                         const std::string& path);
  // SHA-256 of the helper executable, the channel label and the managed skill.
  base::Result<std::string> packageSHA() const;
  base::Result<Status> status(
      const base::ContextPtr& ctx,
      const std::function<base::Status(const base::ContextPtr&, const Binding&)>& authority,
      const Binding& b);
  base::Result<Status> ProviderStatuses(const base::ContextPtr& ctx, const Binding& b);

  // The helper control socket, started on first use.
  base::Result<std::shared_ptr<helperServer>> ensureHelper();
  // Writes the session's helper descriptor; its path.
  base::Result<std::string> descriptor(session& s);
  // Writes the session's peers command (with its descriptor); its path.
  base::Result<std::string> peersCommand(session& s);
  // A shell script that runs this program in the helper `mode` with the
  // session's descriptor (written now), followed by `rest`.
  base::Result<std::string> helperScript(session& s, const char* mode, std::string_view rest);
  // Whether a visible terminal can be opened now.
  bool terminalAvailable();
  // Opens a visible terminal with a Codex client of the session's thread, for
  // the person to watch and type in; closing it leaves the session as it is.
  base::Status showCodexTerminal(const base::ContextPtr& ctx, session& s);
  // Writes the command file, opens the visible terminal and waits until the
  // terminal helper has started `executable`.
  base::Status launchTerminal(const base::ContextPtr& ctx, session& s, const std::string& executable,
                              const std::vector<std::string>& args, const std::string& cwd);
  // Writes the managed skill (and, with `plugin`, the plugin manifest) into the
  // session folder: the skill file's path and the plugin root.
  base::Result<std::pair<std::string, std::string>> writeManagedSkill(session& s, bool plugin);
  const Options& options() const { return options_; }
  std::shared_ptr<session> find(const std::string& id);
  // Records that `s` runs the native session `nativeID` of its provider; one
  // live session at a time may hold it.
  base::Status claimNative(session& s, const std::string& nativeID);

 private:
  Manager() = default;
  base::Result<std::shared_ptr<session>> lookup(const base::ContextPtr& ctx,
                                                const SessionRequest& req);
  ViewOutcome start(const base::ContextPtr& ctx, const OpenRequest* open,
                    const StartRequest& req);
  ViewOutcome stopSession(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                          bool retire, const Binding& b);
  ViewOutcome stopBorrowedRun(const base::ContextPtr& ctx, const std::shared_ptr<session>& s,
                              const Binding& b);
  void watchAuthority();
  void releaseHeld(const std::shared_ptr<session>& s, const std::string& identity);
  friend class session;

  std::mutex mu_;
  base::CancelableContext ctx_;
  Options options_;
  std::string dir_;
  // Holds dir_ for the manager's life and removes it after.
  std::unique_ptr<runtimeFolder> folder_;
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::map<std::string, std::string> starts_;
  std::map<std::string, uint64_t> startCursors_;
  std::map<std::string, std::string> startMessages_;
  std::map<std::string, base::Error> startErrors_;
  std::map<std::string, std::string> identities_;
  std::map<std::string, std::string> nativeClaims_;
  // What a discovery handle stands for.
  struct nativeSelection {
    Binding binding;
    std::string provider, workspace, id, label, state, claim, cwd, root;
    bool live = false;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, nativeSelection> selections_;
  bool closed_ = false;
  std::shared_ptr<helperServer> helper_;
  std::thread watchdog_;
};

std::string randomID();
using cliagents::cleanText;
std::string startKey(const std::string& requestID, const Binding& b);
// `child` resolved, when it is an existing folder at or below `root`; else the
// authority-ended error.
base::Result<std::string> canonicalWorkspaceChild(const std::string& root,
                                                  const std::string& child);
// "cli: " lines of the app log.
void logf(const std::string& line);

}  // namespace rizodiv::cli
