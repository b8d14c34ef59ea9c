// The shell commands of one command connection: closing the scope ends every
// command still running for that connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace rizodiv::cli {
struct cliLaneOwner;
class localCLIState;
}  // namespace rizodiv::cli

namespace rizodiv::files {

inline constexpr size_t kMaxShellCommandsPerScope = 16;
inline constexpr size_t kShellStdoutLimit = 200000;
inline constexpr size_t kShellStderrLimit = 50000;

inline constexpr char kShellScopeClosed[] = "Command connection closed";
inline constexpr char kShellTooMany[] = "Too many active shell commands in this connection";
inline constexpr char kShellSupervisorGone[] = "Shell supervisor exited unexpectedly";

class shellScope {
 public:
  // `clock` times the command timeouts and the wait for output after an exit.
  explicit shellScope(base::Clock& clock = base::Clock::real());
  // Closes the scope and waits until every command of it is cleaned up.
  ~shellScope();
  shellScope(const shellScope&) = delete;
  shellScope& operator=(const shellScope&) = delete;

  // Ends the scope: every command still running ends with "Command connection
  // closed", and so does every later `run`. Calling it again does nothing.
  void close();
  // Ends when the scope closes; commands of the connection run under it.
  const base::ContextPtr& context() const { return ctx_.context; }

  // The CLI bridge of this connection. The lane owner is set once before the
  // first command is read; `cliMu` guards the CLI state and the retired set.
  std::shared_ptr<const cli::cliLaneOwner> cliOwner;
  std::mutex cliMu;
  std::shared_ptr<cli::localCLIState> cli;
  std::shared_ptr<std::set<std::string>> cliRetired;

  // Runs one command to its reply map: {"stdout", "stderr", "truncated_stdout",
  // "truncated_stderr", "pty" when a pseudo-terminal was used, and "returncode" or
  // "error"}. An empty `cwd` means the program's own working folder; `env` is the
  // complete environment of the shell.
  nlohmann::json run(const std::string& command, const std::string& cwd,
                     const std::string& stdinText, bool pty, base::Duration timeout,
                     const std::vector<std::string>& env);

 private:
  struct shellProcess;
  // Watches `p` until its reply is ready (`untilReply`) or until it is over;
  // true once it is over and only cleaning up is left.
  bool watch(shellProcess& p, bool untilReply);
  // Ends `p`'s tree, gives it its reply if it had none and takes it out.
  void finish(const std::shared_ptr<shellProcess>& p);

  base::Clock& clock_;
  base::CancelableContext ctx_;
  // Guards processes_; held while a command starts so that the starts of one
  // connection never overlap. Taken before any command's own mutex.
  std::mutex mu_;
  std::set<std::shared_ptr<shellProcess>> processes_;
  // Signalled (under mu_) whenever a command leaves processes_.
  std::condition_variable removed_;
};

// A new scope with its own cancellable context; one per lane writer.
std::shared_ptr<shellScope> newShellScope();

}  // namespace rizodiv::files
