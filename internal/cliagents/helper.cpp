#include "internal/cliagents/helper.h"

#include <iostream>

namespace cliagents {

HelperResult HandleHelper(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string& mode = args[0];
  if (mode == "--cli-agent-peers") {
    std::cerr << "CLI capability is unavailable; use the native terminal to complete setup\n";
    return {true, 1};
  }
  if (mode == "--cli-agent-terminal" || mode == "--cli-agent-mcp" || mode == "--cli-agent-hook") {
    if (args.size() != 2) return {true, 2};
    std::cerr << "CLI capability is unavailable; use the native terminal to complete setup\n";
    return {true, 1};
  }
  return {};
}

}  // namespace cliagents
