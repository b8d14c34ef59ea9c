#include "rizodiv/files/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "base/file_status.h"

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

}  // namespace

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

  auto content = readFileContents(ctx, fd->get());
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
  // The file may grow after its size was read, so the cap holds for what is
  // read; one byte past it is enough to know.
  const size_t limit = maxBytes + 1;
  cancellableFileReader reader{ctx, fd};
  std::string out;
  std::string chunk(kReadChunk, '\0');
  while (out.size() < limit) {
    auto n = reader.Read(chunk.data(), std::min(chunk.size(), limit - out.size()));
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    out.append(chunk.data(), *n);
  }
  if (auto err = ctx.err()) return base::fail(*err);
  if (out.size() > maxBytes) return base::fail(kFileTooLarge);
  return out;
}

base::Status writeRegularFile(const base::Context& ctx, const std::string& path,
                              std::string_view content) {
  if (auto err = ctx.err()) return base::fail(*err);
  if (auto s = makeFolders(base::dirName(path), kNewFolderMode); !s) return s;
  if (auto err = ctx.err()) return base::fail(*err);
  auto target = writeTarget(path);
  if (!target) return base::fail(target.error());
  if (auto err = ctx.err()) return base::fail(*err);
  // Whatever kind the target turns into after the check, the rename never writes
  // through it: a folder makes it fail, a link or special file is replaced.
  return base::replaceFileKeepingMode(*target, content);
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
