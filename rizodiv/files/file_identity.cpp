#include "rizodiv/files/file_identity.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace rizodiv::files {

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kAccessList = "system.posix_acl_access";
// Before Linux 4.7 the status shows no umask; this is the usual one.
constexpr mode_t kFallbackUmask = 022;

bool takenOver(std::string_view name) {
  return name == kAccessList || name.starts_with(kUserPrefix);
}

base::Error failErrno(std::string_view op, int err) {
  return base::Error::fromErrno(std::string(op), err);
}

// The whole of one list or value: asked for its size, then read; grown and
// asked again when it grew meanwhile.
template <class Get>
base::Result<std::string> readSized(Get get, std::string_view op) {
  for (int round = 0; round < 8; ++round) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return base::fail(failErrno(op, errno));
    std::string out(static_cast<size_t>(size), '\0');
    const ssize_t got = get(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return out;
    }
    if (errno != ERANGE) return base::fail(failErrno(op, errno));
  }
  return base::fail(failErrno(op, ERANGE));
}

}  // namespace

base::Result<fileIdentity> readFileIdentity(int fd, const struct stat& st) {
  fileIdentity id;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  id.mode = st.st_mode & 01777;
  auto names =
      readSized([fd](char* buf, size_t n) { return ::flistxattr(fd, buf, n); }, "list attributes");
  if (!names) {
    // A file system without attributes has none to keep.
    if (names.error().sysErrno() == ENOTSUP) return id;
    return base::fail(names.error());
  }
  size_t start = 0;
  while (start < names->size()) {
    size_t end = names->find('\0', start);
    if (end == std::string::npos) end = names->size();
    const std::string name = names->substr(start, end - start);
    start = end + 1;
    if (!takenOver(name)) continue;
    auto value = readSized(
        [fd, &name](char* buf, size_t n) { return ::fgetxattr(fd, name.c_str(), buf, n); },
        "read attribute " + name);
    if (!value) {
      // Removed between the list and the read.
      if (value.error().sysErrno() == ENODATA) continue;
      return base::fail(value.error());
    }
    id.attributes.emplace_back(name, std::move(*value));
  }
  return id;
}

base::Status giveFileIdentity(int fd, const fileIdentity& id) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return base::fail(failErrno("status", errno));
  if ((own.st_uid != id.uid || own.st_gid != id.gid) && ::fchown(fd, id.uid, id.gid) != 0) {
    return base::fail(failErrno("keep owner and group", errno));
  }
  for (const auto& [name, value] : id.attributes) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return base::fail(failErrno("keep attribute " + name, errno));
    }
  }
  // After the access list, whose mask the group bits then set again.
  if (::fchmod(fd, id.mode) != 0) return base::fail(failErrno("keep mode", errno));
  if (::fstat(fd, &own) != 0) return base::fail(failErrno("status", errno));
  if (own.st_uid != id.uid || own.st_gid != id.gid || (own.st_mode & 07777) != id.mode) {
    return base::fail(failErrno("keep owner, group and mode", EPERM));
  }
  return {};
}

mode_t newFileMode() {
  // umask() would change the mask for every thread while it is read.
  mode_t mask = kFallbackUmask;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  return kNewFileCreateMode & ~mask;
}

}  // namespace rizodiv::files
