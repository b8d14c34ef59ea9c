// Recursive delete inside the shared folders: the whole tree is planned, then
// verified entry by entry, and only then removed deepest first. Every step below
// the parent works through open folder handles, and every entry's identity
// (device and inode) must still be the planned one, so a name swapped for a link
// or another folder cannot redirect or widen the deletion.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

inline constexpr char kDeleteFolderChangedText[] =
    "Folder changed while preparing deletion; nothing else will be removed. Retry after changes "
    "stop";
inline const base::Error& kDeleteFolderChanged =
    *new base::Error(base::Error::sentinel(kDeleteFolderChangedText));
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

// One name of a folder's listing, with the inode number and type the listing
// gave (DT_UNKNOWN when it gave none).
struct listedEntry {
  std::string name;
  ino_t ino = 0;
  unsigned char type = 0;
};

// What every entry of one pass is checked against, worked out once at the start
// of the pass: the shared folders (as the settings hold them and in canonical
// form), the program's own data folders, the home folder and the grant test.
// Entries below the canonical parent are reached through folder handles that
// never pass a link, so the path of every entry that is not itself a link is its
// own canonical form and is compared with these as it stands.
struct deleteBounds {
  // The shared folders as the settings held them; a change of the list during a
  // pass makes the bounds be worked out again.
  std::vector<std::string> folders;
  // The canonical form of each shared folder, in order; none where it failed.
  std::vector<std::optional<std::string>> shared;
  // What isAllowed and the sensitive-path rules test an entry against.
  canonicalBounds allowed;
  // The canonical program data folder; none when it cannot be canonicalised.
  std::optional<std::string> ownData;
  permissions::GrantTest granted;
};
deleteBounds deleteBoundsOf(App& app);

// Whether two sets of bounds answer every entry's check alike, the grant test
// aside: the same shared folders, in the same canonical forms, the same own
// data folder and home.
bool sameBounds(const deleteBounds& a, const deleteBounds& b);

// A deletion whose plan is made; owns the open parent folder, whose canonical
// path is `parentPath`.
class allowedDelete {
 public:
  allowedDelete(App& app, base::UniqueFd parent, std::string parentPath, deleteEntry entry)
      : app_(app),
        parent_(std::move(parent)),
        parentPath_(std::move(parentPath)),
        entry_(std::move(entry)) {}

  // The verification pass over the whole plan, then the removal pass.
  PolicyResult<void> remove(const base::Context& ctx);

  // Runs after each entry the removal pass has removed, with the entry's path.
  // Lets a test end the context between two removals.
  void onRemoved(std::function<void(const std::string&)> hook) { onRemoved_ = std::move(hook); }

  // The bounds every entry of the plan was checked against, none of the
  // checks having asked the grant test. A pass whose bounds are the same gets
  // the same answer for every entry that is not a link (whose check resolves
  // it), so it asks only whether the bounds still hold; any other pass checks
  // each entry again.
  void checkedAgainst(deleteBounds bounds) { planned_ = std::move(bounds); }

 private:
  // `listed`, when given, is what a listing of `root` (a folder on device
  // `dev`) made in this pass said of the entry's name.
  PolicyResult<void> visit(const base::Context& ctx, deleteBounds& bounds, int root,
                           const deleteEntry& entry, bool removing,
                           const listedEntry* listed = nullptr, dev_t dev = 0);
  // The policy check of one entry in a pass.
  PolicyResult<void> checkInPass(const base::Context& ctx, deleteBounds& bounds,
                                 const deleteEntry& entry);
  // The parent path must still lead to the open parent folder, so that the paths
  // of the plan are still the canonical paths of its entries.
  PolicyResult<void> checkParent() const;

  App& app_;
  base::UniqueFd parent_;
  std::string parentPath_;
  deleteEntry entry_;
  std::function<void(const std::string&)> onRemoved_;
  std::optional<deleteBounds> planned_;
  // The pass's bounds are the plan's: an entry that is no link needs only the
  // bounds to still hold.
  bool asPlanned_ = false;
};

// Validates the target, opens and verifies its parent and plans the tree;
// nullopt when the target does not exist.
PolicyResult<std::optional<allowedDelete>> prepareAllowedDelete(App& app, const base::Context& ctx,
                                                                const std::string& path);

// Plans `name` inside `root` and, for a folder, its subtree; every entry takes
// one from `budget`. `listed`, when given, is what the listing of `root` (a
// folder on device `dev`) said of `name`: an entry it shows to be no folder is
// known by it, without looking it up again.
PolicyResult<deleteEntry> planDeleteEntry(App& app, const base::Context& ctx, deleteBounds& bounds,
                                          int root, const std::string& name,
                                          const std::string& path, int& budget,
                                          const listedEntry* listed = nullptr, dev_t dev = 0);

// The policy check of one entry: inside the shared folders, no sensitive path
// that is not granted, and a folder holds neither our own data nor a shared
// folder.
PolicyResult<void> checkDeletePath(App& app, const base::Context& ctx, const std::string& path,
                                   bool isFolder);

// `checkDeletePath` for an entry of a plan whose lookup (links not followed)
// reported the type `type`, against bounds worked out once: the same answers
// without resolving the path again. A link (whose own check follows it) and a
// path too long to resolve take `checkDeletePath` itself.
PolicyResult<void> checkDeleteEntry(App& app, const base::Context& ctx, deleteBounds& bounds,
                                    const std::string& path, mode_t type);

// Opens the folder `name` inside `root` only while it is the folder `expected`
// (same device and inode, checked before and after the open); else the
// folder-changed error.
base::Result<base::UniqueFd> openDeleteDirectory(int root, const std::string& name,
                                                 const struct stat& expected);

// The names in the folder open as `root`, in listing order, without "." and "..".
base::Result<std::vector<std::string>> deleteDirectoryNames(int root);
// The same listing with what it says of each name.
base::Result<std::vector<listedEntry>> deleteDirectoryEntries(int root);

}  // namespace rizodiv::files
