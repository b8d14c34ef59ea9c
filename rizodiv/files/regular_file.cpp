#include "rizodiv/files/regular_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "base/file_status.h"
#include "base/hash.h"
#include "base/random.h"
#include "rizodiv/files/file_identity.h"

namespace rizodiv::files {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr mode_t kNewFolderMode = 0755;
// As many links as the system itself follows in one lookup.
constexpr int kMaxLinks = 40;

std::unexpected<base::Error> notRegular() { return base::fail(kNotRegularFile); }

// Creates `dir` and its missing parents with `mode` (less the umask).
base::Status makeFolders(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::Error::fromErrno("mkdir " + dir, ENOTDIR));
  }
  if (std::string parent = base::dirName(dir); parent != dir) {
    if (auto s = makeFolders(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else between the stat and the mkdir.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::fail(base::Error::fromErrno("mkdir " + dir, err));
  }
  return {};
}

// The file a write of `path` replaces: the path itself when it does not exist yet,
// else the regular file it names with links resolved, so a link keeps pointing
// at the new content.
base::Result<std::string> writeTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return notRegular();
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return base::fail(base::Error::fromErrno("open " + path, errno));
    return std::string(resolved.get());
  }
  int err = errno;
  if (err != ENOENT) return base::fail(base::Error::fromErrno("stat " + path, err));
  // A link to nothing names no regular file; following it would create a file
  // wherever it points.
  if (::lstat(path.c_str(), &st) == 0) return notRegular();
  return path;
}

std::unexpected<base::Error> escapes(const std::string& name) {
  return base::fail("open " + name + ": path escapes from parent");
}

void splitInto(std::deque<std::string>& parts, const std::string& path, bool front) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    parts.insert(parts.begin(), pieces.begin(), pieces.end());
  } else {
    parts.insert(parts.end(), pieces.begin(), pieces.end());
  }
}

std::unexpected<base::Error> failErrno(const std::string& op, const std::string& path, int err) {
  return base::fail(base::Error::fromErrno(op + " " + path, err));
}

base::Status writeAll(const base::Context& ctx, int fd, std::string_view content,
                      const std::string& shownPath) {
  size_t written = 0;
  while (written < content.size()) {
    if (auto err = ctx.err()) return base::fail(*err);
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", shownPath, errno);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

base::Status syncFolder(int dirFd, const std::string& shownPath) {
  base::UniqueFd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failErrno("sync folder of", shownPath, errno);
  if (::fsync(dir.get()) != 0) return failErrno("sync folder of", shownPath, errno);
  return {};
}

// Extended attributes other than the security label that every new file gets
// anyway: access lists, capabilities, user data a new file would not carry.
bool hasOwnAttributes(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return false;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(fd, names.data(), names.size());
  // Changed meanwhile: be careful.
  if (size < 0) return true;
  names.resize(static_cast<size_t>(size));
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find('\0', start);
    if (end == std::string::npos) end = names.size();
    if (std::string_view(names).substr(start, end - start) != "security.selinux") return true;
    start = end + 1;
  }
  return false;
}

// Takes the write lock on the whole of an open note, without waiting.
bool tryLockNote(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A temporary file beside the target, noted while it exists.
class writeTemp {
 public:
  writeTemp(int dirFd, const writeTempNote& note) : dirFd_(dirFd), note_(note) {}
  writeTemp(const writeTemp&) = delete;
  writeTemp& operator=(const writeTemp&) = delete;
  ~writeTemp() { discard(); }

  // Creates it with `mode` (less the umask); a failure carries errno.
  base::Status create(mode_t mode, const std::string& shownPath) {
    auto bytes = base::secureRandomBytes(kWriteTempHexDigits / 2);
    if (!bytes) return base::fail(bytes.error());
    id_ = base::hexLower(*bytes);
    const std::string name = std::string(kWriteTempPrefix) + id_;
    // The note is durable before the temporary exists, so a crash never leaves one
    // unnoted. Without private state to note it in, the write still goes on: the
    // temporary is hidden all the same.
    // The note stays locked while the write runs, so that another instance's
    // sweep at its start leaves it alone.
    if (!note_.dir.empty() && base::ensurePrivateDir(note_.dir)) {
      const std::string notePath = note_.dir + "/" + id_;
      noteFd_.reset(::open(notePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0600));
      noted_ = noteFd_.valid() && tryLockNote(noteFd_.get()) &&
               ::write(noteFd_.get(), note_.folder.data(), note_.folder.size()) ==
                   static_cast<ssize_t>(note_.folder.size()) &&
               ::fsync(noteFd_.get()) == 0;
      if (noteFd_.valid() && !noted_) ::unlink(notePath.c_str());
    }
    fd_.reset(::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
    if (!fd_.valid()) {
      const int err = errno;
      dropNote();
      return failErrno("create temporary of", shownPath, err);
    }
    // Only a name this write made is ever removed.
    name_ = name;
    return {};
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // The temporary now has the target's name: only the note is left to remove.
  void renamed() {
    name_.clear();
    dropNote();
  }

  void discard() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
    name_.clear();
    dropNote();
  }

 private:
  void dropNote() {
    if (noted_) ::unlink((note_.dir + "/" + id_).c_str());
    noted_ = false;
    noteFd_.reset();
  }

  int dirFd_;
  const writeTempNote& note_;
  std::string id_;
  std::string name_;
  base::UniqueFd fd_;
  base::UniqueFd noteFd_;
  bool noted_ = false;
};

// Writes, flushes and closes the temporary; the target is not touched.
base::Status fillTemp(const base::Context& ctx, writeTemp& temp, std::string_view content,
                      const std::string& shownPath) {
  if (auto ok = writeAll(ctx, temp.fd(), content, shownPath); !ok) return ok;
  if (::fsync(temp.fd()) != 0) return failErrno("sync", shownPath, errno);
  return {};
}

// Gives the temporary the owner, group and mode of the file `fd` (described by
// `st`), setuid and setgid left out; false when that cannot be done (and the file
// must be written in place).
bool matchOwnership(int tempFd, int fd, const struct stat& st) {
  auto id = readFileIdentity(fd, st);
  return id && giveFileIdentity(tempFd, *id);
}

// The open file `fd` (described by `st`) takes `content` where it is.
base::Status writeInPlace(int fd, const struct stat& st, std::string_view content,
                          const std::string& shownPath) {
  const auto size = static_cast<off_t>(content.size());
  // New content never runs with the old content's privileges. Only the owner (or
  // root) can do this; for anyone else the kernel drops the bits at the write.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) (void)::fchmod(fd, st.st_mode & 01777);
  // The room comes first, so a full disk refuses before anything is overwritten.
  if (size > st.st_size && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    return failErrno("write", shownPath, errno);
  }
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written,
                               static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", shownPath, errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, size) != 0) return failErrno("truncate", shownPath, errno);
  if (::fsync(fd) != 0) return failErrno("sync", shownPath, errno);
  struct stat after {};
  if (::fstat(fd, &after) != 0) return failErrno("stat", shownPath, errno);
  if (after.st_size != size) return failErrno("write", shownPath, EIO);
  return {};
}

// The file changed kind, identity or links between the look and the write.
std::unexpected<base::Error> changedDuringWrite(const std::string& shownPath) {
  return base::fail("write " + shownPath + ": the file changed during the write");
}

base::Status replaceExisting(const base::Context& ctx, int dirFd, const std::string& name,
                             int fd, const struct stat& st, std::string_view content,
                             const std::string& shownPath, const writeTempNote& note) {
  if (st.st_nlink == 1 && !hasOwnAttributes(fd)) {
    writeTemp temp(dirFd, note);
    if (auto made = temp.create(0600, shownPath); !made) {
      // A folder that takes no new names still lets the file be written.
      const int err = made.error().sysErrno();
      if (err != EACCES && err != EPERM) return made;
    } else if (matchOwnership(temp.fd(), fd, st)) {
      if (auto ok = fillTemp(ctx, temp, content, shownPath); !ok) return ok;
      if (auto err = ctx.err()) return base::fail(*err);
      struct stat now {};
      if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_nlink != 1) {
        return changedDuringWrite(shownPath);
      }
      if (::renameat(dirFd, temp.name().c_str(), dirFd, name.c_str()) != 0) {
        return failErrno("rename", shownPath, errno);
      }
      temp.renamed();
      return syncFolder(dirFd, shownPath);
    }
  }
  if (auto err = ctx.err()) return base::fail(*err);
  return writeInPlace(fd, st, content, shownPath);
}

// Makes a new file that appears whole; EEXIST when another took the name meanwhile.
base::Status createNew(const base::Context& ctx, int dirFd, const std::string& name,
                       std::string_view content, const std::string& shownPath,
                       const writeTempNote& note) {
  writeTemp temp(dirFd, note);
  if (auto made = temp.create(kNewFileCreateMode, shownPath); !made) {
    const int err = made.error().sysErrno();
    return err != 0 ? failErrno("open", shownPath, err) : made;
  }
  if (auto ok = fillTemp(ctx, temp, content, shownPath); !ok) return ok;
  if (auto err = ctx.err()) return base::fail(*err);
  if (::renameat2(dirFd, temp.name().c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
    temp.renamed();
    return syncFolder(dirFd, shownPath);
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return failErrno("create", shownPath, err);
  // Without the flag on this file system a link refuses a taken name just the same;
  // the temporary's own name then goes.
  if (::linkat(dirFd, temp.name().c_str(), dirFd, name.c_str(), 0) != 0) {
    return failErrno("create", shownPath, errno);
  }
  temp.discard();
  return syncFolder(dirFd, shownPath);
}

}  // namespace

bool writeTempName(std::string_view name) {
  if (name.size() != kWriteTempPrefix.size() + kWriteTempHexDigits) return false;
  for (size_t i = 0; i < kWriteTempPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kWriteTempPrefix[i]) return false;
  }
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(kWriteTempPrefix.size()), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

base::Status writeInFolder(const base::Context& ctx, int dirFd, const std::string& name,
                           std::string_view content, const std::string& shownPath,
                           const writeTempNote& note) {
  // A second round only when another program made the file between the look and
  // the creation.
  for (int round = 0;; ++round) {
    if (auto err = ctx.err()) return base::fail(*err);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failErrno("stat", shownPath, errno);
      auto made = createNew(ctx, dirFd, name, content, shownPath, note);
      if (!made && made.error().sysErrno() == EEXIST && round == 0) continue;
      return made;
    }
    if (!S_ISREG(st.st_mode)) return notRegular();
    // Refused exactly when writing the file where it is would be refused.
    base::UniqueFd fd(
        ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ELOOP) return notRegular();
      return failErrno("open", shownPath, errno);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failErrno("stat", shownPath, errno);
    if (!S_ISREG(opened.st_mode)) return notRegular();
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return changedDuringWrite(shownPath);
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return failErrno("fcntl", shownPath, errno);
    }
    return replaceExisting(ctx, dirFd, name, fd.get(), opened, content, shownPath, note);
  }
}

void sweepWriteTemps(const std::string& dir) {
  base::UniqueFd notes(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!notes.valid()) return;
  std::vector<std::string> ids;
  {
    DIR* d = ::fdopendir(::dup(notes.get()));
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string id = e->d_name;
      if (writeTempName(std::string(kWriteTempPrefix) + id)) ids.push_back(std::move(id));
    }
    ::closedir(d);
  }
  for (const std::string& id : ids) {
    base::UniqueFd n(::openat(notes.get(), id.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // A write that is still running holds its note locked.
    if (n.valid() && !tryLockNote(n.get())) continue;
    if (n.valid()) {
      auto folder = readFileContents(*base::background(), n.get(), 64 * 1024);
      if (folder && !folder->empty() && folder->front() == '/') {
        base::UniqueFd f(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string temp = std::string(kWriteTempPrefix) + id;
        struct stat st {};
        if (f.valid() && ::fstatat(f.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
          ::unlinkat(f.get(), temp.c_str(), 0);
        }
      }
    }
    ::unlinkat(notes.get(), id.c_str(), 0);
  }
}

base::Result<base::UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (!((flags & O_CREAT) != 0 && err == ENOENT)) {
      return base::fail(base::Error::fromErrno("stat " + path, err));
    }
  } else if (!S_ISREG(st.st_mode)) {
    return notRegular();
  }
  // O_NONBLOCK keeps the open from waiting for a peer when a pipe is swapped in
  // after the check; it is taken off again once the file is known to be regular.
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + path, errno));
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  if ((flags & O_NONBLOCK) == 0) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return base::fail(base::Error::fromErrno("fcntl " + path, errno));
    }
  }
  return fd;
}

base::Result<std::string> readRegularFile(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.err()) return base::fail(*err);
  auto fd = openRegularFile(path, O_RDONLY, 0);
  if (!fd) return base::fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return base::fail(base::Error::fromErrno("stat " + path, errno));
  if (st.st_size > kMaxRegularFileRead) return base::fail(kFileTooLarge);

  auto content = readFileContents(ctx, fd->get(), st);
  if (!content) {
    const base::Error& err = content.error();
    if (err.sysErrno() != 0)
      return base::fail(base::Error::fromErrno("read " + path, err.sysErrno()));
    return base::fail(err);
  }
  return content;
}

base::Result<size_t> cancellableFileReader::Read(char* buffer, size_t size) {
  if (auto err = ctx.err()) return base::fail(*err);
  for (;;) {
    ssize_t n = ::read(fd, buffer, std::min(size, kReadChunk));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::fail(base::Error::fromErrno("read", errno));
  }
}

base::Result<std::string> readFileContents(const base::Context& ctx, int fd, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) st = {};
  return readFileContents(ctx, fd, st, maxBytes);
}

base::Result<std::string> readFileContents(const base::Context& ctx, int fd,
                                           const struct stat& measured, size_t maxBytes) {
  // The file may grow after its size was read, so the cap holds for what is
  // read; one byte past it is enough to know.
  const size_t limit = maxBytes + 1;
  cancellableFileReader reader{ctx, fd};
  // Read straight into the answer, sized from the file's size plus the byte
  // that finds its end, so a file that does not change is copied once and its
  // pages touched once; one that grows, or has no size, grows the answer.
  size_t expect = kReadChunk;
  if (S_ISREG(measured.st_mode) && measured.st_size > 0) {
    expect = static_cast<size_t>(measured.st_size) + 1;
  }
  std::string out(std::min(expect, limit), '\0');
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, std::max(got + kReadChunk, got * 2)));
    auto n = reader.Read(out.data() + got, out.size() - got);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  if (auto err = ctx.err()) return base::fail(*err);
  if (got > maxBytes) return base::fail(kFileTooLarge);
  return out;
}

base::Status writeRegularFile(const base::Context& ctx, const std::string& path,
                              std::string_view content) {
  if (auto err = ctx.err()) return base::fail(*err);
  if (auto s = makeFolders(base::dirName(path), kNewFolderMode); !s) return s;
  if (auto err = ctx.err()) return base::fail(*err);
  auto target = writeTarget(path);
  if (!target) return base::fail(target.error());
  base::UniqueFd dir(
      ::open(base::dirName(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failErrno("open", path, errno);
  return writeInFolder(ctx, dir.get(), base::baseName(*target), content, path, {});
}

base::Result<base::UniqueFd> openExpectedDirectory(int dirFd, const std::string& name,
                                                   const struct stat& expected,
                                                   const base::Error& changed,
                                                   std::string_view openOp) {
  auto same = [&expected](const struct stat& st) {
    return st.st_dev == expected.st_dev && st.st_ino == expected.st_ino;
  };
  struct stat before {};
  if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(before.st_mode) || !same(before)) {
    return base::fail(changed);
  }
  base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(base::Error::fromErrno(std::string(openOp) + " " + name, errno));
  }
  struct stat opened {
  }, after{};
  if (::fstat(fd.get(), &opened) != 0 || !same(opened) ||
      ::fstatat(dirFd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(after.st_mode) ||
      !same(after)) {
    return base::fail(changed);
  }
  return fd;
}

base::Result<base::UniqueFd> openHistoryFile(int rootFd, const std::string& name) {
  if (rootFd < 0) return base::fail(base::Error::fromErrno("open " + name, EBADF));
  if (name.empty()) return base::fail(base::Error::fromErrno("open " + name, ENOENT));
  if (name.front() == '/') return escapes(name);

  // The folders walked through below the root, deepest last; ".." steps back
  // along this chain and never above the root.
  std::vector<base::UniqueFd> chain;
  auto current = [&]() { return chain.empty() ? rootFd : chain.back().get(); };
  std::deque<std::string> parts;
  splitInto(parts, name, false);
  int links = 0;

  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (chain.empty()) return escapes(name);
      chain.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::fail(base::Error::fromErrno("open " + name, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return base::fail(base::Error::fromErrno("open " + name, ELOOP));
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlinkat(current(), part.c_str(), target.data(), target.size());
      if (n < 0) return base::fail(base::Error::fromErrno("open " + name, errno));
      if (static_cast<size_t>(n) >= target.size()) {
        return base::fail(base::Error::fromErrno("open " + name, ENAMETOOLONG));
      }
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return base::fail(base::Error::fromErrno("open " + name, ENOENT));
      if (target.front() == '/') return escapes(name);
      splitInto(parts, target, true);
      continue;
    }
    if (parts.empty()) {
      // O_NOFOLLOW: a link swapped in after the look-up is refused, not followed.
      base::UniqueFd fd(::openat(current(), part.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + name, errno));
      return fd;
    }
    if (!S_ISDIR(st.st_mode)) return base::fail(base::Error::fromErrno("open " + name, ENOTDIR));
    base::UniqueFd dir(
        ::openat(current(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return base::fail(base::Error::fromErrno("open " + name, errno));
    chain.push_back(std::move(dir));
  }
  // The name ends in the folder reached so far ("." or "a/..").
  base::UniqueFd fd(::openat(current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + name, errno));
  return fd;
}

}  // namespace rizodiv::files
