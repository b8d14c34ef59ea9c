#include "rizodiv/files/delete_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file_status.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/config.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::files {

namespace {

std::unexpected<PolicyError> policy(std::string kind, std::string text) {
  return std::unexpected(
      PolicyError(permissions::deletePolicyError{std::move(kind), std::move(text)}));
}

std::unexpected<PolicyError> plain(base::Error err) {
  return std::unexpected(PolicyError(std::move(err)));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool foldersUnchanged(App& app, const std::vector<std::string>& folders) {
  std::lock_guard lock(app.mu);
  return app.folders == folders;
}

}  // namespace

PolicyResult<void> checkDeletePath(App& app, const base::Context& ctx, const std::string& path,
                                   bool isFolder) {
  if (auto err = ctx.err()) return plain(*err);
  if (!isAllowed(app, path)) return policy("", kDeleteInaccessible);
  std::string kind = app.overrides ? permissions::sensitivePathKind(*app.overrides, path)
                                   : permissions::matchSensitivePathRules(path, {}, false);
  if (!kind.empty()) return policy(kind, kDeleteShielded);
  if (!isFolder) return {};

  auto canonical = permissions::canonicalPath(path);
  if (!canonical) return plain(canonical.error());
  auto data = permissions::canonicalPath(appDataDir());
  if (!data || permissions::hasPathPrefixFold(*data, *canonical)) {
    return policy("", kDeleteOwnData);
  }
  for (const std::string& folder : sharedFolders(app)) {
    auto shared = permissions::canonicalPath(folder);
    if (!shared || permissions::hasPathPrefixFold(*shared, *canonical)) {
      return policy("", kDeleteSharedFolder);
    }
  }
  return {};
}

deleteBounds deleteBoundsOf(App& app) {
  deleteBounds b;
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    b.folders = app.folders;
    overrides = app.overrides;
  }
  for (const std::string& folder : b.folders) {
    auto canonical = permissions::canonicalPath(folder);
    b.shared.push_back(canonical ? std::optional(*canonical) : std::nullopt);
  }
  b.allowed = canonicalBoundsOf(b.folders);
  if (auto data = permissions::canonicalPath(appDataDir())) b.ownData = *data;
  if (overrides) {
    b.granted = [overrides](const std::string& kind) { return overrides->isActive(kind); };
  }
  return b;
}

bool sameBounds(const deleteBounds& a, const deleteBounds& b) {
  return a.folders == b.folders && a.shared == b.shared && a.allowed.roots == b.allowed.roots &&
         a.allowed.shields == b.allowed.shields && a.allowed.homes == b.allowed.homes &&
         a.ownData == b.ownData;
}

PolicyResult<void> checkDeleteEntry(App& app, const base::Context& ctx, deleteBounds& b,
                                    const std::string& path, mode_t type) {
  // A link's own check resolves it, and a path the system cannot resolve is
  // refused there; neither is a path that stands for its canonical form.
  if (S_ISLNK(type) || path.size() >= PATH_MAX) {
    return checkDeletePath(app, ctx, path, S_ISDIR(type));
  }
  if (auto err = ctx.err()) return plain(*err);
  if (!foldersUnchanged(app, b.folders)) b = deleteBoundsOf(app);

  if (!allowedCanonical(b.allowed, path)) return policy("", kDeleteInaccessible);
  std::string kind = sensitiveCanonicalKind(b.allowed, path, b.granted);
  if (!kind.empty()) return policy(kind, kDeleteShielded);
  if (!S_ISDIR(type)) return {};

  if (!b.ownData || permissions::hasPathPrefixFold(*b.ownData, path)) {
    return policy("", kDeleteOwnData);
  }
  for (const auto& shared : b.shared) {
    if (!shared || permissions::hasPathPrefixFold(*shared, path)) {
      return policy("", kDeleteSharedFolder);
    }
  }
  return {};
}

base::Result<base::UniqueFd> openDeleteDirectory(int root, const std::string& name,
                                                 const struct stat& expected) {
  // Only planned folders are opened, so the kind of file needs no comparing.
  return openExpectedDirectory(root, name, expected, kDeleteFolderChanged, "open");
}

base::Result<std::vector<std::string>> deleteDirectoryNames(int root) {
  auto entries = deleteDirectoryEntries(root);
  if (!entries) return base::fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (listedEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

base::Result<std::vector<listedEntry>> deleteDirectoryEntries(int root) {
  // A handle of its own, so the listing starts at the beginning whatever was
  // read through `root` before.
  int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno("open", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("readdir", err));
  }
  std::vector<listedEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return base::fail(base::Error::fromErrno("readdir", err));
      return entries;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_ino, e->d_type});
  }
}

namespace {

// What a listing says of an entry when that is enough to know its identity:
// the listing's inode number is the entry's own unless something is mounted
// on it, which a folder the device of its parent rules out; a folder is
// looked up all the same, since it is opened next.
std::optional<struct stat> listedInfo(const listedEntry* listed, dev_t dev) {
  if (listed == nullptr || listed->type == DT_UNKNOWN || listed->type == DT_DIR) {
    return std::nullopt;
  }
  struct stat info {};
  info.st_dev = dev;
  info.st_ino = listed->ino;
  info.st_mode = DTTOIF(listed->type);
  return info;
}

// The entry's identity, as the plan recorded it, is what the listing shows.
bool listedAsPlanned(const listedEntry* listed, dev_t dev, const struct stat& planned) {
  auto now = listedInfo(listed, dev);
  return now && now->st_dev == planned.st_dev && sameFile(*now, planned);
}

}  // namespace

PolicyResult<deleteEntry> planDeleteEntry(App& app, const base::Context& ctx, deleteBounds& bounds,
                                          int root, const std::string& name,
                                          const std::string& path, int& budget,
                                          const listedEntry* listed, dev_t dev) {
  if (--budget < 0) return plain(base::Error(kDeleteTooLarge));
  deleteEntry entry{name, path, {}, {}};
  if (auto info = listedInfo(listed, dev)) {
    entry.info = *info;
  } else if (::fstatat(root, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
    return plain(base::Error::fromErrno("lstat " + path, errno));
  }
  if (auto ok = checkDeleteEntry(app, ctx, bounds, path, entry.info.st_mode); !ok) {
    return std::unexpected(ok.error());
  }
  if (!S_ISDIR(entry.info.st_mode)) return entry;

  auto dir = openDeleteDirectory(root, name, entry.info);
  if (!dir) return plain(dir.error());
  auto listing = deleteDirectoryEntries(dir->get());
  if (!listing) return plain(listing.error());
  entry.children.reserve(listing->size());
  for (const listedEntry& child : *listing) {
    auto planned =
        planDeleteEntry(app, ctx, bounds, dir->get(), child.name, base::joinPath(path, child.name),
                        budget, &child, entry.info.st_dev);
    if (!planned) return std::unexpected(planned.error());
    entry.children.push_back(std::move(*planned));
  }
  return entry;
}

PolicyResult<std::optional<allowedDelete>> prepareAllowedDelete(App& app, const base::Context& ctx,
                                                                const std::string& path) {
  std::string trimmed = path;
  // Only '/' separates: on Linux a trailing backslash belongs to the name.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  std::string parent = slash == std::string::npos ? std::string(".")
                       : slash == 0               ? std::string("/")
                                                  : trimmed.substr(0, slash);
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return plain(base::Error(kDeleteRootRefused));

  auto canonical = permissions::canonicalPath(parent);
  if (!canonical) return plain(canonical.error());
  struct stat followed {};
  if (::stat(canonical->c_str(), &followed) != 0) {
    return plain(base::Error::fromErrno("stat " + *canonical, errno));
  }
  if (!isAllowed(app, *canonical)) return policy("", kDeleteOutsideFolders);

  base::UniqueFd root(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat own {
  }, unfollowed{};
  if (!root.valid() || ::fstat(root.get(), &own) != 0 ||
      ::lstat(canonical->c_str(), &unfollowed) != 0 || !S_ISDIR(unfollowed.st_mode) ||
      !sameFile(own, unfollowed) || !sameFile(own, followed)) {
    return plain(kDeleteFolderChanged);
  }

  struct stat target {};
  if (::fstatat(root.get(), last.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return std::optional<allowedDelete>();
  }
  int budget = kDeleteEntryBudget;
  deleteBounds bounds = deleteBoundsOf(app);
  const deleteBounds planned = bounds;
  // Whether any entry's answer hung on a grant, which may end before the passes.
  auto askedGrant = std::make_shared<bool>(false);
  if (bounds.granted) {
    bounds.granted = [granted = bounds.granted, askedGrant](const std::string& kind) {
      *askedGrant = true;
      return granted(kind);
    };
  }
  auto entry =
      planDeleteEntry(app, ctx, bounds, root.get(), last, base::joinPath(*canonical, last), budget);
  if (!entry) return std::unexpected(entry.error());
  std::optional<allowedDelete> prepared(std::in_place, app, std::move(root), *canonical,
                                        std::move(*entry));
  // Bounds worked out again during the plan (the shared folders changed) leave
  // some entries checked against the old ones.
  if (!*askedGrant && sameBounds(bounds, planned)) prepared->checkedAgainst(planned);
  return prepared;
}

PolicyResult<void> allowedDelete::checkParent() const {
  auto canonical = permissions::canonicalPath(parentPath_);
  struct stat own {
  }, now{};
  if (!canonical || *canonical != parentPath_ || ::fstat(parent_.get(), &own) != 0 ||
      ::lstat(parentPath_.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || !sameFile(own, now)) {
    return plain(kDeleteFolderChanged);
  }
  return {};
}

PolicyResult<void> allowedDelete::remove(const base::Context& ctx) {
  // The bounds are worked out again for each pass, so a grant that ended or a
  // shared folder that went after the plan stops the deletion.
  for (bool removing : {false, true}) {
    if (auto ok = checkParent(); !ok) return ok;
    deleteBounds bounds = deleteBoundsOf(app_);
    asPlanned_ = planned_ && sameBounds(bounds, *planned_);
    if (auto ok = visit(ctx, bounds, parent_.get(), entry_, removing); !ok) return ok;
  }
  return {};
}

PolicyResult<void> allowedDelete::checkInPass(const base::Context& ctx, deleteBounds& bounds,
                                              const deleteEntry& entry) {
  const mode_t type = entry.info.st_mode;
  if (asPlanned_ && !S_ISLNK(type) && entry.path.size() < PATH_MAX) {
    if (auto err = ctx.err()) return plain(*err);
    if (foldersUnchanged(app_, bounds.folders)) return {};
    // The shared folders changed during the pass: every entry left is checked
    // against the new bounds.
    asPlanned_ = false;
  }
  return checkDeleteEntry(app_, ctx, bounds, entry.path, type);
}

PolicyResult<void> allowedDelete::visit(const base::Context& ctx, deleteBounds& bounds, int root,
                                        const deleteEntry& entry, bool removing,
                                        const listedEntry* listed, dev_t dev) {
  const bool isFolder = S_ISDIR(entry.info.st_mode);
  if (auto ok = checkInPass(ctx, bounds, entry); !ok) return ok;
  // The listing this pass made of the parent tells the identity of an entry
  // that is no folder; the removal pass looks each entry up just before it goes.
  struct stat now {};
  if (!listedAsPlanned(listed, dev, entry.info) &&
      (::fstatat(root, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
       !sameFile(now, entry.info))) {
    return plain(kDeleteFolderChanged);
  }
  if (isFolder) {
    auto dir = openDeleteDirectory(root, entry.name, entry.info);
    if (!dir) return plain(dir.error());
    std::vector<listedEntry> listing;
    if (!removing) {
      auto names = deleteDirectoryEntries(dir->get());
      if (!names) return plain(names.error());
      if (names->size() != entry.children.size()) return plain(kDeleteFolderChanged);
      listing = std::move(*names);
    }
    for (size_t i = 0; i < entry.children.size(); ++i) {
      const deleteEntry& child = entry.children[i];
      // Listed in the planned order unless the folder changed; a name found
      // elsewhere is looked up.
      const listedEntry* seen =
          i < listing.size() && listing[i].name == child.name ? &listing[i] : nullptr;
      if (auto ok = visit(ctx, bounds, dir->get(), child, removing, seen, entry.info.st_dev); !ok) {
        return ok;
      }
    }
    if (::close(dir->release()) != 0) {
      return plain(base::Error::fromErrno("close " + entry.path, errno));
    }
  }
  if (!removing) return {};
  if (auto err = ctx.err()) return plain(*err);
  if (::unlinkat(root, entry.name.c_str(), isFolder ? AT_REMOVEDIR : 0) != 0) {
    base::Error cause = base::Error::fromErrno("remove " + entry.path, errno);
    return plain(base::Error::wrap("Deletion stopped: " + cause.message(), cause));
  }
  if (onRemoved_) onRemoved_(entry.path);
  return {};
}

}  // namespace rizodiv::files
