// The Codex engine: one Codex CLI session driven through its app-server. New
// and resumed sessions run a private app-server on a Unix socket in the
// session folder, with this program as its MCP server and a visible terminal
// on the same app-server; attached sessions join a live thread of the
// person's shared daemon. Chat messages become turns; the app-server's
// notifications become the session's events; its approval requests are put
// to the person.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/codex_rpc.h"

namespace platform {
class CgroupLeaf;
}

namespace rizodiv::cli {

class mcpServer;

// The one method of the app-server that preparing a thread needs.
class codexThreadRPC {
 public:
  virtual ~codexThreadRPC() = default;
  virtual base::Status call(const base::ContextPtr& ctx, const std::string& method,
                            const nlohmann::json& params, nlohmann::json* result) = 0;
};

// Starts (or, for "resume", takes) the session's thread and resumes it in the
// session's folder: the thread id.
base::Result<std::string> prepareCodexThread(const base::ContextPtr& ctx, codexThreadRPC& rpc,
                                             session& s);

class codexEngine : public engine {
 public:
  codexEngine() = default;
  ~codexEngine() override;

  base::Status Start(const base::ContextPtr& ctx, session& s, const std::string& message) override;
  base::Status Send(const base::ContextPtr& ctx, const std::string& message) override;
  base::Status Stop() override;
  void serveMCP(const base::ContextPtr& ctx,
                const std::shared_ptr<cliagents::Channel>& conn) override;

  // The current turn and the run it belongs to (empty when the person typed it).
  std::pair<std::string, std::string> currentTurn();
  std::string thread();
  std::shared_ptr<rpcClient> client();
  bool hasProcess();

 private:
  base::Status attach(const base::ContextPtr& ctx);
  // Tells an attached thread how to reach its peers; whether it was told.
  bool offerPeerTools(const base::ContextPtr& ctx, rpcClient& client, const std::string& thread);
  void receive(const rpcMessage& m);
  // Processes one message, under `dispatch_`. `early` is set when the message
  // is processed before the answer to a pending turn request (the held buffer
  // was full): the first turn it meets that no run knows yet is taken for the
  // pending run.
  void receiveLocked(const rpcMessage& m, bool early = false);
  void approval(const std::string& thread, const std::string& turn, const rpcMessage& m);
  void emitFor(Event e, const std::string& turn, const std::string& run);
  void spawnTask(std::function<void()> fn);
  void joinTasks();

  Manager* manager_ = nullptr;
  session* session_ = nullptr;
  std::shared_ptr<rpcClient> client_;
  std::unique_ptr<base::Process> process_;
  // The private app-server's cgroup leaf, where the machine offers one: what
  // it starts in sessions of their own ends with it.
  std::shared_ptr<platform::CgroupLeaf> leaf_;
  base::DoneRegistration processBound_;
  oneShot exited_;
  bool started_ = false;
  std::string skillPath_;
  std::mutex mu_;  // guards the members below and `thread_`
  std::string thread_;
  std::mutex dispatch_;
  std::string pendingRun_;
  std::map<std::string, std::string> runs_;
  std::string turn_;
  std::shared_ptr<mcpServer> mcp_;
  bool peer_ = false;
  std::vector<rpcMessage> buffer_;
  size_t bufferBytes_ = 0;
  // While a turn request is pending and the buffer overflowed: the turn taken
  // for the pending run, and the turns that completed before the answer.
  std::string earlyTurn_;
  std::set<std::string> earlyCompleted_;
  // The engine's own tasks: the process waiter, the attachment watcher and
  // one per approval request.
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::mutex stopMu_;
};

}  // namespace rizodiv::cli
