// The paths a command's words name, resolved as the process that runs it will
// resolve them, and judged against the program's own folders and the
// sensitive-path rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_screen.h"

namespace rizodiv::permissions::command_screen {

// The paths a word names from folder `here` when the command runs: expanded as
// far as it is known, absolute, or relative to `here`, and resolved as the kernel
// resolves it (`logical`: as the shell's cd takes it); none when it depends on
// what runs first.
std::vector<std::string> pathsNamed(std::string_view word, const std::string& here, const Screen& s,
                                    bool logical = false);

// A word that names the process's standard input once resolved, from any folder
// the command may be in and through the descriptors it opens ("/dev/./stdin",
// "/proc/$$/fd/0", a link to either, "stdin" in /dev).
bool namesInput(std::string_view word, const Screen& s);

// An absolute path that names the process's standard input once resolved, the
// process's folders and descriptors unknown. Errs towards true: a path through
// more links than are followed is taken as the input.
bool pathIsInput(std::string_view path);

// The folders the command moves to, followed as the shell follows them: each
// cd and pushd from where the one before left it, popd back along pushd's
// stack, "cd -" to the folder before; and the descriptors it opens on the way.
// Returns the folder each command starts in; sets `s.gaveUp` when the walk
// outgrows the screen's work left.
std::vector<std::string> noteFolders(const std::vector<ShellCommand>& commands, Screen& s);

// Refuses `path` (named by `word`) when it leads into the program's own folders
// or to a path a sensitive-path rule shields.
CommandFilter checkPath(const std::string& word, const std::string& path, Screen& s);

// One word as the shell passes it: expanded as far as that is known before it
// runs, absolute, or relative to the command's folders. A relative word is a
// path when it holds a slash, begins with a dot or names an entry of the
// folder; other words are data.
CommandFilter checkShellWord(const ShellWord& w, Screen& s);

}  // namespace rizodiv::permissions::command_screen
