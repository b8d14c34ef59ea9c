// A shell command line read the way a POSIX shell or bash reads it before it runs
// anything: words with their quotes and backslashes removed, redirections,
// here-documents, pipelines and the scripts hidden in substitutions. The command
// screen matches what the shell will run, not the spelling the agent chose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::permissions {

struct ShellWord {
  // The word after quote removal ('…', "…", $'…', backslashes); substitutions
  // and variable references stay as written.
  std::string text;
  // Some part of it was quoted or escaped.
  bool quoted = false;
  // The scripts of the $(…), `…`, <(…) and >(…) in it, as written.
  std::vector<std::string> substitutions;
  // The whole word is a process substitution <(…) or >(…): a file name.
  bool processSubstitution = false;
};

struct ShellRedirect {
  // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-" or "<<<".
  std::string op;
  // The descriptor written in front of the operator; -1 when none.
  int fd = -1;
  // The file, descriptor or here-string; for "<<" and "<<-" the here-document's
  // body (its substitutions recorded when the delimiter was not quoted).
  ShellWord target;
};

// One simple command.
struct ShellCommand {
  std::vector<ShellWord> words;
  std::vector<ShellRedirect> redirects;
  // Commands of one pipeline share `pipeline`; `stage` counts the pipes in front
  // of the command, a group standing as one stage.
  int pipeline = 0;
  int stage = 0;
  // The operator that ended it ("|", "&&", ";", "\n", "(", ")", ...); "" at the end.
  std::string next;
};

// The simple commands of `text` in order. Never fails: what a shell would reject
// (an unclosed quote, a missing here-document end) is read as far as it goes.
std::vector<ShellCommand> parseShellCommands(std::string_view text);

// The commands again as one line, each word quoted only where it must be, so
// spellings with the same words give the same text.
std::string renderShellCommands(const std::vector<ShellCommand>& commands);

}  // namespace rizodiv::permissions
