// What the command dispatcher and the page ask of the files subsystem beyond plain
// reads and writes: recursive delete, document text, structured patches, and the
// SSH connections of this computer.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

// A patch that would write where a file later runs as a program while the shell is
// shut to agents; `reason` says why the file would run.
struct writeShieldError {
  std::string reason;
};

// A delete or patch failure: a shield's refusal with the grant kind that would open
// it, the write shield's refusal (answered as a write to that path is), or any
// other error.
using PolicyError = std::variant<permissions::deletePolicyError, writeShieldError, base::Error>;
// The sentence of either kind of failure.
std::string policyErrorText(const PolicyError& err);

// Deletes a file or a folder tree inside the shared folders; a missing path is no
// failure.
std::expected<void, PolicyError> deleteAllowedPath(App& app, const base::Context& ctx,
                                                   const std::string& path);

// The reply map of "doc_extract" for the checked document `path`, which `open`
// opens once the command has a place to extract it in.
nlohmann::json executeDocExtract(App& app, const base::Context& ctx, const std::string& path,
                                 const std::function<base::Result<base::UniqueFd>()>& open,
                                 const nlohmann::json& cmd);

// Applies a structured patch inside the shared folder `root` as one transaction;
// answers the changed paths. `agentCheck` (may be empty) runs before each step.
std::expected<std::vector<std::string>, PolicyError> applyStructuredPatch(
    App& app, const base::Context& ctx, const std::string& root, const std::string& node,
    const std::string& input, const std::function<base::Status()>& agentCheck);

// True when an element of `path` is a structured patch's own staging folder or
// created-folder marker, or a write's temporary file.
bool patchInternalPath(const std::string& path);

// The private folder where writes note their temporary files.
std::string writeTempNotesDir();

// Makes shared folders safe to read: removes the temporary files that writes cut
// short by a crash left, and settles every unfinished patch transaction of the
// folders (`folders`, about to be shared, else the shared folders). Failures are
// logged; the next transaction on such a folder reports them.
void settleSharedFolders(App& app, std::optional<std::vector<std::string>> folders = std::nullopt);

// Bound: the SSH aliases of this computer for a portal frame at `origin`, as
// {"connections"} or {"error"}.
nlohmann::json DiscoverSSHConnections(App& app, const std::string& origin);
// Bound: imports the chosen aliases after the person confirms, as {"connections"},
// {"cancelled": true} or {"error"}. `locale` is "en" or "ro".
nlohmann::json ImportSSHConnections(App& app, const std::string& origin,
                                    const std::vector<std::string>& aliases,
                                    const std::string& locale);

}  // namespace rizodiv::files
