#include "base/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace base {
namespace {

FileStatus fromStat(const struct stat& st) {
  FileStatus fs;
  fs.isDir = S_ISDIR(st.st_mode);
  fs.isRegular = S_ISREG(st.st_mode);
  fs.isSymlink = S_ISLNK(st.st_mode);
  fs.size = st.st_size;
  fs.mode = st.st_mode;
  return fs;
}

}  // namespace

Result<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return fromStat(st);
}

Result<FileStatus> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + path, errno));
  return fromStat(st);
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

}  // namespace base
