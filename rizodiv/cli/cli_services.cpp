#include "rizodiv/cli/cli_services.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/lane_protocol.h"

namespace rizodiv::cli {
namespace {

constexpr char kCodeUnauthorized[] = "unauthorized";
constexpr char kCodeUseAccountToken[] = "use_account_token";
constexpr char kCodeDisconnected[] = "disconnected";
constexpr char kCodeStaleSession[] = "stale_session";

// Why no terminal operation can act now: the code of the terminal scope check.
// Past the sign-in tests it needs the CLI lane of the cloud connection, which no
// connection records in this build, so it ends at "disconnected".
std::string terminalScopeRefusal(App& app) {
  std::string token;
  bool signedOut = false;
  {
    std::lock_guard lock(app.mu);
    token = app.token;
    signedOut = app.grantsSignedOut;
  }
  if (signedOut || token.empty()) return kCodeUnauthorized;
  if (account::tokenKind(token) != account::kTokenDevice) return kCodeUseAccountToken;
  return kCodeDisconnected;
}

ChatTerminalViewResult authorityEnded() {
  ChatTerminalViewResult result;
  result.error = kAuthorityEnded;
  return result;
}

}  // namespace

void reconcileCLIConnectionsSoon(App& app, const std::shared_ptr<files::shellScope>& scope) {
  // This computer holds no CLI session, so there is nothing to compare.
  (void)app;
  (void)scope;
}

std::string localCLIHello(std::string_view hello) {
  auto parsed = base::parseJsonObject(hello);
  if (!parsed) return {};
  nlohmann::json& obj = *parsed;
  nlohmann::json kept = nlohmann::json::array();
  if (auto it = obj.find("capabilities"); it != obj.end() && it->is_array()) {
    for (const auto& cap : *it) {
      if (cap.is_string() && (cap == kCapabilityCLIAgents || cap == kCapabilityCLIConnections))
        continue;
      kept.push_back(cap);
    }
  }
  obj["capabilities"] = std::move(kept);
  auto out = base::dumpJson(obj);
  return out ? *out : std::string();
}

nlohmann::json toJson(const CLITerminalsView& view) {
  return {{"generation", view.generation},
          {"connected", view.connected},
          {"capabilities", view.capabilities},
          {"errorCode", view.errorCode},
          {"error", view.error},
          {"providers", view.providers},
          {"workspaces", view.workspaces},
          {"agents", view.agents},
          {"sessions", view.sessions}};
}

nlohmann::json toJson(const CLITerminalResult& result) {
  return {{"ok", result.ok},
          {"errorCode", result.errorCode},
          {"error", result.error},
          {"sessionId", result.sessionId},
          {"conversationId", result.conversationId}};
}

CLITerminalsView GetCLITerminals(App& app) {
  CLITerminalsView view;
  view.errorCode = terminalScopeRefusal(app);
  view.error = kAuthorityEnded;
  return view;
}

CLITerminalResult ConnectCLITerminal(App& app, const CLIConnectRequest& request) {
  CLITerminalResult result;
  result.errorCode = request.generation.empty() ? kCodeStaleSession : terminalScopeRefusal(app);
  result.error = kAuthorityEnded;
  return result;
}

std::string ShowCLITerminalApp() { return kShowTerminalApp; }

nlohmann::json toJson(const ChatTerminalViewResult& result) {
  nlohmann::json j = {{"viewId", result.viewId},
                      {"data", base::base64Encode(result.data)},
                      {"next", result.next},
                      {"closed", result.closed},
                      {"truncated", result.truncated},
                      {"sessionId", result.sessionId},
                      {"generation", result.generation}};
  if (!result.error.empty()) j["error"] = result.error;
  return j;
}

// Every terminal view needs the live CLI lane (the terminal scope check), which
// never exists in this build, so each operation ends with the authority error.
ChatTerminalViewResult OpenChatTerminalView(App& app, const ChatTerminalViewRequest& request) {
  (void)app;
  (void)request;
  return authorityEnded();
}

ChatTerminalViewResult ReadChatTerminalView(App& app, const std::string& sessionId,
                                            const std::string& generation,
                                            const std::string& viewId, uint64_t after, int cols,
                                            int rows) {
  (void)app;
  (void)sessionId;
  (void)generation;
  (void)viewId;
  (void)after;
  (void)cols;
  (void)rows;
  return authorityEnded();
}

std::string WriteChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId,
                                  const std::string& inputBase64) {
  (void)app;
  (void)sessionId;
  (void)generation;
  (void)viewId;
  if (base::countRunes(inputBase64) > kMaxTerminalInputBase64) return kAuthorityEnded;
  if (auto input = base::base64Decode(inputBase64); !input) return input.error().message();
  return kAuthorityEnded;
}

std::string CloseChatTerminalView(App& app, const std::string& sessionId,
                                  const std::string& generation, const std::string& viewId) {
  (void)app;
  (void)sessionId;
  (void)generation;
  (void)viewId;
  return kAuthorityEnded;
}

}  // namespace rizodiv::cli
