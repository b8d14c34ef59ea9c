// The command-line helper modes of the executable that the CLI agent bridge
// uses: each connects back to the running program over its private channel.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace cliagents {

struct HelperResult {
  bool handled = false;
  int exitCode = 0;
};

// Offered the arguments after the program name. "--cli-agent-peers" takes any
// arguments; "--cli-agent-terminal", "--cli-agent-mcp" and "--cli-agent-hook"
// take exactly the descriptor path (else exit code 2).
HelperResult HandleHelper(const std::vector<std::string>& args);

// The peers command with the arguments after "--cli-agent-peers", on the given
// descriptors.
int runPeers(const std::vector<std::string>& args, int in, int out, int err);
// What the peers command says when the program cannot be dialled.
std::string helperDialFailure(const base::Error& err);

}  // namespace cliagents
