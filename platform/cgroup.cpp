#include "platform/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace {

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

base::Status writeText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return base::fail(base::Error::fromErrno("write " + path, n < 0 ? err : EIO));
  }
  return {};
}

// "populated 0" or "populated 1" from an open cgroup.events.
base::Result<bool> populated(int eventsFd) {
  char buf[256];
  ssize_t n;
  do {
    n = ::pread(eventsFd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(base::Error::fromErrno("read cgroup.events", errno));
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t at = text.find("populated ");
  if (at == std::string_view::npos || at + 10 >= text.size()) {
    return base::fail("read cgroup.events: no populated line");
  }
  return text[at + 10] != '0';
}

// Read afresh: mountinfo lists every mount of the process, and reading it
// takes the mount namespace's lock, which a busy machine holds for
// milliseconds; /proc/self/cgroup takes the cgroup lock that every move of a
// process between cgroups holds.
base::Result<std::string> readOwnCgroupV2Dir() {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return base::fail(base::Error::fromErrno("open /proc/self/mountinfo", errno));
  std::string mountRoot, mountPoint;
  for (std::string line; std::getline(mounts, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, device, root, point;
    before >> id >> parent >> device >> root >> point;
    mountRoot = unescapeMountField(root);
    mountPoint = unescapeMountField(point);
    break;
  }
  if (mountPoint.empty()) return base::fail("no cgroup v2 hierarchy is mounted");

  std::ifstream groups("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::")) {
      own = line.substr(3);
      break;
    }
  }
  if (own.empty() || own.front() != '/') return base::fail("this process has no cgroup v2");
  // Our path is given from the hierarchy's root; the mount may show a subtree.
  if (mountRoot != "/") {
    if (own != mountRoot && !own.starts_with(mountRoot + "/")) {
      return base::fail("our cgroup lies outside the mounted cgroup v2 subtree");
    }
    own = own.substr(mountRoot.size());
  }
  std::string dir = mountPoint;
  if (own != "/" && !own.empty()) dir += own;
  return dir;
}

std::mutex ownDirMu;
std::optional<base::Result<std::string>>& ownDirCache() {
  static auto* cached = new std::optional<base::Result<std::string>>;
  return *cached;
}

// Finds the folder again, for a process that was moved out of the one kept.
base::Result<std::string> refreshOwnCgroupV2Dir() {
  auto dir = readOwnCgroupV2Dir();
  std::lock_guard lock(ownDirMu);
  ownDirCache() = dir;
  return dir;
}

}  // namespace

base::Result<std::string> ownCgroupV2Dir() {
  {
    std::lock_guard lock(ownDirMu);
    if (ownDirCache()) return *ownDirCache();
  }
  return refreshOwnCgroupV2Dir();
}

base::Result<CgroupLeaf> CgroupLeaf::create(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return base::fail("bad cgroup name");
  }
  auto dir = ownCgroupV2Dir();
  if (!dir) return base::fail(dir.error());
  std::string path = *dir + "/" + name;
  // An empty leaf of that name is a leftover of a run that ended without
  // removing it; one that still holds processes is not ours to take.
  auto make = [](const std::string& at) {
    return ::mkdir(at.c_str(), 0755) == 0 ||
           (errno == EEXIST && ::rmdir(at.c_str()) == 0 && ::mkdir(at.c_str(), 0755) == 0);
  };
  bool made = make(path);
  int err = errno;
  if (!made && err == ENOENT) {
    // Our cgroup is gone: we were moved since it was found.
    if (auto moved = refreshOwnCgroupV2Dir(); moved && *moved != *dir) {
      path = *moved + "/" + name;
      made = make(path);
      err = errno;
    }
  }
  if (!made) return base::fail(base::Error::fromErrno("mkdir " + path, err));
  CgroupLeaf leaf(path);
  // Without cgroup.kill (kernels before 5.14) a tree that keeps forking could
  // outrun us; the caller's other way handles that.
  if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0 ||
      ::access((path + "/cgroup.procs").c_str(), W_OK) != 0) {
    const int err = errno;
    (void)leaf.remove();
    return base::fail(base::Error::fromErrno("cgroup.kill of " + path, err));
  }
  leaf.dir_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!leaf.dir_.valid()) {
    const int err = errno;
    (void)leaf.remove();
    return base::fail(base::Error::fromErrno("open " + path, err));
  }
  return leaf;
}

CgroupLeaf::CgroupLeaf(CgroupLeaf&& other) noexcept
    : path_(std::exchange(other.path_, {})), dir_(std::move(other.dir_)) {}

CgroupLeaf& CgroupLeaf::operator=(CgroupLeaf&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
    dir_ = std::move(other.dir_);
  }
  return *this;
}

CgroupLeaf::~CgroupLeaf() { (void)remove(); }

base::Status CgroupLeaf::add(pid_t pid) const {
  return writeText(path_ + "/cgroup.procs", std::to_string(pid));
}

base::Result<size_t> CgroupLeaf::processCount() const {
  std::ifstream in(path_ + "/cgroup.procs");
  if (!in) return base::fail(base::Error::fromErrno("open " + path_ + "/cgroup.procs", errno));
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++count;
  }
  return count;
}

base::Status CgroupLeaf::kill() const { return writeText(path_ + "/cgroup.kill", "1"); }

base::Status CgroupLeaf::remove(base::Duration limit) {
  if (path_.empty()) return {};
  const std::string path = std::exchange(path_, {});
  dir_.reset();
  (void)writeText(path + "/cgroup.kill", "1");
  const int events = ::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (events >= 0) {
    // The kernel signals a change of "populated" as an exceptional condition.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto full = populated(events);
      if (!full || !*full) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{events, POLLPRI, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
    ::close(events);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return base::fail(base::Error::fromErrno("rmdir " + path, errno));
  }
  return {};
}

}  // namespace platform
