// The child modes the executable is started in by the program itself: the
// isolated PDF reader, the shell supervisor and the tree keeper. They are taken
// before anything else happens in the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rizodiv::files {

inline constexpr char kPdfChildFlag[] = "--doc-extract-pdf-child";
inline constexpr char kShellSupervisorFlag[] = "--nimbrook-shell-supervisor";
// "<flag> PROGRAM [ARGS...]": the tree keeper of a long-running process (an app,
// a CLI's server), see runTreeKeeper.
inline constexpr char kTreeKeeperFlag[] = "--nimbrook-keep-tree";

// `args` are the arguments after the program name. Answers the exit code when a
// child mode was asked for (2 for a wrong argument count), nullopt otherwise.
std::optional<int> takeChildMode(const std::vector<std::string>& args);

}  // namespace rizodiv::files
