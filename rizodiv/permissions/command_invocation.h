// How one simple command runs a program text: shells, other languages'
// interpreters, eval and ".", and whether what they run comes from their input.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/command_programs.h"
#include "rizodiv/permissions/shell_syntax.h"

namespace rizodiv::permissions::command_screen {

// How one simple command takes the program it runs.
struct Invocation {
  static constexpr size_t kNone = std::string_view::npos;
  // A shell, an interpreter, eval or the shell's "." and source.
  bool runsCode = false;
  bool isEval = false;
  // The program text comes from its standard input.
  bool readsInput = false;
  // The word holding the program text (-c, -e), or the script file operand.
  size_t code = kNone;
  size_t script = kNone;
};

// A shell from its program word at `i`: -c takes the script from the first
// operand, -s or no operand from the input, else the operand is the script file.
Invocation shellInvocation(const std::vector<std::string_view>& words, size_t i);

// What the simple command of `words`, its program at `l`, runs as a program.
Invocation invocationAt(const std::vector<std::string_view>& words, const Located& l, int depth);

// xargs or parallel builds its command's program text from what it reads: the
// command is a shell or interpreter left without its program text or script,
// or given the replace string as one.
bool runsArgumentsAsCode(const std::vector<std::string_view>& words, const Located& l,
                         const Invocation& inv);

// What the command `c` (its words `words`, its program at `l`) runs as a program
// is, or is built from, what it reads: a shell or interpreter reading its script
// from the input, xargs whose command is the input, a program text that itself
// runs a shell on the input (sh -c sh), or one that takes a substitution's
// output, which reads the same input (sh -c "$(cat)", eval "$(cat)").
bool programFromInput(const ShellCommand& c, const std::vector<std::string_view>& words,
                      const Located& l, const Invocation& inv, int depth);

// Some command of `script` runs a program that is, or is built from, its input.
// Past the depth it reads, a script counts as one that does.
bool scriptRunsInput(std::string_view script, int depth);

// One simple command: whether a shell it runs reads its script from its input.
bool segmentReadsInput(const std::vector<std::string_view>& words, int depth = 0);

// Some simple command of `command` runs a shell that reads its script from its
// input; `depth` counts the shell texts this one stands inside.
bool readsScriptFromInput(std::string_view command, int depth);

}  // namespace rizodiv::permissions::command_screen
