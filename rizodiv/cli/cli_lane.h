// The cloud's door to the CLI bridge: who owns the CLI lane of a connection,
// how a command's binding is authorised, and the connection's CLI state that
// keeps relay credentials, makes peer-tool calls and publishes session events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_services.h"
#include "rizodiv/cli/terminal_view.h"

namespace rizodiv {
class App;
class wsWriter;
class tunnelLane;
namespace files {
class shellScope;
}
}  // namespace rizodiv

namespace rizodiv::cli {

// The prefix the service gives every scoped CLI relay credential.
inline constexpr char kRelayCredentialPrefix[] = "clir_";
inline constexpr size_t kMaxSeenIdentities = 4096;
inline constexpr const char* kPeerPath = cliagents::kRelayPeerPath;
inline constexpr const char* kSessionEventsPath = cliagents::kRelaySessionEventsPath;

struct cliLaneOwner {
  int64_t expires = 0;
  std::string server, owner, fingerprint, credentialHash;
  uint64_t generation = 0;
  // The connection's writer, which owns the scope that holds this record: held
  // weakly, so that the connection's CLI state ends with the connection.
  std::weak_ptr<wsWriter> writer;
  // The connection is a local lane's, not the cloud lane's.
  bool local = false;
};

std::string cliDigest(std::string_view text);
// A scoped relay credential of the service's form: prefixed, at most 4096
// bytes, without line breaks or NUL.
bool acceptableCredential(const std::string& c);
std::string cliIdentity(const Binding& b);
// The binding as it is keyed once a session exists: a connection-bound one
// without its run id.
Binding normalizeBinding(Binding b);
// The relay URL of `path` on `origin`: https, or http to a loopback address.
base::Result<std::string> cliEndpoint(const std::string& origin, const std::string& path);

// `s` without trailing slashes: the form an owner's server is kept and compared in.
std::string trimSlashes(std::string s);
// Tells the page that the list of terminals changed.
void terminalsChanged(App& app);
base::Status authorizeCLIIdentity(App& app, const files::shellScope& scope, const Binding& b);
base::Status authorizeCLI(App& app, const files::shellScope& scope, const Binding& b);
base::Result<std::vector<Workspace>> cliWorkspaces(App& app, const files::shellScope& scope,
                                                   const Binding& b);
base::Result<std::string> resolveCLIWorkspace(App& app, const files::shellScope& scope,
                                              const std::string& workspaceID, const Binding& b);

class cliPermissionState;
class cliConsentState;

struct cliCredential {
  base::TimePoint issued;
  Binding binding;
  std::string secret;
};

struct cliPublication {
  Binding binding;
  uint64_t cursor = 0;
  bool closing = false;
  uint64_t final = 0;
};

// One terminal connection in flight: registered by the picker's connect,
// claimed and opened by the service's "cli_agent_open".
struct cliEnrollment {
  std::mutex op;  // held while an open of this enrolment is handled
  CLIConnectRequest request;
  Binding binding;
  base::TimePoint until;
  // Guarded by the state's mu.
  std::optional<Binding> claimed;
  bool opened = false;
  std::optional<base::Error> openErr;
};

// The CLI state of one lane connection.
class localCLIState : public Relay, public std::enable_shared_from_this<localCLIState> {
 public:
  ~localCLIState() override;

  base::Result<nlohmann::json> Call(const base::ContextPtr& ctx, const Binding& b,
                                    const std::string& tool,
                                    const nlohmann::json& arguments) override;
  void onEvent(const Binding& b, const std::string& sessionID, const Event& e);
  void trackSession(const std::string& sessionID, const Binding& b);
  bool markStopped(const std::string& sessionID, uint64_t final, const Binding& b);
  void fail();
  base::Result<std::string> credential(const Binding& b);

  // Liveness pages every `heartbeat`; 60 s unless a test sets it before the
  // publisher starts.
  base::Duration heartbeat = std::chrono::seconds(60);
  std::atomic<int> claudeStarts{0};
  base::Clock* clock = &base::Clock::real();

  std::mutex mu;
  std::map<std::string, cliPublication> publications, retiredPublications;
  std::set<std::string> seen;
  std::map<std::string, cliCredential> credentials;
  std::set<std::string> failedSessions;
  std::map<std::string, std::shared_ptr<cliEnrollment>> pending;
  bool failed = false;
  bool closed = false;
  std::shared_ptr<Manager> manager;
  // The chats' terminal views of the manager's sessions; ends before it.
  std::unique_ptr<TerminalViews> views;
  std::shared_ptr<cliPermissionState> permissions;
  std::shared_ptr<cliConsentState> consent;
  cliLaneOwner owner;
  std::function<base::Status(const base::ContextPtr&, const Binding&)> authorize;
  base::CancelableContext ctx;
  // Sessions whose retirement after a failed publication is under way, or
  // could not be confirmed; guarded by `mu`.
  std::set<std::string> cleanupPending, cleanupErrors;
  // Ends the publication of one session: only that session when it is
  // connection-bound (and the manager retires it), else the whole state. True
  // when the whole state failed.
  bool failSession(const std::string& sessionID, const Binding& b);

 private:
  friend base::Result<std::shared_ptr<localCLIState>> cliState(App& app, files::shellScope& scope);
  struct delivery {
    Binding binding;
    std::string session;
    Event event;
  };
  struct posted {
    nlohmann::json answer;
    int status = 0;
    std::optional<base::Error> error;
  };
  posted post(const base::ContextPtr& c, const std::string& path, const nlohmann::json& body,
              const Binding& b);
  bool postPage(const nlohmann::json& page, uint64_t least, const Binding& b);
  bool publishDelivery(const delivery& d);
  void publish();
  void retirePublicationLocked(const std::string& sessionID);
  // Connection-bound sessions publish on a task of their own each, so that one
  // slow or refused terminal connection holds back no other session.
  struct deliveryQueue {
    std::deque<delivery> items;
  };
  std::shared_ptr<deliveryQueue> connectionQueue(const std::string& sessionID, const Binding& b);
  void publishConnection(const std::string& sessionID, const std::shared_ptr<deliveryQueue>& q,
                         const Binding& b);
  base::Duration beat() const;

  // Every queue and flag below is guarded by `mu`; queueChanged_ wakes every
  // publisher and every waiting emitter.
  std::condition_variable queueChanged_;
  std::deque<delivery> queue_;
  std::map<std::string, std::shared_ptr<deliveryQueue>> connectionQueues;
  std::thread publisher_;
  std::vector<std::thread> connectionPublishers_;
};

// Whether the connection of `scope` may still ask the person for channel
// consent: its sign-in, lane writer and credential are the App's current ones.
bool consentCurrent(App& app, const files::shellScope& scope);

inline constexpr size_t kMaxPendingEnrollments = 32;
inline constexpr auto kEnrollmentWindow = std::chrono::seconds(120);

// Registers a connect in flight and answers its request id; "busy" when the
// state failed or too many are pending.
base::Result<std::string> registerCLIEnrollment(localCLIState& state,
                                                const CLIConnectRequest& request,
                                                const Binding& binding);
void removeCLIEnrollment(localCLIState& state, const std::string& requestID);

// The service's "cli_agent_open" and "cli_agent_disconnect": their reply bodies.
nlohmann::json openCLILocalEnrollment(App& app, files::shellScope& scope, localCLIState& state,
                                      const nlohmann::json& cmd, const Binding& b);
nlohmann::json disconnectCLIConnection(App& app, files::shellScope& scope, localCLIState& state,
                                       const std::string& sessionID, const Binding& b);

// The scope's CLI state, made on first use.
base::Result<std::shared_ptr<localCLIState>> cliState(App& app, files::shellScope& scope);

// --- The service's terminal connections (device API) ---

// One terminal connection as the service keeps it.
struct cliConnectionRow {
  std::string ID, Generation, CompanyID, AgentID, AgentSlug, AgentName, ConversationID,
      ConversationTitle, RizodivID, WorkspaceID, Provider, Mode, State, SessionID;
};
// Strings or absent fields only; anything else is refused.
base::Result<cliConnectionRow> connectionRowFromJson(const nlohmann::json& j);

struct cliServiceAgent {
  std::string ID, Slug, Name, CompanyID, CompanyName, ProjectID, Runtime;
};

struct cliConnectionsWire {
  std::vector<std::string> capabilities;
  std::vector<cliServiceAgent> agents;
  std::vector<cliConnectionRow> connections;
};

// The live CLI lane a terminal operation acts in. Refusals carry the page's
// code as the error's code.
struct terminalLane {
  std::shared_ptr<files::shellScope> scope;
  std::shared_ptr<const cliLaneOwner> owner;
};
// An empty generation skips the generation test.
base::Result<terminalLane> terminalScope(App& app, const std::string& generation);
// One device-API call; `body` null sends none. The answer's JSON.
base::Result<nlohmann::json> terminalHTTP(App& app, const terminalLane& lane,
                                          const std::string& method, const std::string& path,
                                          const nlohmann::json& body);
base::Result<cliConnectionsWire> terminalList(App& app, const terminalLane& lane);
// Asks the service to end `row` at its generation; the service's answer.
base::Result<cliConnectionRow> disconnectCLIRow(App& app, const terminalLane& lane,
                                                const cliConnectionRow& row);
// The lane's CLI state; "disconnected" when it cannot be had.
base::Result<std::shared_ptr<localCLIState>> terminalState(App& app, files::shellScope& scope);

// --- Reconciliation and rejoin after a reconnection ---

// Releases the connections of this computer that the service still lists but
// no session holds, and joins again the Codex attachments among them. The
// number still to release, or -1 when the list could not be read.
int reconcileCLIConnections(App& app, const terminalLane& lane, localCLIState& state);
// Remembers a successful attach so that it can be joined again.
void rememberCLIRejoin(App& app, localCLIState& state, const CLIConnectRequest& request,
                       const cliConnectionRow& row);
void forgetCLIRejoin(App& app, const std::string& conversationID);
bool rejoinCLIConnection(App& app, const terminalLane& lane, localCLIState& state,
                         const cliRejoinPlan& plan);

}  // namespace rizodiv::cli
