// The structured patch transaction: every file of one shared folder that a patch
// adds, deletes, updates or moves ends in its new state, or, after a failure or a
// crash, back in its old state. Planned wholly in memory, journaled, committed
// file by file through staging folders, validated, then cleaned up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

// An error with this code is the write shield refusing a file of the patch: its
// sentence is the reason, and writing there needs shell access.
inline constexpr std::string_view kPatchWriteShieldCode = "patch_write_shield";

// Runs one transaction on the shared folder `root` (the folder itself); answers
// the relative paths of the changed files with forward slashes, in journal order.
// A sensitive-path refusal carries kPatchShieldCodePrefix + kind as its code.
base::Result<std::vector<std::string>> runPatchTransaction(
    App& app, const base::Context& ctx, const std::string& root, const std::string& node,
    const std::string& input, const std::function<base::Status()>& agentCheck);

// Settles what an unfinished transaction left in the shared folder `root`: rolls
// it back, or finishes its cleanup. Makes nothing when none left a journal.
// `folders`, when given, authorise instead of the program's shared folders (a
// folder is settled before it is shared).
base::Status settlePatchLeftovers(App& app, const std::string& root,
                                  std::optional<std::vector<std::string>> folders = std::nullopt);

// For crash tests only: called at each commit point with the file's index and the
// step (after the last file, with the file count as index); a test child ends the
// process there. Empty by default.
using patchFailpoint = std::function<void(size_t index, int step)>;
void setPatchFailpointForTesting(patchFailpoint failpoint);

}  // namespace rizodiv::files
