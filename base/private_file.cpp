#include "base/private_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/file_status.h"
#include "base/hash.h"
#include "base/random.h"

namespace base {

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so the
  // close is never retried (a retry could close a descriptor reused meanwhile).
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kRandomBytes = 8;
constexpr int kTempAttempts = 16;
constexpr size_t kReadChunk = 64 * 1024;

Result<std::string> randomHex() {
  auto bytes = secureRandomBytes(kRandomBytes);
  if (!bytes) return fail(bytes.error());
  return hexLower(*bytes);
}

// "." + base name + ".tmp-" + random hex, with the base name shortened when the
// whole would not fit in one path component.
Result<std::string> tempPathFor(const std::string& path) {
  auto suffix = randomHex();
  if (!suffix) return fail(suffix.error());
  std::string name = baseName(path);
  const size_t room = NAME_MAX - 1 - kTempInfix.size() - suffix->size();
  if (name.size() > room) name.resize(room);
  return joinPath(dirName(path), "." + name + std::string(kTempInfix) + *suffix);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path, errno));
    }
    if (n == 0) return fail(Error::fromErrno("write " + path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. A folder we may not open for reading cannot
// be synced, and some file systems do not sync folders at all; neither makes the
// already-completed replacement a failure. Real I/O errors do.
Status syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    return fail(Error::fromErrno("sync " + dir, errno));
  }
  return {};
}

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!committed_) ::unlink(path_.c_str());
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty()) return fail(Error::fromErrno("open " + path, ENOENT));

  std::string tempPath;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempAttempts && !fd.valid(); ++attempt) {
    auto candidate = tempPathFor(path);
    if (!candidate) return fail(candidate.error());
    tempPath = std::move(*candidate);
    fd.reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid() && errno != EEXIST) {
      return fail(Error::fromErrno("open " + tempPath, errno));
    }
  }
  if (!fd.valid()) return fail(Error::fromErrno("open " + tempPath, EEXIST));
  TempFileGuard guard(tempPath);

  // open() applied the umask; an exact mode is set again on the descriptor.
  if (::fchmod(fd.get(), mode) != 0) {
    return fail(Error::fromErrno("chmod " + tempPath, errno));
  }
  if (auto s = writeAll(fd.get(), data, tempPath); !s) return s;
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync " + tempPath, errno));
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return fail(Error::fromErrno("close " + tempPath, errno));
  }
  if (auto s = renamePath(tempPath, path); !s) return s;
  guard.commit();
  return syncDir(dirName(path));
}

std::unexpected<Error> tooLarge(const std::string& path, size_t maxBytes) {
  return fail("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status ensurePrivateDir(const std::string& path) {
  if (path.empty()) return fail(Error::fromErrno("mkdir " + path, ENOENT));
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + dir, ENOTDIR));
  }
  if (std::string parent = dirName(dir); parent != dir) {
    if (auto s = ensurePrivateDir(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else made it between our stat and mkdir.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir " + dir, err == EEXIST ? ENOTDIR : err));
  }
  // A umask such as 0277 would have taken bits from 0700; the folder is new and
  // ours, so its mode is set exactly, through a descriptor that cannot follow a
  // link swapped in since the mkdir.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::fromErrno("open " + dir, errno));
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + dir, errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(Error::fromErrno("chmod " + dir, errno));
  }
  return {};
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  if (auto s = ensurePrivateDir(dirName(path)); !s) return s;
  return replaceFile(path, data, 0600);
}

Status writePrivateFileAt(int dir, const std::string& folderName, const std::string& name,
                          std::string_view data) {
  const std::string path = joinPath(folderName, name);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return fail(Error::fromErrno("open " + path, EINVAL));
  }
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempAttempts && !fd.valid(); ++attempt) {
    auto candidate = tempPathFor(name);
    if (!candidate) return fail(candidate.error());
    temp = std::move(*candidate);
    fd.reset(
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && errno != EEXIST) {
      return fail(Error::fromErrno("open " + joinPath(folderName, temp), errno));
    }
  }
  if (!fd.valid()) return fail(Error::fromErrno("open " + joinPath(folderName, temp), EEXIST));
  auto removeTemp = [&] { ::unlinkat(dir, temp.c_str(), 0); };
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), data) || ::fsync(fd.get()) != 0) {
    const int err = errno;
    removeTemp();
    return fail(Error::fromErrno("write " + joinPath(folderName, temp), err));
  }
  fd.reset();
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    removeTemp();
    return fail(Error::fromErrno("rename " + path, err));
  }
  if (::fsync(dir) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    return fail(Error::fromErrno("sync " + folderName, errno));
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return replaceFile(path, data, mode & 07777);
}

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return fail(Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge(path, maxBytes);

  // The file may grow while we read, so the cap is enforced on what is read,
  // not only on the size stat reported.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) return tooLarge(path, maxBytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace base
