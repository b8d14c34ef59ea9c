// The helper control socket: the private Unix-domain socket in the manager's
// runtime folder through which the program's own helper children (terminal,
// MCP relay, hook forwarder, peers command) reach a session; and the visible
// terminal that runs a session's CLI.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {

class helperServer : public std::enable_shared_from_this<helperServer> {
 public:
  // Listens at `path` (mode 0600); the caller holds the manager's lock.
  static base::Result<std::shared_ptr<helperServer>> listen(Manager& manager,
                                                          const std::string& path);
  ~helperServer();
  // Ends the accept loop and every open connection, and waits for their tasks.
  void Close();
  const std::string& path() const { return path_; }

 private:
  helperServer() = default;
  void accept();
  void serve(const std::shared_ptr<cliagents::Channel>& conn);
  void serveTerminal(const std::shared_ptr<session>& s,
                     const std::shared_ptr<cliagents::Channel>& conn);

  Manager* manager_ = nullptr;
  base::UniqueFd listener_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::thread acceptor_;
  // Guards the connection set and the task list.
  std::mutex mu_;
  std::set<std::shared_ptr<cliagents::Channel>> connections_;
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;
};

// The visible terminal of this desktop: x-terminal-emulator, else $TERMINAL,
// running the command file; without a display there is none.
class PlatformTerminal : public TerminalLauncher {
 public:
  base::Status Launch(const base::ContextPtr& ctx, const TerminalRequest& req) override;
  bool Available() override;
};

// The address a Codex client reaches a session's thread at: the private
// app-server's socket, or the shared daemon's default for an attached session.
std::string codexRemoteAddress(const std::string& mode, const std::string& sessionDir);

// Ends a CLI process and what it started in its group; none is no error.
base::Status killProcessGroup(base::Process* p);

}  // namespace rizodiv::cli
