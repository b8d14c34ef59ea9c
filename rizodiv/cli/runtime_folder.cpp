#include "rizodiv/cli/runtime_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kFolderPrefix[] = "nimbrook-cli-";
// The file an owner holds its lock on; its presence marks a folder made by an
// owner that held one.
constexpr char kOwnerLock[] = "owner.lock";
constexpr int kMakeAttempts = 3;

void removeTree(const std::string& path) {
  std::error_code ec;
  // Links inside are removed, never followed.
  fs::remove_all(path, ec);
}

// Whether `lock` is a lock file still in its folder, so that holding it
// holds the folder: a sweeper may have removed both before the lock was taken.
bool stillLinked(int lock) {
  struct stat st {};
  return ::fstat(lock, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

base::Result<runtimeFolder> runtimeFolder::make(const std::string& root) {
  for (int attempt = 1;; ++attempt) {
    std::string tmpl = (fs::path(root) / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return base::fail(base::Error::fromErrno("mkdtemp", errno));
    if (::chmod(tmpl.c_str(), 0700) != 0) {
      auto err = base::Error::fromErrno("chmod", errno);
      removeTree(tmpl);
      return base::fail(err);
    }
    const std::string lockPath = (fs::path(tmpl) / kOwnerLock).string();
    base::UniqueFd lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
      auto err = base::Error::fromErrno("open " + lockPath, errno);
      // A sweeper that found the folder empty may have taken it already.
      if (attempt < kMakeAttempts && errno == ENOENT) continue;
      removeTree(tmpl);
      return base::fail(err);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && stillLinked(lock.get()))
      return runtimeFolder(tmpl, std::move(lock));
    // A sweeper holds or removed it in the moment before our lock: it takes
    // that folder away; a fresh one is made.
    if (attempt >= kMakeAttempts)
      return base::fail("CLI runtime folder was taken while it was made");
  }
}

runtimeFolder::~runtimeFolder() {
  if (!path_.empty()) removeTree(path_);
}

size_t sweepRuntimeFolders(const std::string& root) {
  struct closeDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, closeDir> dir(::opendir(root.c_str()));
  if (!dir) return 0;
  const int rootFd = ::dirfd(dir.get());
  const time_t unheldBefore =
      ::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kUnheldFolderAge).count();
  size_t removed = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kFolderPrefix)) continue;
    struct stat st {};
    if (::fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const std::string path = (fs::path(root) / name).string();
    base::UniqueFd folder(
        ::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) continue;
    base::UniqueFd lock(::openat(folder.get(), kOwnerLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.valid()) {
      // Its owner's lock ends with the owner, however it ended.
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
      removeTree(path);
      ++removed;
      continue;
    }
    if (errno != ENOENT) continue;
    // rmdir takes only an empty folder.
    if (st.st_mtim.tv_sec < unheldBefore && ::unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace rizodiv::cli
