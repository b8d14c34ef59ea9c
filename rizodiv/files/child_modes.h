// The child modes the executable is started in by the program itself: the
// isolated PDF reader, the shell supervisor and the tree keeper. They are taken
// before anything else happens in the process. The reader and the supervisor (which
// also keeps trees) have small executables of their own, built beside the program
// and started in its place when they are there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::files {

inline constexpr char kPdfChildFlag[] = "--doc-extract-pdf-child";
inline constexpr char kShellSupervisorFlag[] = "--nimbrook-shell-supervisor";
// "<flag> PROGRAM [ARGS...]": the tree keeper of a long-running process (an app,
// a CLI's server), see runTreeKeeper.
inline constexpr char kTreeKeeperFlag[] = "--nimbrook-keep-tree";
// The name of the small PDF executable, looked for beside the program.
inline constexpr char kPdfChildExecutable[] = "nimbrook-pdf-text";

// The small executable `name` in the folder of `program` when it is there and
// may be run, else `program` itself, whose child modes do the same work.
std::string executableBeside(const std::string& program, std::string_view name);

// `args` are the arguments after the program name. Answers the exit code when a
// child mode was asked for (2 for a wrong argument count), nullopt otherwise.
std::optional<int> takeChildMode(const std::vector<std::string>& args);

}  // namespace rizodiv::files
