// The screen every shell command passes before it runs, even with the shell open:
// the safety denylist of dangerous command patterns, then each word that names a
// path, against the program's own folders and the sensitive-path rules.
#pragma once

#include <string>

namespace rizodiv::permissions {

class overrideState;

struct CommandFilter {
  // Empty when the command may run; else the grant kind that would open it.
  std::string kind;
  // Why the command is refused, for the agent.
  std::string reason;
};

// Screens one command text as the agent sent it.
CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command);

// The path one word of a command names: "~", $HOME, ${HOME} and the Windows
// profile variables expanded at a path boundary, an absolute path as it is; ""
// for every other word.
std::string expandPathToken(const std::string& word, const std::string& home);

}  // namespace rizodiv::permissions
