#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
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

// The record of the runtime folder in the program's data folder.
constexpr char kRuntimeRecord[] = "runtime-folder";
// More than any path the record can hold.
constexpr size_t kMaxRecord = 4096;

// True for a folder of ours, reached without following a link, that no one else
// may enter; one that is ours with other modes is set to 0700 first.
bool ownPrivateFolder(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 07777) == 0700 || ::fchmod(fd.get(), 0700) == 0;
}

// Says once per folder which runtime folder is used instead of the usual one.
void logRuntimeFolder(const std::string& taken, const std::string& used) {
  static std::mutex mu;  // guards `told`
  static std::set<std::string> told;
  {
    std::lock_guard lock(mu);
    if (!told.insert(used).second) return;
  }
  base::logf("runtime folder: %s is not a private folder of this user; using %s", taken, used);
}

// The folder the record names, when it is one of ours directly below `tmp`
// whose name begins with `stem`.
std::string recordedFolder(const std::string& record, const std::string& tmp,
                           const std::string& stem) {
  auto text = base::readFileCapped(record, kMaxRecord);
  if (!text) return {};
  std::string path = *text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  const std::string prefix = tmp + "/" + stem;
  if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos ||
      path.size() == prefix.size() || !ownPrivateFolder(path)) {
    return {};
  }
  return path;
}

}  // namespace

base::Result<std::string> homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  home = homeDirOfUid(getuid());
  if (!home.empty()) return home;
  return base::fail("$HOME is not defined");
}

std::string homeDirOf(const std::string& login) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (login.empty() || getpwnam_r(login.c_str(), &pw, buf, sizeof buf, &out) != 0 || !out ||
      !out->pw_dir) {
    return {};
  }
  return out->pw_dir;
}

std::string homeDirOfUid(unsigned uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &out) != 0 || !out ||
      !out->pw_dir) {
    return {};
  }
  return out->pw_dir;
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

std::string programDataDir() {
  auto home = homeDir();
  if (!home || home->empty() || home->front() != '/') return {};
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h == "/" ? "/.nimbrook" : h + "/.nimbrook";
}

std::string runtimeDir() {
  std::string v = env("XDG_RUNTIME_DIR");
  if (!v.empty() && v.front() == '/') return v;
  const std::string data = programDataDir();
  return privateTmpRuntimeDir("/tmp", data.empty() ? std::string() : data + "/" + kRuntimeRecord);
}

std::string privateTmpRuntimeDir(const std::string& tmp, const std::string& record) {
  const std::string stem = "nimbrook-rizodiv-" + std::to_string(::geteuid());
  const std::string usual = tmp + "/" + stem;
  // mkdir makes it ours, or fails because it exists: whose it is decides.
  (void)::mkdir(usual.c_str(), 0700);
  if (ownPrivateFolder(usual)) return usual;

  // Another user took the name first (or it is no folder): a folder of an
  // unpredictable name, the same for every instance through the record, which
  // is read and written under a lock on the folder that holds it.
  std::string dataDir = record.substr(0, record.rfind('/'));
  base::UniqueFd lock;
  if (!record.empty() && !dataDir.empty() && base::ensurePrivateDir(dataDir)) {
    lock = base::UniqueFd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.valid()) {
      while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      if (std::string found = recordedFolder(record, tmp, stem + "-"); !found.empty()) {
        logRuntimeFolder(usual, found);
        return found;
      }
    }
  }
  std::string name = usual + "-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    base::logf(
        "runtime folder: %s is not a private folder of this user and no other could be made: %s",
        usual, base::Error::fromErrno("mkdtemp", errno).message());
    return usual;
  }
  if (!lock.valid()) {
    base::logf(
        "runtime folder: %s is not a private folder of this user; using %s for this run only",
        usual, name);
    return name;
  }
  if (auto written = base::writePrivateFile(record, name + "\n"); !written) {
    base::logf("runtime folder: %s; using %s for this run only", written.error().message(), name);
    return name;
  }
  logRuntimeFolder(usual, name);
  return name;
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
