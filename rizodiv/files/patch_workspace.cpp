#include "rizodiv/files/patch_workspace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "rizodiv/app.h"
#include "rizodiv/config.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/delete_tree.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/key_content.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::files {

namespace {

constexpr std::string_view kVirtualRoot = "tunnel-connection";

constexpr char kErrTraversal[] = "path traversal is not allowed";
constexpr char kErrSameFolder[] = "all patch paths must be inside the same shared folder";
constexpr char kErrWorkspacePath[] = "invalid patch path";
constexpr char kErrRootRelative[] = "shared root must be absolute";
constexpr char kErrRootUnavailable[] = "shared root is unavailable";
constexpr char kErrNotAuthorized[] = "shared folder is no longer authorized";
constexpr char kErrRootNotDir[] = "shared root is not a directory";
constexpr char kErrRootChanged[] = "shared root changed";
constexpr char kErrReadOnly[] = "read-only mode is on";
constexpr char kErrParentNotDir[] = "patch parent is not a directory";
constexpr char kErrParentDevice[] = "patch cannot cross filesystem devices or mounts";
constexpr char kErrNotRegular[] = "patch requires a regular file without symlinks";
constexpr char kErrPatchFileTooLarge[] = "patch file exceeds size limit";
constexpr char kErrChangedOpening[] = "file changed while opening";
constexpr char kErrFileDevice[] = "patch cannot cross filesystem devices";
constexpr char kErrHardLinked[] = "hard-linked files cannot be patched";
constexpr char kErrUnreadable[] = "patch file exceeds size limit or could not be read";
constexpr char kErrChangedReading[] = "file changed while reading";
constexpr char kErrStageDevice[] = "patch staging cannot cross filesystem devices or mounts";
constexpr char kErrParentChanged[] = "patch parent changed";
constexpr char kErrStageChanged[] = "patch staging directory changed";
constexpr char kErrStageNotDir[] = "transaction staging directory changed";

std::vector<std::string> splitSlashes(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Equal under simple Unicode case folding, code point by code point; bytes that
// are not UTF-8 must match exactly.
bool equalFoldUnicode(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  int32_t i = 0;
  int32_t j = 0;
  while (i < na && j < nb) {
    const int32_t si = i;
    const int32_t sj = j;
    UChar32 ca = 0;
    UChar32 cb = 0;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    if (ca < 0 || cb < 0) {
      if (a.substr(static_cast<size_t>(si), static_cast<size_t>(i - si)) !=
          b.substr(static_cast<size_t>(sj), static_cast<size_t>(j - sj))) {
        return false;
      }
      continue;
    }
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == na && j == nb;
}

std::optional<struct stat> statFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

bool isRootOfSharedFolder(const std::vector<std::string>& folders, const std::string& canonical) {
  for (const std::string& folder : folders) {
    auto c = permissions::canonicalPath(folder);
    if (c && *c == canonical) return true;
  }
  return false;
}

// The override kinds open now.
permissions::GrantTest grantsOf(App& app) {
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    overrides = app.overrides;
  }
  return [overrides](const std::string& k) { return overrides && overrides->isActive(k); };
}

// The refusal of a step that needs the override `kind`.
base::Status shielded(const std::string& kind) {
  return base::fail(base::Error(kDeleteShielded, std::string(kPatchShieldCodePrefix) + kind));
}

}  // namespace

std::string patchStageName(std::string_view txID, size_t index) {
  return fmt::format("{}{}-{:0{}d}", kPatchStagePrefix, txID, index, kPatchStepDigits);
}

std::string patchCreatedMarker(std::string_view txID) {
  return fmt::format("{}{}", kPatchCreatedPrefix, txID);
}

std::optional<struct stat> patchStatAt(int dirFd, const std::string& name, int& err) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

bool patchSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint32_t patchPermBits(const struct stat& st) { return st.st_mode & 0777; }

bool patchLocalPath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  for (const std::string& element : splitSlashes(rel)) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

base::Result<std::string> patchVirtualPath(std::string_view virtualPath, std::string_view node) {
  std::string path(base::trimSpace(virtualPath));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> elements;
  for (std::string& element : splitSlashes(path)) {
    if (element.empty() || element == ".") continue;
    if (element == ".." || element.find('\0') != std::string::npos)
      return base::fail(kErrTraversal);
    elements.push_back(std::move(element));
  }
  if (elements.size() < 3 || elements[0] != kVirtualRoot || !equalFoldUnicode(elements[1], node)) {
    return base::fail(kErrSameFolder);
  }
  std::string rel;
  for (size_t i = 2; i < elements.size(); ++i) {
    if (i > 2) rel.push_back('/');
    rel += elements[i];
  }
  if (!patchLocalPath(rel)) return base::fail(kErrWorkspacePath);
  return rel;
}

base::Result<std::string> patchRandomID() {
  auto bytes = base::secureRandomBytes(kPatchIdBytes);
  if (!bytes) return base::fail("secure random source failed");
  return base::hexLower(*bytes);
}

base::Status patchSync(int dirFd) {
  base::UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open directory", errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::Error::fromErrno("sync directory", errno));
  return {};
}

base::Result<patchReadResult> patchReadAt(int dirFd, const std::string& name, bool allowLinks,
                                          uint64_t deviceID) {
  int err = 0;
  auto first = patchStatAt(dirFd, name, err);
  if (!first) {
    if (err == ENOENT) return patchReadResult{};
    return base::fail(base::Error::fromErrno("status " + name, err));
  }
  if (!S_ISREG(first->st_mode)) return base::fail(kErrNotRegular);
  if (static_cast<uint64_t>(first->st_size) > kPatchFileMaxBytes)
    return base::fail(kErrPatchFileTooLarge);
  // Non-blocking, so that a pipe swapped in after the status cannot hang the open.
  base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + name, errno));
  auto opened = statFd(fd.get());
  if (!opened || !S_ISREG(opened->st_mode) || !patchSameFile(*opened, *first)) {
    return base::fail(kErrChangedOpening);
  }
  if (static_cast<uint64_t>(opened->st_dev) != deviceID) return base::fail(kErrFileDevice);
  if (!allowLinks && opened->st_nlink != 1) return base::fail(kErrHardLinked);
  auto bytes = readFileContents(*base::background(), fd.get(), kPatchFileMaxBytes);
  if (!bytes) return base::fail(kErrUnreadable);
  auto identity = readFileIdentity(fd.get(), *opened);
  auto second = patchStatAt(dirFd, name, err);
  if (!second || !S_ISREG(second->st_mode) || !patchSameFile(*second, *first)) {
    return base::fail(kErrChangedReading);
  }
  patchReadResult out{std::move(*bytes), *second, std::nullopt};
  if (identity) out.identity = std::move(*identity);
  return out;
}

base::Result<base::UniqueFd> patchOpenDirectory(int dirFd, const std::string& name,
                                                const struct stat& expected) {
  // The text of the deletion's error, but not its sentinel.
  return openExpectedDirectory(dirFd, name, expected, base::Error(kDeleteFolderChangedText),
                               "open directory");
}

base::Result<base::UniqueFd> patchStage(int dirFd, const std::string& name, bool create) {
  if (create) {
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0) {
      return base::fail(base::Error::fromErrno("make staging directory", errno));
    }
    if (auto synced = patchSync(dirFd); !synced) return std::unexpected(synced.error());
  }
  int err = 0;
  auto st = patchStatAt(dirFd, name, err);
  if (!st) return base::fail(base::Error::fromErrno("status " + name, err));
  if (!S_ISDIR(st->st_mode)) return base::fail(kErrStageNotDir);
  return patchOpenDirectory(dirFd, name, *st);
}

base::Status patchStageStillAtPath(int dirFd, int stageFd, const std::string& name) {
  int err = 0;
  auto named = patchStatAt(dirFd, name, err);
  auto own = statFd(stageFd);
  if (!named || !S_ISDIR(named->st_mode) || !own || !patchSameFile(*named, *own)) {
    return base::fail(kErrStageChanged);
  }
  return {};
}

base::Status patchLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return base::fail(base::Error::fromErrno("lock patch state", errno));
  }
  return {};
}

void patchUnlock(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &lock);
}

std::string patchRootIdentity(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

std::vector<std::string> patchWorkspace::folders() const {
  return folders_ ? *folders_ : sharedFolders(app_);
}

base::Result<std::unique_ptr<patchWorkspace>> patchWorkspace::open(
    App& app, const std::string& rootPath, std::optional<std::vector<std::string>> folders) {
  if (rootPath.empty() || rootPath.front() != '/') return base::fail(kErrRootRelative);
  auto canonical = permissions::canonicalPath(rootPath);
  if (!canonical) return base::fail(kErrRootUnavailable);
  if (!isRootOfSharedFolder(folders ? *folders : sharedFolders(app), *canonical)) {
    return base::fail(kErrNotAuthorized);
  }
  struct stat info {};
  if (::lstat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::fail(kErrRootNotDir);
  }
  std::unique_ptr<patchWorkspace> ws(new patchWorkspace(app));
  ws->folders_ = std::move(folders);
  ws->root_.reset(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!ws->root_.valid()) return base::fail(base::Error::fromErrno("open " + *canonical, errno));
  auto own = statFd(ws->root_.get());
  struct stat again {};
  if (!own || ::lstat(canonical->c_str(), &again) != 0 || !S_ISDIR(again.st_mode) ||
      !patchSameFile(*own, info) || !patchSameFile(again, info)) {
    return base::fail(kErrRootChanged);
  }
  ws->rootPath_ = *canonical;
  ws->rootInfo_ = info;
  ws->rootID_ = patchRootIdentity(*own);
  ws->deviceID_ = static_cast<uint64_t>(own->st_dev);
  return ws;
}

base::Status patchWorkspace::check(const base::Context& ctx, const std::string& rel,
                                   bool restoring) {
  if (auto err = ctx.err()) return base::fail(*err);
  if (!restoring) {
    if (checkAgent_) {
      if (auto agent = checkAgent_(); !agent) return agent;
    }
    bool readOnly = false;
    {
      std::lock_guard lock(app_.mu);
      readOnly = app_.readOnly;
    }
    if (readOnly) return base::fail(kErrReadOnly);
  }
  struct stat named {};
  auto own = statFd(root_.get());
  if (::lstat(rootPath_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || !own ||
      !patchSameFile(named, rootInfo_) || !patchSameFile(*own, rootInfo_)) {
    return base::fail(kErrRootChanged);
  }
  const std::vector<std::string> shared = folders();
  if (!isRootOfSharedFolder(shared, rootPath_)) return base::fail(kErrNotAuthorized);
  if (!patchLocalPath(rel)) return base::fail(kErrWorkspacePath);
  const std::string full = rootPath_ + "/" + rel;
  auto canonicalFull = permissions::canonicalPath(full);
  if (patchInternalPath(full) || !canonicalFull ||
      !allowedCanonical(canonicalBoundsOf(shared), *canonicalFull)) {
    return base::fail(kDeleteInaccessible);
  }
  // Putting back what the transaction itself changed needs no grant: an override
  // that ran out mid-transaction must not leave files half rolled back.
  if (restoring) return {};
  std::string kind = permissions::matchSensitivePathRules(full, grantsOf(app_), false);
  if (!kind.empty()) return shielded(kind);
  return {};
}

base::Result<patchParent> patchWorkspace::parent(const std::string& rel, const std::string& txID,
                                                 bool create, const base::Context& ctx,
                                                 bool restoring) {
  std::vector<std::string> elements = splitSlashes(rel);
  patchParent out;
  out.base = elements.back();
  elements.pop_back();
  int current = root_.get();
  for (const std::string& element : elements) {
    int err = 0;
    auto st = patchStatAt(current, element, err);
    if (!st && err == ENOENT && create) {
      if (auto ok = check(ctx, rel, restoring); !ok) return std::unexpected(ok.error());
      if (::mkdirat(current, element.c_str(), 0700) != 0) {
        return base::fail(base::Error::fromErrno("make directory " + element, errno));
      }
      if (auto ok = patchSync(current); !ok) return std::unexpected(ok.error());
      st = patchStatAt(current, element, err);
      if (st) {
        auto made = patchOpenDirectory(current, element, *st);
        if (!made) return std::unexpected(made.error());
        if (auto ok = checkStageMount(made->get()); !ok) return std::unexpected(ok.error());
        std::string marker = patchCreatedMarker(txID);
        base::UniqueFd m(::openat(made->get(), marker.c_str(),
                                  O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m.valid()) return base::fail(base::Error::fromErrno("create directory marker", errno));
        if (::fsync(m.get()) != 0)
          return base::fail(base::Error::fromErrno("sync directory marker", errno));
        m.reset();
        if (auto ok = patchSync(made->get()); !ok) return std::unexpected(ok.error());
      }
    }
    if (!st) return base::fail(base::Error::fromErrno("status " + element, err));
    if (!S_ISDIR(st->st_mode)) return base::fail(kErrParentNotDir);
    auto opened = patchOpenDirectory(current, element, *st);
    if (!opened) return std::unexpected(opened.error());
    auto own = statFd(opened->get());
    if (!own || static_cast<uint64_t>(own->st_dev) != deviceID_)
      return base::fail(kErrParentDevice);
    current = opened->get();
    out.handles.push_back(std::move(*opened));
  }
  out.dir = current;
  return out;
}

base::Result<patchReadResult> patchWorkspace::read(const base::Context& ctx,
                                                   const std::string& rel) {
  if (auto ok = check(ctx, rel); !ok) return std::unexpected(ok.error());
  auto p = parent(rel, "", false, ctx);
  if (!p) {
    if (p.error().isNotExist()) return patchReadResult{};
    return std::unexpected(p.error());
  }
  auto read = patchReadAt(p->dir, p->base, false, deviceID_);
  // A change to a file that holds a private key is judged as a read of it: the
  // transaction would keep the key, wherever its lines end up, where a read
  // serves it, or answer what the hunks matched in it.
  if (read && read->bytes) {
    if (std::string kind = permissions::sensitiveContentKind(*read->bytes, grantsOf(app_));
        !kind.empty()) {
      return std::unexpected(shielded(kind).error());
    }
  }
  return read;
}

base::Status patchWorkspace::checkStageMount(int dirFd) {
  auto own = statFd(dirFd);
  if (!own || static_cast<uint64_t>(own->st_dev) != deviceID_) return base::fail(kErrStageDevice);
  return {};
}

base::Status patchWorkspace::parentStillAtPath(const std::string& rel, int dirFd) {
  auto p = parent(rel, "", false, *base::background());
  if (!p) return base::fail(kErrParentChanged);
  auto fresh = statFd(p->dir);
  auto given = statFd(dirFd);
  if (!fresh || !given || !patchSameFile(*fresh, *given)) return base::fail(kErrParentChanged);
  return {};
}

}  // namespace rizodiv::files
