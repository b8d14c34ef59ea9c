#include "rizodiv/files/shell_scope.h"

namespace rizodiv::files {

namespace {

constexpr char kSupervisorUnavailable[] =
    "supervised shell execution is not available in this build";

nlohmann::json errorReply(const std::string& error) { return {{"error", error}}; }

}  // namespace

shellScope::shellScope() : ctx_(base::withCancel(base::background())) {}

shellScope::~shellScope() { close(); }

void shellScope::close() {
  std::lock_guard lock(mu_);
  ctx_.cancel();
}

nlohmann::json shellScope::run(const std::string& command, const std::string& cwd,
                               const std::string& stdinText, bool pty, base::Duration timeout,
                               const std::vector<std::string>& env) {
  (void)command;
  (void)cwd;
  (void)stdinText;
  (void)pty;
  (void)timeout;
  (void)env;
  std::lock_guard lock(mu_);
  if (ctx_.context->done()) return errorReply(kShellScopeClosed);
  if (running_ >= kMaxShellCommandsPerScope) return errorReply(kShellTooMany);
  // Commands run only inside a supervisor that can end the shell and everything
  // it starts; without one, no command is started at all.
  return errorReply(std::string(kShellCannotStart) + kSupervisorUnavailable);
}

std::shared_ptr<shellScope> newShellScope() { return std::make_shared<shellScope>(); }

}  // namespace rizodiv::files
