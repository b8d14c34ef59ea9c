// Downloaded or decoded data handed to a shell or another interpreter as its
// program, by any route: a pipe, a redirection, a substitution, a file written
// before.
#pragma once

#include <vector>

#include "rizodiv/permissions/command_screen.h"

namespace rizodiv::permissions::command_screen {

// The files that hold what a download or decoder gave: the downloads' own files,
// and what the download's pipeline writes with > or tee.
void noteWrittenFiles(const std::vector<ShellCommand>& commands, Screen& s);

// Some command hands downloaded or decoded data to a shell or another
// interpreter as its program: through a pipe, a redirection, a here-string, a
// substitution in its program text, a process substitution or a file written
// before, or runs that file itself.
bool handsDownloadToInterpreter(const std::vector<ShellCommand>& commands, const Screen& s,
                                int depth);

}  // namespace rizodiv::permissions::command_screen
