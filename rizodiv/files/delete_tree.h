// Recursive delete inside the shared folders: the whole tree is planned, then
// verified entry by entry, and only then removed deepest first. Every step below
// the parent works through open folder handles, and every entry's identity
// (device and inode) must still be the planned one, so a name swapped for a link
// or another folder cannot redirect or widen the deletion.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/files/file_services.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

inline const base::Error& kDeleteFolderChanged = *new base::Error(base::Error::sentinel(
    "Folder changed while preparing deletion; nothing else will be removed. Retry after changes "
    "stop"));
inline constexpr char kDeleteRootRefused[] =
    "Cannot delete a filesystem root or parent-directory reference";
inline constexpr char kDeleteOutsideFolders[] = "Access denied: outside allowed folders";
inline constexpr char kDeleteTooLarge[] = "Folder is too large to safely delete in one request";
inline constexpr char kDeleteInaccessible[] = "Folder contains an inaccessible path";
inline constexpr char kDeleteShielded[] =
    "Folder contains a shielded path; grant the matching override before deleting it";
inline constexpr char kDeleteOwnData[] =
    "Cannot delete a folder containing Nimbrook Rizodiv's own data";
inline constexpr char kDeleteSharedFolder[] =
    "Cannot delete a shared folder or a folder containing another shared folder";
inline constexpr int kDeleteEntryBudget = 100000;

template <typename T>
using PolicyResult = std::expected<T, PolicyError>;

// One planned entry: its name in its parent, its full path (for the policy
// checks), what the no-follow lookup said when it was planned, and for a folder
// its children in listing order.
struct deleteEntry {
  std::string name;
  std::string path;
  struct stat info {};
  std::vector<deleteEntry> children;
};

// A deletion whose plan is made; owns the open parent folder.
class allowedDelete {
 public:
  allowedDelete(App& app, base::UniqueFd parent, deleteEntry entry)
      : app_(app), parent_(std::move(parent)), entry_(std::move(entry)) {}

  // The verification pass over the whole plan, then the removal pass.
  PolicyResult<void> remove(const base::Context& ctx);
  const deleteEntry& entry() const { return entry_; }

 private:
  PolicyResult<void> visit(const base::Context& ctx, int root, const deleteEntry& entry,
                           bool removing);

  App& app_;
  base::UniqueFd parent_;
  deleteEntry entry_;
};

// Validates the target, opens and verifies its parent and plans the tree;
// nullopt when the target does not exist.
PolicyResult<std::optional<allowedDelete>> prepareAllowedDelete(App& app, const base::Context& ctx,
                                                                const std::string& path);

// Plans `name` inside `root` and, for a folder, its subtree; every entry takes
// one from `budget`.
PolicyResult<deleteEntry> planDeleteEntry(App& app, const base::Context& ctx, int root,
                                          const std::string& name, const std::string& path,
                                          int& budget);

// The policy check of one entry: inside the shared folders, no sensitive path
// that is not granted, and a folder holds neither our own data nor a shared
// folder.
PolicyResult<void> checkDeletePath(App& app, const base::Context& ctx, const std::string& path,
                                   bool isFolder);

// Opens the folder `name` inside `root` only while it is the folder `expected`
// (same device and inode, checked before and after the open); else the
// folder-changed error.
base::Result<base::UniqueFd> openDeleteDirectory(int root, const std::string& name,
                                                 const struct stat& expected);

// The names in the folder open as `root` with their listing types, in listing
// order, without "." and "..".
base::Result<std::vector<std::pair<std::string, unsigned char>>> deleteDirectoryNames(int root);

}  // namespace rizodiv::files
