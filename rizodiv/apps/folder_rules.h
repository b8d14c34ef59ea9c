// Which folders of this computer an app may be given: never a whole disk, the
// program's own data, the installed apps or a place with sensitive files; for
// changing files, also never a place programs start from, a hidden folder or a
// git repository. The write shield of the permission system shares the list of
// program places and the two-spelling rule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rizodiv/apps/app_permissions.h"

namespace rizodiv::apps {

// A stored folder no longer is the one the person agreed to.
const base::Error& errFolderChanged();

// The program's own install location; replaceable by tests. None when unknown.
extern std::function<std::optional<std::string>()> ownInstallPath;

// The path cleaned, then its canonical form when that succeeds and differs.
std::vector<std::string> spellings(const std::string& path);
// Equal ignoring letter case, or one inside the other on a separator boundary.
bool pathsRelated(const std::string& a, const std::string& b);
// The places programs and start-up items run from, built from the environment
// of the moment, in a fixed order.
std::vector<std::string> appWriteTargets();
std::vector<std::pair<std::string, std::string>> systemSensitivePaths();
// The kind of sensitive data the folder is, lies in or holds; none when none.
std::optional<std::string> folderOverlapsSensitive(const std::string& folder);
// The spelling of the program place the folder overlaps; none when none.
std::optional<std::string> folderOverlapsWriteTarget(const std::string& folder);
// The first element of the path that begins with "."; empty when none.
std::string hiddenComponent(const std::string& path);
bool holdsGitRepository(const std::string& folder);

// The canonical path of a folder an app may be given in `mode` ("write" adds the
// write rules), or the sentence that refuses it. `appsRoot` is the apps root.
base::Result<std::string> checkAppFolder(const std::string& appsRoot, std::string path,
                                         const std::string& mode);
// Re-checks stored folders before a start: the first folder's name that fails,
// with `errFolderChanged` when it is no longer the agreed folder.
struct storedFolderFailure {
  std::string name;
  base::Error error;
};
std::optional<storedFolderFailure> checkStoredFolders(const std::string& appsRoot,
                                                      const appPermissions& perms);

}  // namespace rizodiv::apps
