// Places where a written file later runs as a program (git hooks and config,
// program and start-up folders, shell start-up files, and on Linux every place
// of the kinds that run what is written there: session and service start-up,
// programs' own start-up files, extensions, languages' user sites, the system's
// places of the same kinds): writing there needs the same permission as running
// shell commands.
#pragma once

#include <string>
#include <vector>

namespace rizodiv::permissions {

// Why a file written at `path` would later run as a program, or "" when writing
// there is harmless.
std::string runsWhenWritten(const std::string& path);

}  // namespace rizodiv::permissions
