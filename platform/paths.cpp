#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/private_file.h"

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string xdgOrHome(const char* var, const char* homeRelative) {
  std::string v = env(var);
  if (!v.empty() && v.front() == '/') return v;
  auto home = homeDir();
  if (!home || home->empty()) return {};
  return *home + "/" + homeRelative;
}

}  // namespace

base::Result<std::string> homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir &&
      out->pw_dir[0] != '\0') {
    return std::string(out->pw_dir);
  }
  return base::fail("$HOME is not defined");
}

std::string appDataDir() {
  std::string v = env("AppData");
  if (!v.empty()) return v;
  return xdgOrHome("XDG_CONFIG_HOME", ".config");
}

std::string localAppDataDir() {
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  return xdgOrHome("XDG_DATA_HOME", ".local/share");
}

std::string runtimeDir() {
  std::string v = env("XDG_RUNTIME_DIR");
  if (!v.empty() && v.front() == '/') return v;
  return "/tmp/nimbrook-rizodiv-" + std::to_string(getuid());
}

base::Result<std::string> privateRuntimeFolder(const std::string& name) {
  const std::string dir = runtimeDir() + "/" + name;
  if (auto made = base::ensurePrivateDir(dir); !made) return base::fail(made.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::Error::fromErrno(dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(dir + " is not a private folder of this user");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::fail(base::Error::fromErrno("chmod " + dir, errno));
  }
  const std::string parent = dir.substr(0, dir.rfind('/'));
  struct stat up {};
  if (parent.empty() || ::stat(parent.c_str(), &up) != 0 ||
      (up.st_uid != ::geteuid() && up.st_uid != 0) ||
      ((up.st_mode & S_ISVTX) == 0 && (up.st_mode & 022) != 0)) {
    return base::fail(dir + " lies in a folder other users can change");
  }
  return dir;
}

}  // namespace platform
