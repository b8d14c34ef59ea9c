// What the lanes, the page and the sign-in ask of the CLI agent bridge: the lane
// owner of each connection, the "cli_agent_" commands, the local lane's hello,
// and the page's terminal picker and chat terminal views.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv {
class App;
class wsWriter;
class tunnelLane;
namespace files {
class shellScope;
}
}  // namespace rizodiv

namespace rizodiv::cli {

inline constexpr char kCapabilityUnavailable[] =
    "CLI capability is unavailable; use the native terminal to complete setup";
inline constexpr char kAuthorityEnded[] = "CLI session authority ended or does not match";
inline constexpr char kShowTerminalApp[] = "Open the native terminal application from your taskbar";

// Records the CLI lane owner of a new connection before its first message is
// read. `lane` is none for the cloud lane.
void initializeCLILane(App& app, const std::shared_ptr<files::shellScope>& scope,
                       const std::shared_ptr<wsWriter>& writer, const std::string& server,
                       std::string_view token, const std::shared_ptr<tunnelLane>& lane);
// Compares the service's terminal connections with the local sessions a little
// later; returns at once.
void reconcileCLIConnectionsSoon(App& app, const std::shared_ptr<files::shellScope>& scope);
// Runs one "cli_agent_" command of the connection of `scope`; every outcome is a
// reply map.
nlohmann::json executeCLIInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                 const nlohmann::json& cmd);

// The local lane's hello: the same JSON object without the "cli_agents" and
// "cli_connections" capabilities; empty when the hello is not a JSON object.
std::string localCLIHello(std::string_view hello);

// The picker's selection that native sessions are found for.
struct CLIDiscoveryRequest {
  std::string generation;
  std::string provider;
  std::string workspaceId;
  std::string companyId;
  std::string agentId;
  std::string agentSlug;
};
// The page's object; absent or mistyped fields are empty.
CLIDiscoveryRequest discoveryRequestFromJson(const nlohmann::json& j);

struct CLIDiscoveryView {
  std::string generation;
  nlohmann::json entries = nlohmann::json::array();
  bool manualResume = false;
  bool savedTruncated = false;
  std::string errorCode;
  std::string error;
};
nlohmann::json toJson(const CLIDiscoveryView& view);

// The page's request to connect a chat to a terminal on this computer: the
// selection and how its session is opened.
struct CLIConnectRequest : CLIDiscoveryRequest {
  std::string mode;
  std::string sourceHandle;
  std::string nativeSessionId;
  std::string conversationId;
  std::string title;
  bool resumeConfirmed = false;
};
CLIConnectRequest connectRequestFromJson(const nlohmann::json& j);

// One remembered attachment, joined again after the cloud lane reconnects.
struct cliRejoinPlan {
  CLIConnectRequest request;
  std::string nativeID;
};

// The picker's view; refusals come as errorCode and error.
struct CLITerminalsView {
  std::string generation;
  bool connected = false;
  std::vector<std::string> capabilities;
  std::string errorCode;
  std::string error;
  nlohmann::json providers = nlohmann::json::array();
  nlohmann::json workspaces = nlohmann::json::array();
  nlohmann::json agents = nlohmann::json::array();
  nlohmann::json sessions = nlohmann::json::array();
};
nlohmann::json toJson(const CLITerminalsView& view);

struct CLITerminalResult {
  bool ok = false;
  std::string errorCode;
  std::string error;
  std::string sessionId;
  std::string conversationId;
};
nlohmann::json toJson(const CLITerminalResult& result);

CLITerminalsView GetCLITerminals(App& app);
CLIDiscoveryView DiscoverCLITerminals(App& app, const CLIDiscoveryRequest& request);
CLITerminalResult ConnectCLITerminal(App& app, const CLIConnectRequest& request);
CLITerminalResult DisconnectCLITerminal(App& app, const std::string& sessionId,
                                        const std::string& generation);
CLITerminalResult StopCLITerminalTurn(App& app, const std::string& sessionId,
                                      const std::string& generation);
// These answer the empty text on success, else the error.
std::string OpenCLITerminalChat(App& app, const std::string& sessionId,
                                const std::string& generation);
std::string OpenCLIAgentSetup(App& app, const std::string& provider);
// Opens a terminal on the Codex session this computer runs for the chat of
// `agentSlug` and `conversationId`, when a desktop can show one; otherwise the
// error that sends the person to their own terminal application.
std::string ShowCLITerminalApp(App& app, const std::string& agentSlug,
                               const std::string& conversationId);

struct ChatTerminalViewRequest {
  std::string agentSlug;
  std::string conversationId;
  std::string connectionId;
  std::string connectionGeneration;
  int cols = 0;
  int rows = 0;
};

struct ChatTerminalViewResult {
  std::string viewId;
  // Raw terminal output; base64 in JSON.
  std::string data;
  uint64_t next = 0;
  bool closed = false;
  bool truncated = false;
  std::string sessionId;
  std::string generation;
  std::string error;
};
nlohmann::json toJson(const ChatTerminalViewResult& result);

inline constexpr size_t kMaxTerminalInputBase64 = 12000;

ChatTerminalViewResult OpenChatTerminalView(App& app, const ChatTerminalViewRequest& request);
ChatTerminalViewResult ReadChatTerminalView(App& app, const std::string& sessionId,
                                            const std::string& generation,
                                            const std::string& viewId, uint64_t after, int cols,
                                            int rows);
// The empty text on success, else the error.
std::string WriteChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId,
                                  const std::string& inputBase64);
std::string CloseChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId);

}  // namespace rizodiv::cli
