// The Claude Code engine: runs one Claude Code session for one CLI session. It
// writes the session's Claude configuration (MCP server, hooks, plugin), starts
// `claude` in a visible terminal through the terminal helper, proves over the
// MCP connection that Claude loaded this program's server (the channel
// handshake), delivers chat messages as channel notifications and turns the
// hook calls into the session's events and states.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_mcp.h"

namespace rizodiv::cli {

class claudeEngine : public engine {
 public:
  base::Status Start(const base::ContextPtr& ctx, session& s, const std::string& message) override;
  base::Status Send(const base::ContextPtr& ctx, const std::string& message) override;
  base::Status Stop() override;
  base::Status acceptHook(const cliagents::ClaudeHook& hook) override;
  void serveMCP(const base::ContextPtr& ctx,
                const std::shared_ptr<cliagents::Channel>& conn) override;
  base::Status submitOpeningInitial(const base::ContextPtr& ctx,
                                    const std::string& message) override;

  // Sends the opening message of an opened session once the MCP client has
  // initialised; otherwise does nothing.
  base::Status dispatchOpeningInitial(const base::ContextPtr& ctx);
  // One channel notification on the adopted MCP connection.
  base::Status notify(const base::ContextPtr& ctx, const std::string& text,
                      const std::map<std::string, std::string>& meta);

 private:
  // The handshake steps the MCP server calls.
  bool acknowledge(const std::string& nonce);
  void afterAcknowledge();
  void initializedConnection();
  void disconnected();
  // Sends a message that waited for the session to become ready; its failure
  // becomes an event.
  void sendWaiting(const base::ContextPtr& ctx, const std::string& message);
  Event runEvent(std::string type, std::string state, std::string run, bool final);

  session* session_ = nullptr;
  std::unique_ptr<mcpServer> server_;
  std::string nativeSession;
  // Guards the fields below.
  std::mutex mu;
  std::string challenge;
  bool initialized = false, initialSubmitted = false, consented = false, ready = false,
       running = false;
  std::string initial, pendingRun;
  // Taken out by an accepted acknowledgement, sent once it is answered.
  std::string acknowledgedInitial;
  std::map<std::string, std::string> runs;
  std::set<std::string> seen;
};

std::shared_ptr<engine> newClaudeEngine();
// A random UUID of version 4 and variant a, lower case.
std::string uuidString();

}  // namespace rizodiv::cli
