// The command-line helper modes of the executable that the CLI agent bridge uses.
#pragma once

#include <string>
#include <vector>

namespace cliagents {

struct HelperResult {
  bool handled = false;
  int exitCode = 0;
};

// Offered the arguments after the program name; each mode matches only in its
// exact form: "--cli-agent-peers" always, "--cli-agent-terminal", "--cli-agent-mcp"
// and "--cli-agent-hook" with exactly one further argument (else exit code 2).
HelperResult HandleHelper(const std::vector<std::string>& args);

}  // namespace cliagents
