// The screen every shell command passes before it runs, even with the shell open:
// the safety denylist of dangerous command patterns, then each word that names a
// path, against the program's own folders and the sensitive-path rules.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rizodiv::permissions {

class overrideState;

struct CommandFilter {
  // Empty when the command may run; else the grant kind that would open it.
  std::string kind;
  // Why the command is refused, for the agent.
  std::string reason;
};

// Screens one command text as the agent sent it and as the shell will read it:
// the denylist on the text and on its words with quotes and backslashes
// removed, downloaded or decoded data handed to a shell or interpreter by any
// route, rm of the root or the home by any spelling, then each word that names
// a path. Programs that run their arguments are seen through. Relative words
// are taken from `workingFolder` (empty: this program's own) and the folders
// the command's cd, pushd and popd reach in turn; paths through the process's
// own links (/proc/self/cwd, /dev/fd/N) are followed as the kernel follows them,
// and the shell's own streams and /proc/self files are the shell's, not this
// program's.
CommandFilter checkCommandFiltered(const overrideState& state, const std::string& command,
                                   const std::string& workingFolder = {});

// The request's own environment values, by name, as the shell will see them.
using ShellVariables = std::vector<std::pair<std::string, std::string>>;

// Screens all that a shell will run for one exec request: the command as sent;
// the command with the request's own values put in for $NAME and ${NAME}; and,
// when the command hands its standard input to a shell as the script,
// `stdinText` the same two ways; each in `workingFolder`. The first refusal is
// returned.
CommandFilter checkShellRequestFiltered(const overrideState& state, const std::string& command,
                                        const std::string& stdinText,
                                        const ShellVariables& variables,
                                        const std::string& workingFolder = {});

// `text` with each $NAME and ${NAME} of `variables` replaced by its value, and
// each ${NAME:-word}, ${NAME:=word}, ${NAME:?word} and ${NAME:+word} (with or
// without the colon) by what the shell gives for it, in one pass (a value is not
// expanded again); other text as it is.
std::string substituteVariables(const std::string& text, const ShellVariables& variables);

// True when some shell in `command` takes its script from standard input: a shell
// (by any name or path: sh, bash, dash, zsh, ksh, busybox sh, ..., and behind
// any program that runs its arguments, or started by one given no command) given -s, or
// given neither -c nor a script file, or given /dev/stdin as the script (also
// ". /dev/stdin"). Errs towards true: a brake, not a parser.
bool shellReadsScriptFromInput(const std::string& command);

// The path one word of a command names: "~", $HOME, ${HOME} and the Windows
// profile variables expanded at a path boundary, an absolute path as it is; ""
// for every other word.
std::string expandPathToken(const std::string& word, const std::string& home);

}  // namespace rizodiv::permissions
