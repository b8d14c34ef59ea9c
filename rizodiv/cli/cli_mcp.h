// The MCP server of a CLI session: served on the connections that the
// session's MCP relay children open on the helper control socket. It offers the
// channel acknowledgement (Claude sessions) and the two peer tools, and writes
// the channel notifications that carry chat messages into a Claude session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/cliagents/channel.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {

class rpcClient;

class mcpServer {
 public:
  mcpServer(Manager& manager, session& s) : manager_(manager), session_(s) {}

  // Serves one connection until it ends. The first connection that is not a
  // single peer call is adopted; while it lasts, others are closed unanswered.
  void serve(const base::ContextPtr& ctx, const std::shared_ptr<cliagents::Channel>& conn);
  // Writes a channel notification on the adopted connection, within 10 s: a
  // CLI that stops reading fails the write instead of holding its sender. A
  // stop of the session (`ctx` ending with kErrStoppedBeforeAccepted as its
  // cause) ends the write at once and, with it, the connection.
  base::Status notify(const base::ContextPtr& ctx, const std::string& text,
                      const std::map<std::string, std::string>& meta);
  bool adopted();

  // The engine's handshake steps; unset ones do nothing (and refuse every
  // acknowledgement).
  std::function<bool(const std::string& nonce)> acknowledge;
  // Runs after an accepted acknowledgement has been answered.
  std::function<void()> afterAcknowledge;
  std::function<void()> initialized;
  std::function<void()> disconnected;
  // Codex sessions: told whether the peer tools are there.
  std::function<void(bool)> peerReady;

 private:
  void servePeerCall(const base::ContextPtr& ctx, cliagents::Channel& conn,
                     const nlohmann::json& msg);
  // Answers one message on the adopted connection; false ends it.
  bool dispatch(const base::ContextPtr& ctx, cliagents::Channel& conn, const nlohmann::json& msg);
  base::Status write(cliagents::Channel& conn, const nlohmann::json& value);

  Manager& manager_;
  session& session_;
  // Guards the adopted connection.
  std::mutex mu_;
  std::shared_ptr<cliagents::Channel> adopted_;
  // Held around every write on the adopted connection, notifications included.
  std::mutex sending_;
};

// A "tools/call" of one of the two peer tools.
bool peerCallOnly(const nlohmann::json& msg);
// The argument rules of the peer tools; failures are the authority-ended error.
base::Status validatePeerArguments(const std::string& tool, const nlohmann::json& arguments);
// The tool list of a session of `provider`, with or without a relay.
nlohmann::json mcpTools(const std::string& provider, bool relay);
nlohmann::json mcpInitializeResult(const std::string& provider);
// What a Codex thread is told about the peers command.
std::string peerInstructions(const std::string& slug, const std::string& command);
// Puts `text` into the Codex thread as a developer message; the call's error.
base::Status injectPeerInstructions(const base::ContextPtr& ctx, rpcClient& client,
                                    const std::string& thread, const std::string& text);

}  // namespace rizodiv::cli
